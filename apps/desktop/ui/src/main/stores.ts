// The main window's stores. Each field is a signal, so a view that reads a
// field redraws when it changes. The factories take their command table and
// storage, so tests run them on fakes; main.tsx holds the page's instances.

import { signal, type Signal } from "@preact/signals";
import { api as defaultApi, errorText, type Api } from "../client";
import { shownHere } from "./catalogue";
import type {
  CleanupOptions,
  CoreEventJson,
  ModelFinished,
  ModelListing,
  ModelProgress,
  SessionName,
  Settings,
} from "../types";

type Fields<T extends Record<string, Signal<unknown>>> = { readonly [K in keyof T]: T[K]["value"] };

// A read-only record over signals: reading a field inside a view subscribes it.
function fields<T extends Record<string, Signal<any>>>(signals: T): Fields<T> {
  const record = {} as Fields<T>;
  for (const [key, sig] of Object.entries(signals)) Object.defineProperty(record, key, { get: () => sig.value, enumerable: true });
  return record;
}

function text(value: unknown): string {
  return value === null || value === undefined ? "" : String(value);
}

function isDocument(value: unknown): value is Settings {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

export function createSettingsStore(api: Pick<Api, "getSettings" | "saveSettings"> = defaultApi) {
  const settings = signal<Settings | null>(null);
  const error = signal<string | null>(null);

  async function update(partial: Partial<Settings>): Promise<void> {
    const previous = settings.peek();
    if (previous === null) return;
    const merged = { ...previous, ...partial } as Settings;
    settings.value = merged;
    error.value = null;
    try {
      const reply = await api.saveSettings(merged);
      // A reply that is no document leaves what was sent rather than blanking the window.
      settings.value = isDocument(reply) ? reply : merged;
    } catch (failure) {
      settings.value = previous;
      error.value = errorText(failure);
    }
  }

  return Object.assign(fields({ settings, error }), {
    async load(): Promise<void> {
      try {
        const reply = await api.getSettings();
        if (!isDocument(reply)) throw undefined;
        settings.value = reply;
        error.value = null;
      } catch (failure) {
        error.value = errorText(failure);
      }
    },
    replace(document: Settings): void {
      settings.value = document;
    },
    update,
    updateCleanup(keys: Partial<CleanupOptions>): Promise<void> {
      const current = settings.peek();
      if (current === null) return Promise.resolve();
      return update({ cleanup: { ...current.cleanup, ...keys } });
    },
    clearError(): void {
      error.value = null;
    },
  });
}

type Logger = (message: string) => void;

export function createModelsStore(
  api: Pick<Api, "listModels" | "downloadModel" | "cancelDownload" | "removeModel"> = defaultApi,
  log: Logger = (message) => console.warn(message),
) {
  const models = signal<ModelListing[]>([]);
  const progress = signal<Record<string, ModelProgress>>({});
  const errors = signal<Record<string, string>>({});

  const without = <T>(map: Record<string, T>, id: string): Record<string, T> => {
    if (!(id in map)) return map;
    const next = { ...map };
    delete next[id];
    return next;
  };

  async function refresh(): Promise<void> {
    try {
      const reply = await api.listModels();
      models.value = Array.isArray(reply) ? reply.map((m) => shownHere(m)) : [];
    } catch (failure) {
      log(`model list refresh failed: ${errorText(failure)}`);
    }
  }

  return Object.assign(fields({ models, progress, errors }), {
    refresh,
    async download(id: string): Promise<void> {
      errors.value = without(errors.value, id);
      try {
        await api.downloadModel(id);
      } catch (failure) {
        errors.value = { ...errors.value, [id]: errorText(failure) };
        return;
      }
      await refresh();
    },
    async cancel(id: string): Promise<void> {
      try {
        await api.cancelDownload(id);
      } catch (failure) {
        log(`cancel failed: ${errorText(failure)}`);
      }
    },
    async remove(id: string): Promise<void> {
      try {
        await api.removeModel(id);
      } catch (failure) {
        errors.value = { ...errors.value, [id]: errorText(failure) };
      }
      await refresh();
    },
    onProgress(payload: ModelProgress): void {
      if (!payload || typeof payload.model_id !== "string") return;
      progress.value = { ...progress.value, [payload.model_id]: payload };
    },
    async onFinished(payload: ModelFinished): Promise<void> {
      if (!payload || typeof payload.model_id !== "string") return;
      const id = payload.model_id;
      progress.value = without(progress.value, id);
      errors.value =
        typeof payload.error === "string" && payload.error !== ""
          ? { ...errors.value, [id]: payload.error }
          : without(errors.value, id);
      await refresh();
    },
  });
}

export interface RunningMeeting {
  id: number;
  segments: number;
  elapsedMs: number;
}

const SESSIONS: readonly string[] = ["idle", "recording", "transcribing", "inserting", "meeting"];

function doneText(event: Extract<CoreEventJson, { type: "done" }>): string {
  const kind = event.outcome?.kind;
  if (kind === "pasted" || kind === "typed") {
    const seconds = typeof event.latency_ms === "number" ? (event.latency_ms / 1000).toFixed(1) : "";
    return `Wrote ${text(event.chars)} characters in ${seconds} s`;
  }
  if (kind === "clipboard_only") return "Copied to the clipboard";
  if (kind === "blocked") return text((event.outcome as { detail?: unknown }).detail);
  return "";
}

export function createSessionStore() {
  const session = signal<SessionName>("idle");
  const lastResult = signal<string | null>(null);
  const dictations = signal(0);
  const meeting = signal<RunningMeeting | null>(null);

  return Object.assign(fields({ session, lastResult, dictations, meeting }), {
    apply(event: CoreEventJson): void {
      if (!event || typeof event !== "object") return;
      switch (event.type) {
        case "state":
          if (SESSIONS.includes(event.state)) session.value = event.state;
          break;
        case "done":
          lastResult.value = doneText(event);
          dictations.value += 1;
          break;
        case "no_speech":
          lastResult.value = "Didn't catch anything";
          break;
        case "error":
          lastResult.value = text(event.message);
          break;
        case "meeting_progress":
          meeting.value = { id: event.meeting_id, segments: event.segments, elapsedMs: event.elapsed_ms };
          break;
        case "meeting_ended":
          meeting.value = null;
          lastResult.value = "Meeting saved";
          break;
      }
    },
  });
}

export const MAIN_PAGES = [
  "general",
  "dictation",
  "meetings",
  "notes",
  "models",
  "online",
  "dictionary",
  "snippets",
  "history",
  "privacy",
  "about",
] as const;
export type MainPageId = (typeof MAIN_PAGES)[number];

export function isMainPage(id: unknown): id is MainPageId {
  return typeof id === "string" && (MAIN_PAGES as readonly string[]).includes(id);
}

export function createPageStore() {
  const page = signal<MainPageId>("general");
  const intent = signal<string | null>(null);
  return Object.assign(fields({ page, intent }), {
    go(id: string): void {
      if (isMainPage(id)) page.value = id;
    },
    open(id: unknown, wanted: unknown): void {
      if (!isMainPage(id)) return;
      page.value = id;
      intent.value = typeof wanted === "string" ? wanted : null;
    },
    consumeIntent(): void {
      intent.value = null;
    },
  });
}

export type TextSize = "compact" | "standard" | "large";
export const ZOOM: Record<TextSize, number> = { compact: 0.9, standard: 1, large: 1.12 };

export const SIDEBAR_KEY = "mu.sidebar";
export const TEXT_SIZE_KEY = "mu.textsize";

// Storage that may be missing or throw on every access (a locked-down web view);
// the window then runs on the defaults and skips writes.
export type StorageSource = () => Pick<Storage, "getItem" | "setItem"> | null | undefined;

function read(storage: StorageSource, key: string): string | null {
  try {
    return storage()?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

function write(storage: StorageSource, key: string, value: string): void {
  try {
    storage()?.setItem(key, value);
  } catch {
    /* the preference lasts until the page reloads */
  }
}

export function createUiStore(storage: StorageSource = () => globalThis.localStorage) {
  const stored = read(storage, TEXT_SIZE_KEY);
  const sidebarOpen = signal(read(storage, SIDEBAR_KEY) !== "closed");
  const textSize = signal<TextSize>(stored === "standard" || stored === "large" ? stored : "compact");
  const shell = signal(false);
  return Object.assign(fields({ sidebarOpen, textSize, shell }), {
    setTextSize(size: TextSize): void {
      if (!(size in ZOOM)) return;
      textSize.value = size;
      write(storage, TEXT_SIZE_KEY, size);
    },
    toggleSidebar(): void {
      sidebarOpen.value = !sidebarOpen.value;
      write(storage, SIDEBAR_KEY, sidebarOpen.value ? "open" : "closed");
    },
    setShell(on: boolean): void {
      shell.value = on;
    },
  });
}

export type SettingsStore = ReturnType<typeof createSettingsStore>;
export type ModelsStore = ReturnType<typeof createModelsStore>;
export type SessionStore = ReturnType<typeof createSessionStore>;
export type PageStore = ReturnType<typeof createPageStore>;
export type UiStore = ReturnType<typeof createUiStore>;
