// Pure rules of the small windows, kept apart from their views for unit tests.

import type { Pose } from "./Rabbit";

export const PHRASES = {
  listening: ["Listening", "I'm all ears", "Go ahead", "Speak softly"],
  working: ["Writing it out", "Tidying up", "Polishing", "One moment"],
  done: ["Done", "All yours", "There you go", "Written"],
  nothing: ["Didn't catch that", "Say that again?", "Too quiet to hear"],
  copied: ["Copied. Paste it anywhere", "On your clipboard"],
} as const;

export const LEVEL_WEIGHTS = [0.45, 0.75, 1, 0.8, 0.55, 0.85, 0.4];

export function phrase(list: readonly string[], count: number): string {
  return list[Math.max(count - 1, 0) % list.length];
}

// Upper-cases the first character and cuts to 48 characters, counting code
// points so that no character is split.
export function messageForm(value: unknown): string {
  const chars = Array.from(value === null || value === undefined ? "" : String(value));
  if (chars.length > 0) chars[0] = chars[0].toUpperCase();
  const text = chars.join("");
  const all = Array.from(text);
  return all.length > 48 ? `${all.slice(0, 47).join("")}…` : text;
}

export function barHeight(level: number, weight: number): number {
  return 5 + Math.round(level * weight * 18);
}

export interface Note {
  pose: Pose;
  text: string;
}

export interface OverlayState {
  session: string;
  level: number;
  note: Note | null;
  count: number;
}

export const initialOverlay: OverlayState = { session: "idle", level: 0, note: null, count: 0 };

function clampLevel(level: unknown): number {
  if (typeof level !== "number" || !Number.isFinite(level)) return 0;
  return Math.min(1, Math.max(0, level));
}

export function overlayReduce(state: OverlayState, event: any): OverlayState {
  if (!event || typeof event !== "object") return state;
  switch (event.type) {
    case "state": {
      if (typeof event.state !== "string") return state;
      const recording = event.state === "recording";
      return {
        session: event.state,
        level: 0,
        note: recording ? null : state.note,
        count: recording ? state.count + 1 : state.count,
      };
    }
    case "level":
      return { ...state, level: clampLevel(event.level) };
    case "done": {
      const kind = event.outcome?.kind;
      if (kind === "pasted" || kind === "typed") return { ...state, note: { pose: "done", text: phrase(PHRASES.done, state.count) } };
      if (kind === "clipboard_only") return { ...state, note: { pose: "copied", text: phrase(PHRASES.copied, state.count) } };
      if (kind === "blocked") return { ...state, note: { pose: "oops", text: messageForm(event.outcome.detail) } };
      return state;
    }
    case "no_speech":
      return { ...state, note: { pose: "oops", text: phrase(PHRASES.nothing, state.count) } };
    case "error":
      return { ...state, note: { pose: "oops", text: messageForm(event.message) } };
    default:
      return state;
  }
}

export interface PillView {
  pose: Pose;
  text: string;
  meter: boolean;
  dots: boolean;
}

export function overlayView(state: OverlayState): PillView | null {
  switch (state.session) {
    case "recording":
      return { pose: "listening", text: phrase(PHRASES.listening, state.count), meter: true, dots: false };
    case "transcribing":
    case "inserting":
      return { pose: "working", text: phrase(PHRASES.working, state.count), meter: false, dots: true };
    case "idle":
      return state.note ? { pose: state.note.pose, text: state.note.text, meter: false, dots: false } : null;
    default:
      return null;
  }
}

// The prompt's application name: the raw text after "app=" in the address
// (the native side escapes only spaces, so "%", "+", "&" and "#" arrive raw),
// decoded where it decodes. Blank means none.
export function promptAppName(href: string): string {
  const q = href.indexOf("?");
  const query = q < 0 ? "" : href.slice(q + 1);
  let raw: string | null = null;
  if (query.startsWith("app=")) raw = query.slice(4);
  else {
    const at = query.indexOf("&app=");
    if (at >= 0) raw = query.slice(at + 5);
  }
  if (raw === null) return "A meeting";
  let name = raw;
  try {
    name = decodeURIComponent(raw);
  } catch {
    name = raw;
  }
  return name.trim() === "" ? "A meeting" : name;
}
