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
import { DictationPage, GeneralPage } from "./pages/Dictating";
import { DictionaryPage, HistoryPage, SnippetsPage } from "./pages/Lists";
import { MeetingsPage } from "./pages/Meetings";
import { NotesPage } from "./pages/Notes";
import { AboutPage, ModelsPage, OnlinePage, PrivacyPage } from "./pages/Service";
import type { MainPageId } from "./stores";

export interface MainPage {
  id: MainPageId;
  label: string;
  icon: LucideIcon;
  view: ComponentType;
}

export const MAIN_PAGE_TABLE: MainPage[] = [
  { id: "general", label: "General", icon: Keyboard, view: GeneralPage },
  { id: "dictation", label: "Dictation", icon: Mic, view: DictationPage },
  { id: "meetings", label: "Meetings", icon: Users, view: MeetingsPage },
  { id: "notes", label: "Notes", icon: NotebookPen, view: NotesPage },
  { id: "models", label: "Models", icon: Cpu, view: ModelsPage },
  { id: "online", label: "Online mode", icon: Cloud, view: OnlinePage },
  { id: "dictionary", label: "Dictionary", icon: BookText, view: DictionaryPage },
  { id: "snippets", label: "Snippets", icon: Scissors, view: SnippetsPage },
  { id: "history", label: "History", icon: RotateCcwClock, view: HistoryPage },
  { id: "privacy", label: "Privacy", icon: Lock, view: PrivacyPage },
  { id: "about", label: "About", icon: Info, view: AboutPage },
];
