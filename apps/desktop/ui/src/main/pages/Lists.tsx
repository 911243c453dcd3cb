// The "dictionary", "snippets" and "history" pages over the stored lists.

import { useEffect, useRef, useState } from "preact/hooks";
import { copyText } from "../../bridge";
import { api, errorText } from "../../client";
import { formatDate } from "../../format";
import type { DictionaryEntry, HistoryEntry, Settings, Snippet } from "../../types";
import { Button, Card, PageHeader, Row, Switch, TextField } from "../blocks";
import { pageStore, sessionStore, settingsStore } from "../state";
import { ErrorNotice, useAlive, useLatest } from "./common";

export const SEARCH_DELAY_MS = 200;

const asList = <T,>(reply: unknown): T[] => (Array.isArray(reply) ? (reply as T[]) : []);
const blank = (s: string) => s.trim() === "";

// A list the page fetches when it opens and replaces with each change's reply.
function useStoredList<T>(fetch: () => Promise<T[]>) {
  const [items, setItems] = useState<T[]>([]);
  const [error, setError] = useState<string | null>(null);
  const alive = useAlive();
  const run = async (action: () => Promise<unknown>): Promise<boolean> => {
    try {
      const reply = await action();
      if (!alive.current) return false;
      setItems(asList<T>(reply));
      setError(null);
      return true;
    } catch (failure) {
      if (alive.current) setError(errorText(failure));
      return false;
    }
  };
  useEffect(() => void run(fetch), []);
  return { items, error, run };
}

