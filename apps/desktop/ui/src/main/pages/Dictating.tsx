// The "general" and "dictation" pages: how dictation starts, and what is heard and written.

import { useEffect, useState } from "preact/hooks";
import { api } from "../../client";
import { formatSize } from "../../format";
import type { AudioDevice, LanguageEntry, ModelListing, Settings, Shortcuts } from "../../types";
import { Button, Card, comboLabel, DeviceSelect, Notice, PageHeader, ProgressBar, Row, Segmented, Select, Switch, withCurrent } from "../blocks";
import { MIC_NOTICE } from "../Onboarding";
import { PermissionBanner } from "../PermissionBanner";
import { modelsStore, settingsStore, uiStore } from "../state";
import type { TextSize } from "../stores";
import { saveOrText, SettingsError, useAlive } from "./common";
import { ShortcutRecorder } from "./Recorder";

const QUICK_PICKS = ["Ctrl+Win", "Ctrl+Alt+Space", "Ctrl+Shift+Space", "Alt+Space", "F9"];

const SHORTCUT_ROWS: { key: keyof Shortcuts; label: string; hint: string }[] = [
  { key: "meeting", label: "Start or stop a meeting", hint: "Works in any app, even when this window is closed." },
  { key: "note", label: "New note", hint: "Opens Murmel with a blank note." },
  { key: "snippet", label: "New snippet", hint: "Opens the snippet form, ready to type." },
];

function useShortcutProblems(shortcuts: Shortcuts | undefined): string[] {
  const [problems, setProblems] = useState<string[]>([]);
  const alive = useAlive();
  useEffect(() => {
    let current = true;
    api
      .shortcutProblems()
      .then((reply) => alive.current && current && setProblems(Array.isArray(reply) ? reply.map(String) : []))
      .catch(() => alive.current && current && setProblems([]));
    return () => {
      current = false;
    };
  }, [shortcuts]);
  return problems;
}

export function GeneralPage() {
  const settings = settingsStore.settings as Settings;
  const problems = useShortcutProblems(settings.shortcuts);
  const saveShortcut = (key: keyof Shortcuts, chord: string) =>
    saveOrText({ shortcuts: { ...(settingsStore.settings as Settings).shortcuts, [key]: chord } });

  return (
    <>
      <PageHeader title="General" subtitle="How you start and stop dictating." />
      <PermissionBanner />
      <SettingsError />
      <Card variant="list">
        <Row label="Shortcut" hint="Hold it while you speak, release to write.">
          <ShortcutRecorder value={settings.hotkey ?? ""} mode="hold" label="Shortcut" save={(chord) => saveOrText({ hotkey: chord })} />
        </Row>
        <Row label="Quick pick">
          <Select
            label="Shortcut"
            value={settings.hotkey ?? ""}
            options={withCurrent(QUICK_PICKS.map((v) => ({ value: v, label: v })), settings.hotkey ?? "").map((o) => ({ ...o, label: comboLabel(o.label) }))}
            onChange={(hotkey) => void settingsStore.update({ hotkey })}
          />
        </Row>
        <Row label="Mode" hint="Hold the shortcut while you speak, or press once to start and again to stop.">
          <Segmented
            label="Mode"
            value={settings.hotkey_mode}
            options={[
              { value: "hold", label: "Hold to talk" },
              { value: "toggle", label: "Press to start and stop" },
            ]}
            onChange={(hotkey_mode) => void settingsStore.update({ hotkey_mode })}
          />
        </Row>
      </Card>
      <Card variant="list" title="Other shortcuts">
        {SHORTCUT_ROWS.map((row) => (
          <Row key={row.key} label={row.label} hint={row.hint}>
            <ShortcutRecorder
              value={settings.shortcuts?.[row.key] ?? ""}
              mode="combo"
              label={row.label}
              save={(chord) => saveShortcut(row.key, chord)}
              off={() => void saveShortcut(row.key, "")}
            />
          </Row>
        ))}
      </Card>
      {problems.map((text, i) => (
        <Notice key={i} error>
          {text}
        </Notice>
      ))}
      <Card variant="list">
        <Row label="Start at login" hint="Murmel waits quietly in the tray.">
          <Switch label="Start at login" checked={settings.start_with_windows} onChange={(on) => void settingsStore.update({ start_with_windows: on })} />
        </Row>
        <Row label="Show status pill" hint="A small bubble at the bottom of the screen while you dictate.">
          <Switch label="Show status pill" checked={settings.show_overlay} onChange={(on) => void settingsStore.update({ show_overlay: on })} />
        </Row>
        <Row label="Text size" hint="Makes the whole window a little smaller or bigger.">
          <Segmented<TextSize>
            label="Text size"
            value={uiStore.textSize}
            options={[
              { value: "compact", label: "Compact" },
              { value: "standard", label: "Standard" },
              { value: "large", label: "Large" },
            ]}
            onChange={(size) => uiStore.setTextSize(size)}
          />
        </Row>
        <Row label="Appearance">
          <Segmented
            label="Appearance"
            value={settings.theme}
            options={[
              { value: "system", label: "Auto" },
              { value: "light", label: "Light" },
              { value: "dark", label: "Dark" },
            ]}
            onChange={(theme) => void settingsStore.update({ theme })}
          />
        </Row>
      </Card>
    </>
  );
}

