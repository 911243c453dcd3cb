// The pages of the sidebar, in order, and the view each one shows.

import type { ComponentType } from "preact";
import type { LucideIcon } from "lucide-preact";
import {
  BookText,
  Cloud,
  Cpu,
  Info,
  Keyboard,
  Lock,
  Mic,
  NotebookPen,
  RotateCcwClock,
  Scissors,
  Users,
} from "../icons";
import { PageHeader } from "./blocks";
import { PermissionBanner } from "./PermissionBanner";
import type { MainPageId } from "./stores";

export interface MainPage {
  id: MainPageId;
  label: string;
  icon: LucideIcon;
  view: ComponentType;
}

function placeholder(title: string, extra?: ComponentType): ComponentType {
  const Extra = extra;
  return function PlaceholderPage() {
    return (
      <>
        {Extra && <Extra />}
        <PageHeader title={title} subtitle="This page is being built." />
      </>
    );
  };
}

export const MAIN_PAGE_TABLE: MainPage[] = [
  { id: "general", label: "General", icon: Keyboard, view: placeholder("General", PermissionBanner) },
  { id: "dictation", label: "Dictation", icon: Mic, view: placeholder("Dictation") },
  { id: "meetings", label: "Meetings", icon: Users, view: placeholder("Meetings") },
  { id: "notes", label: "Notes", icon: NotebookPen, view: placeholder("Notes") },
  { id: "models", label: "Models", icon: Cpu, view: placeholder("Models") },
  { id: "online", label: "Online mode", icon: Cloud, view: placeholder("Online mode") },
  { id: "dictionary", label: "Dictionary", icon: BookText, view: placeholder("Dictionary") },
  { id: "snippets", label: "Snippets", icon: Scissors, view: placeholder("Snippets") },
  { id: "history", label: "History", icon: RotateCcwClock, view: placeholder("History") },
  { id: "privacy", label: "Privacy", icon: Lock, view: placeholder("Privacy") },
  { id: "about", label: "About", icon: Info, view: placeholder("About") },
];
