// The pages' command client: every native command goes through
// `invokeWithRetry`, which bridges the short time before the native side has
// registered its state.

import { invoke } from "./bridge";
import type {
  AppInfo,
  AudioDevice,
  CloudStatus,
  DictionaryEntry,
  HistoryEntry,
  LanguageEntry,
  MeetingDetail,
  MeetingRecord,
  ModelListing,
  Note,
  NoteVersion,
  PermissionStatus,
  Receipt,
  Settings,
  Snippet,
  SummaryResult,
} from "./types";

export const RETRY_ATTEMPTS = 80;
export const RETRY_PAUSE_MS = 250;

export type Invoke = (cmd: string, args: Record<string, unknown>) => Promise<unknown>;
export type Sleep = (ms: number) => Promise<void>;

const realSleep: Sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

export function errorText(failure: unknown): string {
  if (typeof failure === "string") return failure;
  if (failure instanceof Error) return failure.message;
  return "Something went wrong";
}

export async function invokeWithRetry(
  cmd: string,
  args: Record<string, unknown> = {},
  deps: { invoke?: Invoke; sleep?: Sleep } = {},
): Promise<unknown> {
  const send = deps.invoke ?? invoke;
  const sleep = deps.sleep ?? realSleep;
  for (let attempt = 1; ; attempt++) {
    try {
      return await send(cmd, args);
    } catch (failure) {
      if (attempt >= RETRY_ATTEMPTS || !errorText(failure).includes("not managed")) throw failure;
      await sleep(RETRY_PAUSE_MS);
    }
  }
}

type Call = (cmd: string, args?: Record<string, unknown>) => Promise<unknown>;

// Builds the table of operations over one command path; tests pass a fake.
export function createApi(call: Call = (cmd, args) => invokeWithRetry(cmd, args)) {
  const c = <T>(cmd: string, args: Record<string, unknown> = {}) => call(cmd, args) as Promise<T>;
  return {
    getSettings: () => c<Settings>("get_settings"),
    saveSettings: (settings: Settings) => c<Settings>("save_settings", { settings }),
    listInputDevices: () => c<AudioDevice[]>("list_input_devices"),
    listLanguages: () => c<LanguageEntry[]>("list_languages"),
    listModels: () => c<ModelListing[]>("list_models"),
    downloadModel: (modelId: string) => c<unknown>("download_model_cmd", { modelId }),
    cancelDownload: (modelId: string) => c<unknown>("cancel_download", { modelId }),
    removeModel: (modelId: string) => c<unknown>("remove_model", { modelId }),
    getDictionary: () => c<DictionaryEntry[]>("get_dictionary"),
    upsertDictionary: (entry: DictionaryEntry) => c<DictionaryEntry[]>("upsert_dictionary", { entry }),
    removeDictionary: (heard: string) => c<DictionaryEntry[]>("remove_dictionary", { heard }),
    getSnippets: () => c<Snippet[]>("get_snippets"),
    upsertSnippet: (snippet: Snippet) => c<Snippet[]>("upsert_snippet", { snippet }),
    removeSnippet: (trigger: string) => c<Snippet[]>("remove_snippet", { trigger }),
    getHistory: (query: string | null, limit = 200) => c<HistoryEntry[]>("get_history", { query, limit }),
    deleteHistory: (id: number) => c<unknown>("delete_history", { id }),
    clearHistory: () => c<unknown>("clear_history"),
    appInfo: () => c<AppInfo>("app_info"),
    wipeAllData: () => c<Settings>("wipe_all_data"),
    permissionStatus: () => c<PermissionStatus>("permission_status"),
    openPermissionSettings: (pane: string) => c<unknown>("open_permission_settings", { pane }),
    retryHotkey: () => c<PermissionStatus>("retry_hotkey"),
    shortcutProblems: () => c<string[]>("shortcut_problems"),
    shortcutCapture: (active: boolean) => c<unknown>("shortcut_capture", { active }),
    revealPath: (path: string) => c<unknown>("reveal_path", { path }),
    openWeb: (page: "home" | "privacy" | "terms" | "feedback" | "company") => c<unknown>("open_web", { page }),
    cloudStatus: () => c<CloudStatus>("cloud_status"),
    setCloudKey: (key: string) => c<CloudStatus>("set_cloud_key", { key }),
    clearCloudKey: () => c<CloudStatus>("clear_cloud_key"),
    testCloudConnection: () => c<unknown>("test_cloud_connection"),
    listReceipts: () => c<Receipt[]>("list_receipts", { limit: 200 }),
    clearReceipts: () => c<unknown>("clear_receipts"),
    listNotes: (query: string | null) => c<Note[]>("list_notes", { query }),
    createNote: (title: string, body: string) => c<Note>("create_note", { title, body }),
    updateNote: (id: number, title: string, body: string) => c<unknown>("update_note", { id, title, body }),
    deleteNote: (id: number) => c<unknown>("delete_note", { id }),
    noteVersions: (id: number) => c<NoteVersion[]>("note_versions", { id }),
    restoreNoteVersion: (versionId: number) => c<Note>("restore_note_version", { versionId }),
    meetingStart: (title: string) => c<number>("meeting_start", { title }),
    meetingStop: () => c<unknown>("meeting_stop"),
    listMeetings: () => c<MeetingRecord[]>("list_meetings"),
    getMeeting: (id: number) => c<MeetingDetail>("get_meeting", { id }),
    renameMeeting: (id: number, title: string) => c<unknown>("rename_meeting", { id, title }),
    meetingPromptStart: (app: string) => c<unknown>("meeting_prompt_start", { app }),
    meetingPromptDismiss: () => c<unknown>("meeting_prompt_dismiss"),
    recorderResize: (expanded: boolean) => c<unknown>("recorder_resize", { expanded }),
    renameSpeaker: (id: number, from: string, to: string) => c<unknown>("rename_speaker", { id, from, to }),
    deleteMeeting: (id: number) => c<unknown>("delete_meeting", { id }),
    summarizeMeeting: (id: number) => c<SummaryResult>("summarize_meeting", { id }),
    meetingMarkdown: (id: number, when: string) => c<string>("meeting_markdown_text", { id, when }),
    exportMeeting: (id: number, when: string) => c<string>("export_meeting", { id, when }),
  };
}

export type Api = ReturnType<typeof createApi>;

export const api: Api = createApi();
