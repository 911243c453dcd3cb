// The "notes" page: a searchable list, and an editor that saves by itself.

import { useEffect, useRef, useState } from "preact/hooks";
import { copyText } from "../../bridge";
import { api, errorText } from "../../client";
import { formatDate } from "../../format";
import type { Note, NoteVersion } from "../../types";
import { Button, Card, PageHeader, TextField } from "../blocks";
import { pageStore } from "../state";
import { Confirm, ErrorNotice, useAlive, useLatest } from "./common";
import { SEARCH_DELAY_MS } from "./Lists";

export const AUTOSAVE_MS = 700;
export const VERSION_PREVIEW = 140;

const str = (v: unknown) => (typeof v === "string" ? v : "");

export function noteTitle(note: Pick<Note, "title" | "body">): string {
  const title = str(note.title).trim();
  if (title !== "") return title;
  const first = str(note.body).trim().split("\n")[0].trim();
  return first !== "" ? first : "Empty note";
}

export function versionPreview(body: string): string {
  return body === "" ? "(empty)" : Array.from(body).slice(0, VERSION_PREVIEW).join("");
}

export function NotesPage() {
  const [query, setQuery] = useState("");
  const [notes, setNotes] = useState<Note[]>([]);
  const [error, setError] = useState<string | null>(null);
  const [open, setOpen] = useState<Note | null>(null);
  const latest = useLatest();
  const queryRef = useRef(query);
  queryRef.current = query;

  const fetchList = async (raw: string) => {
    const n = latest.next();
    const q = raw.trim();
    try {
      const reply = await api.listNotes(q === "" ? null : q);
      if (!latest.isCurrent(n)) return;
      setNotes(Array.isArray(reply) ? reply : []);
      setError(null);
    } catch (failure) {
      if (latest.isCurrent(n)) setError(errorText(failure));
    }
  };
  useEffect(() => {
    const timer = setTimeout(() => void fetchList(queryRef.current), SEARCH_DELAY_MS);
    return () => clearTimeout(timer);
  }, [query]);

  const newNote = async () => {
    try {
      const note = await api.createNote("", "");
      if (!latest.alive.current) return;
      setQuery("");
      queryRef.current = "";
      setOpen(note);
      void fetchList("");
    } catch (failure) {
      if (latest.alive.current) setError(errorText(failure));
    }
  };

  const intent = pageStore.intent;
  useEffect(() => {
    if (intent !== "new-note") return;
    pageStore.consumeIntent();
    void newNote();
  }, [intent]);

  // The editor stays open even when the list no longer holds its note: it
  // would otherwise close under the user's typing.
  if (open !== null) {
    return (
      <>
        <PageHeader title="Notes" subtitle="Write or dictate notes. Earlier versions are kept." />
        <NoteEditor key={open.id} note={open} onClose={() => setOpen(null)} onSaved={() => void fetchList(queryRef.current)} />
      </>
    );
  }

  return (
    <>
      <PageHeader title="Notes" subtitle="Write or dictate notes. Earlier versions are kept." />
      <ErrorNotice text={error} />
      <Card>
        <div class="search-line">
          <TextField label="Search notes" placeholder="Search" value={query} onInput={setQuery} />
          <Button onClick={() => void newNote()}>New note</Button>
        </div>
      </Card>
      <Card variant="list">
        {notes.length === 0 ? (
          <p class="empty">{query !== "" ? "No notes match." : "No notes yet."}</p>
        ) : (
          notes.map((note) => (
            <button key={note.id} type="button" class="note-item" onClick={() => setOpen(note)}>
              <span class="item-title">{noteTitle(note)}</span>
              <span class="small muted">{formatDate(note.updated_at)}</span>
            </button>
          ))
        )}
      </Card>
      <p class="hint">Tip: click into a note and hold your dictation key to speak the text in.</p>
    </>
  );
}

type SaveStatus = "saved" | "saving" | "error";

