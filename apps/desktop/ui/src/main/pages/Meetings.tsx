// The "meetings" page: recording settings, start and stop, the list, and one meeting in detail.

import { Component } from "preact";
import { useEffect, useRef, useState } from "preact/hooks";
import { copyText } from "../../bridge";
import { api, errorText } from "../../client";
import { defaultMeetingTitle, formatDate, formatDuration } from "../../format";
import type { AudioDevice, MeetingDetail, MeetingRecord, MeetingSegment, Settings } from "../../types";
import { Button, Card, DeviceSelect, Notice, PageHeader, Row, Switch } from "../blocks";
import { sessionStore, settingsStore } from "../state";
import { Confirm, ErrorNotice, useLatest } from "./common";

const str = (v: unknown) => (typeof v === "string" ? v : v === null || v === undefined ? "" : String(v));

export const SUMMARY_SOURCES: Record<string, string> = {
  device: "Written by the writing assistant.",
  online: "Written by your online service (the transcript text was sent; see Privacy).",
  quick: "A quick summary picked from the text. Download the writing assistant (Models) for a better one.",
};

export function summaryBullets(summary: string): string[] {
  return summary
    .split("\n")
    .map((line) => line.replace(/^\s*-\s*/, "").trim())
    .filter((line) => line !== "");
}

function SettingsCard(props: { settings: Settings; devices: AudioDevice[]; children: preact.ComponentChildren }) {
  const { settings, devices } = props;
  return (
    <Card variant="list">
      <Row label="What to record" hint="Pick “computer audio” to capture the other people in an online call.">
        <DeviceSelect
          label="Meeting audio source"
          value={settings.meeting_device}
          none="Same as dictation"
          devices={devices}
          onChange={(meeting_device) => void settingsStore.update({ meeting_device })}
        />
      </Row>
      <Row
        label="Notice calls automatically"
        hint="When Zoom, Teams, Meet and similar are in a call, a small bubble offers to record it. Only program names and whether the microphone is in use are looked at."
      >
        <Switch label="Notice calls automatically" checked={settings.meeting_detect} onChange={(on) => void settingsStore.update({ meeting_detect: on })} />
      </Row>
      {settings.meeting_detect && (
        <Row
          label="Record without asking"
          hint="Starts as soon as a call is noticed and saves when it ends. Make sure everyone in the call is fine with being recorded."
        >
          <Switch label="Record without asking" checked={settings.meeting_auto_start} onChange={(on) => void settingsStore.update({ meeting_auto_start: on })} />
        </Row>
      )}
      <Row
        label="Also record the other people"
        hint="Adds the computer's audio (the people you hear in a call) next to your microphone, and labels who spoke. Wear headphones to avoid echo."
      >
        <Switch
          label="Also record the other people"
          checked={settings.meeting_computer_audio}
          onChange={(on) => void settingsStore.update({ meeting_computer_audio: on })}
        />
      </Row>
      {props.children}
    </Card>
  );
}

export function MeetingsPage() {
  const settings = settingsStore.settings as Settings;
  const [meetings, setMeetings] = useState<MeetingRecord[]>([]);
  const [devices, setDevices] = useState<AudioDevice[]>([]);
  const [openId, setOpenId] = useState<number | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [refreshes, setRefreshes] = useState(0);
  const latest = useLatest();
  const running = sessionStore.session === "meeting";
  const progress = sessionStore.meeting;
  const refresh = () => setRefreshes((n) => n + 1);

  useEffect(() => {
    api.listInputDevices().then(
      (r) => latest.alive.current && setDevices(Array.isArray(r) ? r : []),
      () => {},
    );
  }, []);
  useEffect(() => {
    const n = latest.next();
    api.listMeetings().then(
      (r) => latest.isCurrent(n) && setMeetings(Array.isArray(r) ? r : []),
      (failure) => latest.isCurrent(n) && setError(errorText(failure)),
    );
  }, [refreshes, running, progress?.segments]);

  const start = async () => {
    setError(null);
    try {
      const id = await api.meetingStart(defaultMeetingTitle());
      if (!latest.alive.current) return;
      setOpenId(typeof id === "number" ? id : null);
      refresh();
    } catch (failure) {
      if (latest.alive.current) setError(errorText(failure));
    }
  };
  const stop = () => api.meetingStop().catch((failure) => latest.alive.current && setError(errorText(failure)));

  const opened = openId === null ? undefined : meetings.find((m) => m.id === openId);
  const segments = progress?.segments ?? 0;

  return (
    <>
      <PageHeader title="Meetings" subtitle="Record a conversation and get a written transcript, summary and action items." />
      <ErrorNotice text={error} />
      <SettingsCard settings={settings} devices={devices}>
        <div class="row">
          {running ? (
            <>
              <span role="status" class="recording-line">
                <span class="rec-mark" aria-hidden="true">
                  ●
                </span>
                {` Recording ${formatDuration(progress?.elapsedMs ?? 0)} · ${segments} phrases`}
              </span>
              <Button variant="danger" onClick={() => void stop()}>
                Stop and save
              </Button>
            </>
          ) : (
            <>
              <span class="hint">Only audio you choose here is used. Audio itself is never saved, only the text.</span>
              <Button disabled={sessionStore.session !== "idle"} onClick={() => void start()}>
                Start meeting
              </Button>
            </>
          )}
        </div>
      </SettingsCard>
      {opened ? (
        <MeetingView
          key={opened.id}
          record={opened}
          live={running && (progress ? progress.id === opened.id : opened.status === "recording")}
          phrases={progress?.id === opened.id ? segments : -1}
          onClose={() => setOpenId(null)}
          onChanged={refresh}
        />
      ) : (
        <>
          <Card variant="list">
            {meetings.length === 0 ? (
              <p class="meetings-empty">No meetings yet.</p>
            ) : (
              meetings.map((m) => (
                <button key={m.id} type="button" class="meeting-item" onClick={() => setOpenId(m.id)}>
                  <span class="item-title">{str(m.title) === "" ? "Meeting" : str(m.title)}</span>
                  <span class="small muted">
                    {`${formatDate(m.started_at)} · ${m.status === "recording" ? "recording…" : formatDuration(m.duration_ms)}`}
                  </span>
                </button>
              ))
            )}
          </Card>
          <p class="hint">Tip: pick a meeting to read its transcript and summary.</p>
        </>
      )}
    </>
  );
}