export function languageLabel(l: LanguageEntry): string {
  return l.name === l.native ? String(l.name) : `${l.name} (${l.native})`;
}

export function canHandle(model: ModelListing, language: string | null): boolean {
  const langs = Array.isArray(model.languages) ? model.languages : [];
  if (language === null) return model.multilingual === true;
  return (langs.length === 1 && langs[0] === "auto") || langs.includes(language);
}

function LanguageAdvice(props: { settings: Settings; models: ModelListing[] }) {
  const { settings, models } = props;
  const language = settings.language ?? null;
  const selected = models.find((m) => m.id === settings.model_id);
  if (!selected || canHandle(selected, language)) return null;

  const ready = models.find((m) => m.kind === "speech" && m.status === "ready" && canHandle(m, language));
  let more = null;
  if (ready) {
    more = (
      <div>
        <Button variant="secondary" onClick={() => void settingsStore.update({ model_id: ready.id })}>{`Switch to ${ready.name}`}</Button>
      </div>
    );
  } else {
    const parakeet = models.find((m) => m.id === "parakeet-v3-eu-int8");
    const id = language !== null && parakeet && canHandle(parakeet, language) ? "parakeet-v3-eu-int8" : "qwen3-asr-1.7b-int8";
    const suggested = models.find((m) => m.id === id);
    if (suggested && suggested.downloading !== true) {
      more = (
        <div>
          <Button variant="secondary" onClick={() => void modelsStore.download(suggested.id)}>
            {`Download ${suggested.name} (${suggested.size_mb} MB)`}
          </Button>
        </div>
      );
    } else if (suggested) {
      const p = modelsStore.progress[suggested.id];
      more = (
        <div class="model-progress">
          <ProgressBar value={p && p.bytes_total > 0 ? p.bytes_done / p.bytes_total : 0} label={`Downloading ${suggested.name}`} />
          <div class="hint">{p ? `${formatSize(p.bytes_done)} of ${formatSize(p.bytes_total)}` : "Starting…"}</div>
        </div>
      );
    }
  }
  return (
    <Notice class="advice">
      <div class="notice-body">
        <p>{`${selected.name} cannot transcribe this language. Pick a model that supports it to dictate in it.`}</p>
        {more}
      </div>
    </Notice>
  );
}

const PHRASES: [string, string][] = [
  ["“scratch that” or “delete that”", "Removes the sentence you just said. Say it right after that sentence."],
  ["“new line”", "Starts a new line."],
  ["“new paragraph”", "Leaves a blank line and starts a new paragraph."],
  ["“question mark”", "Adds ?"],
  ["“exclamation mark”", "Adds !"],
  ["“full stop”", "Adds a full stop."],
  ["A snippet's trigger phrase", "Writes the full text saved in Snippets."],
];