function NoteEditor(props: { note: Note; onClose: () => void; onSaved: () => void }) {
  const id = props.note.id;
  const [title, setTitle] = useState(str(props.note.title));
  const [body, setBody] = useState(str(props.note.body));
  const [status, setStatus] = useState<SaveStatus>("saved");
  const [versions, setVersions] = useState<NoteVersion[] | null>(null);
  const [confirming, setConfirming] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const alive = useAlive();
  // What the timers and the closing save read: the newest text, and whether
  // any of it has not been saved yet.
  const live = useRef({ title: str(props.note.title), body: str(props.note.body), edits: 0, dirty: false, timer: 0 as unknown });
  const bodyBox = useRef<HTMLTextAreaElement>(null);

  useEffect(() => {
    if (str(props.note.title) === "" && str(props.note.body) === "") bodyBox.current?.focus();
    return () => {
      // Leaving for another page: the unsaved edit is saved at once.
      const l = live.current;
      clearTimeout(l.timer as number);
      if (l.dirty) api.updateNote(id, l.title, l.body).catch(() => {});
    };
  }, []);

  async function save(): Promise<boolean> {
    const l = live.current;
    clearTimeout(l.timer as number);
    const sent = l.edits;
    try {
      await api.updateNote(id, l.title, l.body);
    } catch (failure) {
      if (alive.current) {
        setStatus("error");
        setError(errorText(failure));
      }
      return false;
    }
    // A change typed while this save was under way is still unsaved.
    if (l.edits === sent) {
      l.dirty = false;
      if (alive.current) {
        setStatus("saved");
        setError(null);
      }
    }
    props.onSaved();
    return true;
  }

  const edit = (next: { title?: string; body?: string }) => {
    const l = live.current;
    if (next.title !== undefined) {
      l.title = next.title;
      setTitle(next.title);
    }
    if (next.body !== undefined) {
      l.body = next.body;
      setBody(next.body);
    }
    l.edits += 1;
    l.dirty = true;
    setStatus("saving");
    clearTimeout(l.timer as number);
    l.timer = setTimeout(() => void save(), AUTOSAVE_MS);
  };

  const close = async () => {
    if (live.current.dirty && !(await save())) return;
    if (alive.current) props.onClose();
  };

  const toggleVersions = async () => {
    if (versions !== null) {
      setVersions(null);
      return;
    }
    try {
      const reply = await api.noteVersions(id);
      if (alive.current) setVersions(Array.isArray(reply) ? reply : []);
    } catch (failure) {
      if (alive.current) setError(errorText(failure));
    }
  };

  const restore = async (versionId: number) => {
    // A pending edit becomes a version first instead of vanishing.
    if (live.current.dirty && !(await save())) return;
    try {
      const note = await api.restoreNoteVersion(versionId);
      if (!alive.current) return;
      const l = live.current;
      l.title = str(note?.title);
      l.body = str(note?.body);
      l.dirty = false;
      setTitle(l.title);
      setBody(l.body);
      setStatus("saved");
      setError(null);
      setVersions(null);
      props.onSaved();
    } catch (failure) {
      if (alive.current) setError(errorText(failure));
    }
  };

  const remove = async () => {
    try {
      await api.deleteNote(id);
    } catch (failure) {
      if (alive.current) setError(errorText(failure));
      return;
    }
    const l = live.current;
    clearTimeout(l.timer as number);
    l.dirty = false;
    props.onSaved();
    if (alive.current) props.onClose();
  };

  const copy = () => copyText(live.current.body).catch((failure) => alive.current && setError(errorText(failure)));

  return (
    <>
      <ErrorNotice text={error} />
      <div>
        <Button variant="ghost" onClick={() => void close()}>
          ← All notes
        </Button>
      </div>
      <Card>
        <TextField label="Note title" placeholder="Title" value={title} onInput={(v) => edit({ title: v })} />
        <textarea
          ref={bodyBox}
          class="field textarea note-body"
          aria-label="Note text"
          placeholder="Write here, or hold your dictation key and speak."
          value={body}
          onInput={(e) => edit({ body: (e.currentTarget as HTMLTextAreaElement).value })}
        />
        <div class="status-line">
          <span role="status" class="small muted">
            {status === "saving" ? "Saving…" : status === "error" ? "Not saved" : "Saved"}
          </span>
          <span class="spacer" />
          <Button variant="ghost" onClick={() => void copy()}>
            Copy
          </Button>
          <Button variant="ghost" onClick={() => void toggleVersions()}>
            {versions === null ? "Earlier versions" : "Hide versions"}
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
        {versions !== null &&
          (versions.length === 0 ? (
            <p class="hint">No earlier versions yet.</p>
          ) : (
            <ul class="versions" aria-label="Earlier versions">
              {versions.map((v) => (
                <li key={v.id}>
                  <span class="small muted nowrap">{formatDate(v.created_at)}</span>
                  <span class="version-body small">{versionPreview(str(v.body))}</span>
                  <Button variant="ghost" onClick={() => void restore(v.id)}>
                    Restore
                  </Button>
                </li>
              ))}
            </ul>
          ))}
      </Card>
    </>
  );
}
