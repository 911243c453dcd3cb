// Small pieces the main window's pages share.

import { useEffect, useRef } from "preact/hooks";
import { Button, Notice } from "../blocks";
import { settingsStore } from "../state";

// True while the calling component is mounted; a reply that arrives later is dropped.
export function useAlive(): { readonly current: boolean } {
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);
  return alive;
}

// Hands out numbers for requests so that only the newest one's reply is used.
export function useLatest() {
  const counter = useRef(0);
  const alive = useAlive();
  return {
    next(): number {
      counter.current += 1;
      return counter.current;
    },
    isCurrent(n: number): boolean {
      return alive.current && n === counter.current;
    },
    alive,
  };
}

// Updates one settings key and gives back the native text of a refused save
// (taking it out of the store), or null.
export async function saveOrText(partial: Parameters<typeof settingsStore.update>[0]): Promise<string | null> {
  await settingsStore.update(partial);
  const text = settingsStore.error;
  if (text === null) return null;
  settingsStore.clearError();
  return text;
}

export function SettingsError() {
  const error = settingsStore.error;
  if (error === null) return null;
  return (
    <Notice error>
      <span class="notice-body">{error}</span>
      <Button variant="ghost" onClick={() => settingsStore.clearError()}>
        Dismiss
      </Button>
    </Notice>
  );
}

export function ErrorNotice(props: { text: string | null }) {
  return props.text === null ? null : <Notice error>{props.text}</Notice>;
}

// An in-place confirmation: the button gives way to a risky and a safe choice;
// the focus moves to the safe choice when it opens and back to the button when
// it closes.
export function Confirm(props: {
  open: boolean;
  label: string;
  openerVariant?: "ghost" | "danger";
  yes: string;
  safe: string;
  disabled?: boolean;
  onOpen: () => void;
  onYes: () => void;
  onSafe: () => void;
}) {
  const opener = useRef<HTMLButtonElement>(null);
  const safe = useRef<HTMLButtonElement>(null);
  const wasOpen = useRef(false);
  useEffect(() => {
    if (props.open) safe.current?.focus();
    else if (wasOpen.current) opener.current?.focus();
    wasOpen.current = props.open;
  }, [props.open]);
  if (!props.open) {
    return (
      <button ref={opener} type="button" class={`btn ${props.openerVariant ?? "ghost"}`} onClick={props.onOpen}>
        {props.label}
      </button>
    );
  }
  return (
    <span class="confirm">
      <button type="button" class="btn danger" disabled={props.disabled} onClick={props.onYes}>
        {props.yes}
      </button>
      <button ref={safe} type="button" class="btn ghost" onClick={props.onSafe}>
        {props.safe}
      </button>
    </span>
  );
}