const CLEANUP_ROWS: { key: keyof Settings["cleanup"]; label: string; hint: string }[] = [
  { key: "remove_fillers", label: "Remove filler words", hint: `Drops "um", "uh" and similar.` },
  { key: "auto_capitalize", label: "Capitalise sentences", hint: `Also fixes the pronoun "I" in English.` },
  { key: "spoken_punctuation", label: "Spoken punctuation", hint: `Say "new line", "new paragraph", "question mark" or "full stop".` },
  { key: "trailing_space", label: "Add a space after each dictation", hint: "Handy when you dictate in several bursts." },
];

export function DictationPage() {
  const settings = settingsStore.settings as Settings;
  const [devices, setDevices] = useState<AudioDevice[]>([]);
  const [languages, setLanguages] = useState<LanguageEntry[]>([]);
  const alive = useAlive();
  useEffect(() => {
    const list = <T,>(reply: unknown) => (Array.isArray(reply) ? (reply as T[]) : []);
    api.listInputDevices().then((r) => alive.current && setDevices(list<AudioDevice>(r)), () => {});
    api.listLanguages().then((r) => alive.current && setLanguages(list<LanguageEntry>(r)), () => {});
  }, []);
  const punctuation = settings.cleanup?.spoken_punctuation === true;

  return (
    <>
      <PageHeader title="Dictation" subtitle="Microphone, language and how your words are tidied." />
      <SettingsError />
      <Card variant="list">
        <Row label="Microphone" hint="Choose another one if dictation stays silent.">
          <DeviceSelect
            label="Microphone"
            value={settings.input_device}
            none="System default"
            devices={devices}
            onChange={(input_device) => void settingsStore.update({ input_device })}
          />
        </Row>
        <Row label="Language" hint="English-only models always use English. Pick a multilingual model to change it.">
          <Select
            label="Language"
            value={settings.language ?? "auto"}
            options={[{ value: "auto", label: "Detect automatically" }, ...languages.map((l) => ({ value: String(l.code), label: languageLabel(l) }))]}
            onChange={(v) => void settingsStore.update({ language: v === "auto" ? null : v })}
          />
        </Row>
      </Card>
      <LanguageAdvice settings={settings} models={modelsStore.models} />
      <Card variant="list" title="Speed">
        <Row label="Recognise while I speak" hint="Finished phrases are turned into text during pauses, so the result appears sooner after you let go.">
          <Switch label="Recognise while I speak" checked={settings.live_transcribe} onChange={(on) => void settingsStore.update({ live_transcribe: on })} />
        </Row>
        <Row label="Boost quiet speech" hint="Helps when you whisper or sit far from the microphone.">
          <Switch label="Boost quiet speech" checked={settings.boost_quiet_speech} onChange={(on) => void settingsStore.update({ boost_quiet_speech: on })} />
        </Row>
      </Card>
      <Card variant="list" title="Clean-up">
        {CLEANUP_ROWS.map((row) => (
          <Row key={row.key} label={row.label} hint={row.hint}>
            <Switch label={row.label} checked={settings.cleanup?.[row.key] === true} onChange={(on) => void settingsStore.updateCleanup({ [row.key]: on })} />
          </Row>
        ))}
      </Card>
      <Card title="Say it while you dictate">
        <p>Speak these phrases in the middle of your dictation and they act instead of being typed.</p>
        <table class="table">
          <thead>
            <tr>
              <th scope="col">You say</th>
              <th scope="col">What happens</th>
            </tr>
          </thead>
          <tbody>
            {PHRASES.map(([say, does]) => (
              <tr key={say}>
                <td>{say}</td>
                <td>{does}</td>
              </tr>
            ))}
          </tbody>
        </table>
        <p class="hint">
          {punctuation
            ? "Tip: pause briefly after a command so it is heard as its own phrase."
            : "These work when “Spoken punctuation” above is turned on."}
        </p>
      </Card>
      <Notice>{MIC_NOTICE}</Notice>
    </>
  );
}