function MeetingView(props: { record: MeetingRecord; live: boolean; phrases: number; onClose: () => void; onChanged: () => void }) {
  const { record, live } = props;
  const id = record.id;
  const [detail, setDetail] = useState<MeetingDetail | null>(null);
  const [running, setRunning] = useState<"summary" | null>(null);
  const [message, setMessage] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [confirming, setConfirming] = useState(false);
  const [title, setTitle] = useState(str(record.title));
  const latest = useLatest();
  const alive = latest.alive;

  const load = async () => {
    const n = latest.next();
    try {
      const reply = await api.getMeeting(id);
      if (latest.isCurrent(n)) setDetail(reply);
    } catch (failure) {
      if (latest.isCurrent(n)) setError(errorText(failure));
    }
  };
  useEffect(() => void load(), [props.phrases, record.status]);

  const fail = (failure: unknown) => alive.current && setError(errorText(failure));
  const meeting = detail?.meeting;
  const segs: MeetingSegment[] = Array.isArray(detail?.segments) ? detail!.segments : [];
  const status = str(meeting?.status ?? record.status);
  const when = formatDate(record.started_at);
  const summary = str(meeting?.summary);
  const items = Array.isArray(meeting?.action_items) ? meeting!.action_items : [];
  const empty = segs.length === 0;

  const rename = () => {
    // Compared without the blanks on both sides, so a stored title with blanks
    // is not renamed on every blur.
    if (title.trim() === str(record.title).trim()) return;
    api.renameMeeting(id, title).then(() => alive.current && props.onChanged(), fail);
  };
  const summarise = async () => {
    setError(null);
    setRunning("summary");
    try {
      const reply = await api.summarizeMeeting(id);
      if (!alive.current) return;
      setDetail(reply.detail);
      const source = SUMMARY_SOURCES[str(reply.source)] ?? "";
      setMessage(reply.note ? `${source} ${reply.note}` : source);
      props.onChanged();
    } catch (failure) {
      fail(failure);
    } finally {
      if (alive.current) setRunning(null);
    }
  };
  const copyMarkdown = async () => {
    try {
      const text = await api.meetingMarkdown(id, when);
      await copyText(str(text));
      if (alive.current) setMessage("Copied as Markdown.");
    } catch (failure) {
      fail(failure);
    }
  };
  const saveFile = async () => {
    let path: string;
    try {
      path = str(await api.exportMeeting(id, when));
    } catch (failure) {
      return fail(failure);
    }
    if (!alive.current) return;
    setMessage(`Saved to ${path}`);
    api.revealPath(path).catch(fail);
  };
  const remove = async () => {
    try {
      await api.deleteMeeting(id);
    } catch (failure) {
      fail(failure);
      if (alive.current) setConfirming(false);
      return;
    }
    props.onClose();
    props.onChanged();
  };
  const renameSpeaker = async (from: string, to: string) => {
    try {
      await api.renameSpeaker(id, from, to);
    } catch (failure) {
      return fail(failure);
    }
    await load();
  };

  return (
    <Card class="meeting-detail">
      <ErrorNotice text={error} />
      {message !== null && <Notice>{message}</Notice>}
      <div>
        <Button variant="ghost" onClick={props.onClose}>
          ← All meetings
        </Button>
      </div>
      <input
        class="field title-field"
        aria-label="Meeting title"
        value={title}
        onInput={(e) => setTitle((e.currentTarget as HTMLInputElement).value)}
        onBlur={rename}
      />
      <p class="small muted">{`${when} · ${live ? "recording…" : formatDuration(meeting?.duration_ms ?? record.duration_ms)}`}</p>
      {status === "done" && !live && (
        <div class="actions">
          <Button disabled={running !== null || empty} onClick={() => void summarise()}>
            {running === "summary" ? "Summarising…" : summary !== "" ? "Summarise again" : "Summarise"}
          </Button>
          <Button variant="secondary" disabled={empty} onClick={() => void copyMarkdown()}>
            Copy as Markdown
          </Button>
          <Button variant="secondary" disabled={empty} onClick={() => void saveFile()}>
            Save as file
          </Button>
          <Confirm
            open={confirming}
            label="Delete"
            yes="Yes, delete"
            safe="Keep"
            onOpen={() => setConfirming(true)}
            onYes={() => void remove()}
            onSafe={() => setConfirming(false)}
          />
        </div>
      )}
      {summary !== "" && (
        <>
          <h2>Summary</h2>
          <ul class="summary">
            {summaryBullets(summary).map((line, i) => (
              <li key={i}>{line}</li>
            ))}
          </ul>
        </>
      )}
      {items.length > 0 && (
        <>
          <h2>Action items</h2>
          <ul class="checklist">
            {items.map((item, i) => (
              <li key={i}>{str(item)}</li>
            ))}
          </ul>
        </>
      )}
      <h2>Transcript</h2>
      {empty ? (
        <p class="hint">{live ? "Listening… phrases appear after each pause." : "No speech was recognised."}</p>
      ) : (
        <Transcript segments={segs} onRename={(from, to) => void renameSpeaker(from, to)} />
      )}
    </Card>
  );
}