// A stored list of pairs, each row removable by its key (the first text).
function PairTable(props: { empty: string; headings: [string, string]; rows: { key: string; cells: [string, string] }[]; onRemove: (key: string) => void }) {
  return (
    <Card variant="list">
      {props.rows.length === 0 ? (
        <p class="empty">{props.empty}</p>
      ) : (
        <table class="table">
          <thead>
            <tr>
              <th scope="col">{props.headings[0]}</th>
              <th scope="col">{props.headings[1]}</th>
              <th scope="col" aria-label="Actions" />
            </tr>
          </thead>
          <tbody>
            {props.rows.map((row) => (
              <tr key={row.key}>
                <td class="wrap">{row.cells[0]}</td>
                <td class="wrap">{row.cells[1]}</td>
                <td class="cell-actions">
                  <Button variant="ghost" label={`Remove ${row.key}`} onClick={() => props.onRemove(row.key)}>
                    Remove
                  </Button>
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
    </Card>
  );
}

export function DictionaryPage() {
  const list = useStoredList<DictionaryEntry>(() => api.getDictionary());
  const [heard, setHeard] = useState("");
  const [written, setWritten] = useState("");
  const add = async () => {
    if (await list.run(() => api.upsertDictionary({ heard, written }))) {
      setHeard("");
      setWritten("");
    }
  };
  return (
    <>
      <PageHeader title="Dictionary" subtitle="Teach Murmel names and terms. When it hears the first phrase, it writes the second." />
      <ErrorNotice text={list.error} />
      <Card title="Add a word">
        <div class="field-pair">
          <TextField label="Heard as" placeholder="mur mel" value={heard} onInput={setHeard} />
          <TextField label="Write as" placeholder="Murmel" value={written} onInput={setWritten} onEnter={() => void add()} />
          <Button disabled={blank(heard) || blank(written)} onClick={() => void add()}>
            Add
          </Button>
        </div>
      </Card>
      <PairTable
        empty="Nothing here yet. Add names, product terms or jargon you use often."
        headings={["Heard as", "Written as"]}
        rows={list.items.map((e) => ({ key: e.heard, cells: [e.heard, e.written] }))}
        onRemove={(heard) => void list.run(() => api.removeDictionary(heard))}
      />
    </>
  );
}

export function SnippetsPage() {
  const list = useStoredList<Snippet>(() => api.getSnippets());
  const [trigger, setTrigger] = useState("");
  const [body, setBody] = useState("");
  const triggerField = useRef<HTMLInputElement>(null);
  const intent = pageStore.intent;
  useEffect(() => {
    if (intent !== "new-snippet") return;
    pageStore.consumeIntent();
    triggerField.current?.focus();
  }, [intent]);
  const add = async () => {
    if (await list.run(() => api.upsertSnippet({ trigger, body }))) {
      setTrigger("");
      setBody("");
    }
  };
  return (
    <>
      <PageHeader title="Snippets" subtitle="Say a short phrase and Murmel writes out the full text for you." />
      <ErrorNotice text={list.error} />
      <Card title="Add a snippet">
        <TextField label="When I say" placeholder="my email" value={trigger} onInput={setTrigger} inputRef={triggerField} />
        <textarea
          class="field textarea"
          rows={3}
          aria-label="Write this"
          placeholder="name@example.com"
          value={body}
          onInput={(e) => setBody((e.currentTarget as HTMLTextAreaElement).value)}
        />
        <div>
          <Button disabled={blank(trigger) || blank(body)} onClick={() => void add()}>
            Add snippet
          </Button>
        </div>
      </Card>
      <PairTable
        empty="No snippets yet. Try an email address, a sign-off or a link."
        headings={["When I say", "Write"]}
        rows={list.items.map((e) => ({ key: e.trigger, cells: [e.trigger, e.body] }))}
        onRemove={(trigger) => void list.run(() => api.removeSnippet(trigger))}
      />
    </>
  );
}

export function HistoryPage() {
  const settings = settingsStore.settings as Settings;
  const [query, setQuery] = useState("");
  const [items, setItems] = useState<HistoryEntry[]>([]);
  const [error, setError] = useState<string | null>(null);
  const latest = useLatest();
  const dictations = sessionStore.dictations;
  const lastResult = sessionStore.lastResult;
  const queryRef = useRef(query);
  queryRef.current = query;

  const search = async () => {
    const n = latest.next();
    try {
      const reply = await api.getHistory(queryRef.current === "" ? null : queryRef.current, 200);
      if (!latest.isCurrent(n)) return;
      setItems(asList<HistoryEntry>(reply));
      setError(null);
    } catch (failure) {
      if (latest.isCurrent(n)) setError(errorText(failure));
    }
  };
  useEffect(() => {
    const timer = setTimeout(() => void search(), SEARCH_DELAY_MS);
    return () => clearTimeout(timer);
  }, [query, dictations]);

  // A deletion the user asked for shows its failure; the list stays as it was.
  const change = async (action: () => Promise<unknown>) => {
    try {
      await action();
    } catch (failure) {
      if (latest.alive.current) setError(errorText(failure));
      return;
    }
    await search();
  };
  const copy = (text: string) => copyText(text).catch((failure) => latest.alive.current && setError(errorText(failure)));

  return (
    <>
      <PageHeader title="History" subtitle="Your recent dictations." />
      <ErrorNotice text={error} />
      {lastResult && <p class="small muted">{`Latest: ${lastResult}`}</p>}
      <Card>
        <Row label="Keep a history" hint="Turn off to stop saving new dictations.">
          <Switch label="Keep a history" checked={settings.history_enabled} onChange={(on) => void settingsStore.update({ history_enabled: on })} />
        </Row>
        <div class="search-line">
          <TextField label="Search history" placeholder="Search" value={query} onInput={setQuery} />
          <Button variant="danger" disabled={items.length === 0} onClick={() => void change(() => api.clearHistory())}>
            Clear all
          </Button>
        </div>
      </Card>
      <Card variant="list">
        {items.length === 0 ? (
          <p class="empty">Nothing here yet.</p>
        ) : (
          <table class="table">
            <thead>
              <tr>
                <th scope="col">When</th>
                <th scope="col">Text</th>
                <th scope="col" aria-label="Actions" />
              </tr>
            </thead>
            <tbody>
              {items.map((h) => (
                <tr key={h.id}>
                  <td class="small muted nowrap">{formatDate(h.created_at)}</td>
                  <td class="wrap selectable">{h.text}</td>
                  <td class="cell-actions">
                    <Button variant="ghost" onClick={() => void copy(String(h.text ?? ""))}>
                      Copy
                    </Button>
                    <Button variant="ghost" onClick={() => void change(() => api.deleteHistory(h.id))}>
                      Delete
                    </Button>
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
        )}
      </Card>
    </>
  );
}
