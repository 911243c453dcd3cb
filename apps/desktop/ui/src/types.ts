// JSON shapes of the native commands' replies and of the event payloads, as the
// pages read them. Every field may be missing in a broken reply; the pages
// render such a field empty.

export type Theme = "system" | "light" | "dark";
export type SessionName = "idle" | "recording" | "transcribing" | "inserting" | "meeting";

export interface CleanupOptions {
  remove_fillers: boolean;
  auto_capitalize: boolean;
  spoken_punctuation: boolean;
  trailing_space: boolean;
}

export interface CloudSettings {
  base_url: string;
  asr_model: string;
  llm_model: string;
  send_dictionary_hints: boolean;
  summaries: boolean;
}

export interface Shortcuts {
  meeting: string;
  note: string;
  snippet: string;
}

export interface Settings {
  hotkey: string;
  hotkey_mode: "hold" | "toggle";
  input_device: string | null;
  meeting_device: string | null;
  meeting_computer_audio: boolean;
  meeting_detect: boolean;
  meeting_auto_start: boolean;
  language: string | null;
  model_id: string;
  writing_model_id: string;
  cleanup: CleanupOptions;
  history_enabled: boolean;
  model_idle_unload_secs: number;
  min_recording_ms: number;
  max_recording_secs: number;
  theme: Theme;
  start_with_windows: boolean;
  show_overlay: boolean;
  onboarding_done: boolean;
  live_transcribe: boolean;
  boost_quiet_speech: boolean;
  processing: "local" | "hybrid";
  cloud: CloudSettings;
  shortcuts: Shortcuts;
}

export interface AudioDevice {
  id: string;
  name: string;
}

export interface LanguageEntry {
  code: string;
  name: string;
  native: string;
}

export interface ModelListing {
  id: string;
  name: string;
  kind: string;
  multilingual: boolean;
  languages: string[];
  size_mb: number;
  speed: number | string;
  quality: number | string;
  note: string;
  status: string;
  downloading: boolean;
}

export interface ModelProgress {
  model_id: string;
  bytes_done: number;
  bytes_total: number;
}

export interface ModelFinished {
  model_id: string;
  error: string | null;
}

export interface PageRequest {
  page: string;
  intent: string | null;
}

export interface DictionaryEntry {
  heard: string;
  written: string;
}

export interface Snippet {
  trigger: string;
  body: string;
}

export interface HistoryEntry {
  id: number;
  created_at: number;
  text: string;
}

export interface AppInfo {
  version: string;
  data_dir: string;
}

export interface PermissionStatus {
  hotkey_ready: boolean;
  hotkey_error: string | null;
}

export interface CloudStatus {
  has_key: boolean;
}

export interface Receipt {
  id: number;
  created_at: number;
  destination: string;
  bytes: number;
  details: string;
  ok: boolean;
}

export interface Note {
  id: number;
  title: string;
  body: string;
  updated_at: number;
}

export interface NoteVersion {
  id: number;
  created_at: number;
  body: string;
}

export interface MeetingRecord {
  id: number;
  title: string;
  started_at: number;
  status: string;
  duration_ms: number;
}

export interface MeetingSegment {
  start_ms: number;
  speaker: string;
  text: string;
}

export interface MeetingDetail {
  meeting: {
    id?: number;
    title: string;
    status: string;
    duration_ms: number;
    summary: string | null;
    action_items: string[] | null;
  };
  segments: MeetingSegment[];
}

export interface SummaryResult {
  detail: MeetingDetail;
  source: string;
  note: string | null;
}

export type InsertOutcome =
  | { kind: "pasted" }
  | { kind: "typed" }
  | { kind: "clipboard_only" }
  | { kind: "blocked"; detail: string };

export type CoreEventJson =
  | { type: "state"; state: SessionName }
  | { type: "level"; level: number | null }
  | { type: "done"; chars: number; outcome: InsertOutcome; latency_ms: number }
  | { type: "meeting_progress"; meeting_id: number; segments: number; elapsed_ms: number }
  | { type: "meeting_ended"; meeting_id: number; segments: number; duration_ms: number }
  | { type: "no_speech" }
  | { type: "error"; message: string };