type Rename = (from: string, to: string) => void;

// A row redraws only when its own segment changed, so a new phrase in a long
// meeting costs one row, not the whole transcript.
class SegmentRow extends Component<{ segment: MeetingSegment; rename: { current: Rename } }> {
  shouldComponentUpdate(next: { segment: MeetingSegment }) {
    const a = this.props.segment;
    const b = next.segment;
    return a.start_ms !== b.start_ms || a.speaker !== b.speaker || a.text !== b.text;
  }
  render() {
    const s = this.props.segment;
    const rename = this.props.rename;
    return (
      <li>
        <span class="at">{formatDuration(s.start_ms)}</span>
        {str(s.speaker) !== "" && <SpeakerChip name={str(s.speaker)} onRename={(from, to) => rename.current(from, to)} />}
        <span class="said">{str(s.text)}</span>
      </li>
    );
  }
}

export function Transcript(props: { segments: MeetingSegment[]; onRename: Rename }) {
  const rename = useRef(props.onRename);
  rename.current = props.onRename;
  return (
    <ol class="transcript">
      {props.segments.map((s, i) => (
        <SegmentRow key={i} segment={s} rename={rename} />
      ))}
    </ol>
  );
}

function SpeakerChip(props: { name: string; onRename: (from: string, to: string) => void }) {
  const [editing, setEditing] = useState(false);
  const [text, setText] = useState(props.name);
  const field = useRef<HTMLInputElement>(null);
  const ended = useRef(false);
  useEffect(() => {
    if (editing) field.current?.focus();
  }, [editing]);

  const end = (value: string | null) => {
    if (ended.current) return;
    ended.current = true;
    setEditing(false);
    const to = value === null ? "" : value.trim();
    if (to !== "" && to !== props.name) props.onRename(props.name, to);
  };

  if (!editing) {
    return (
      <button
        type="button"
        class={props.name === "You" ? "chip you" : "chip"}
        title="Click to rename this speaker everywhere in the meeting"
        onClick={() => {
          ended.current = false;
          setText(props.name);
          setEditing(true);
        }}
      >
        {props.name}
      </button>
    );
  }
  return (
    <input
      ref={field}
      class="field chip-field small"
      aria-label={`New name for ${props.name}`}
      value={text}
      onInput={(e) => setText((e.currentTarget as HTMLInputElement).value)}
      onKeyDown={(e) => {
        if (e.key === "Enter") {
          e.preventDefault();
          end((e.currentTarget as HTMLInputElement).value);
        } else if (e.key === "Escape") {
          e.preventDefault();
          end(null);
        }
      }}
      onBlur={(e) => end((e.currentTarget as HTMLInputElement).value)}
    />
  );
}
