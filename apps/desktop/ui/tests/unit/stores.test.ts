import assert from "node:assert/strict";
import { test } from "node:test";
import {
  createModelsStore,
  createPageStore,
  createSessionStore,
  createSettingsStore,
  createUiStore,
} from "../../src/main/stores";
import type { ModelListing, Settings } from "../../src/types";

const base = {
  hotkey: "Ctrl+Win",
  theme: "system",
  onboarding_done: false,
  model_id: "tiny",
  cleanup: { remove_fillers: true, auto_capitalize: true, spoken_punctuation: true, trailing_space: false },
} as unknown as Settings;

// A reply the test settles by hand, to order overlapping calls.
function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

function fakeSettingsApi() {
  const saves: { doc: Settings; reply: ReturnType<typeof deferred<Settings>> }[] = [];
  let load: () => Promise<Settings> = async () => structuredClone(base);
  return {
    saves,
    setLoad(f: () => Promise<Settings>) {
      load = f;
    },
    api: {
      getSettings: () => load(),
      saveSettings: (doc: Settings) => {
        const reply = deferred<Settings>();
        saves.push({ doc, reply });
        return reply.promise;
      },
    },
  };
}

test("settingsStore: load success and failure", async () => {
  const fake = fakeSettingsApi();
  const store = createSettingsStore(fake.api);
  fake.setLoad(async () => Promise.reject("state not managed"));
  await store.load();
  assert.equal(store.settings, null);
  assert.equal(store.error, "state not managed");
  fake.setLoad(async () => structuredClone(base));
  await store.load();
  assert.deepEqual(store.settings, base);
  assert.equal(store.error, null);
});

test("settingsStore: update before load changes nothing and invokes nothing", async () => {
  const fake = fakeSettingsApi();
  const store = createSettingsStore(fake.api);
  await store.update({ theme: "dark" });
  await store.updateCleanup({ trailing_space: true });
  assert.equal(store.settings, null);
  assert.equal(fake.saves.length, 0);
});

test("settingsStore: optimistic update, the reply replaces, a failure rolls back", async () => {
  const fake = fakeSettingsApi();
  const store = createSettingsStore(fake.api);
  await store.load();

  const ok = store.update({ theme: "dark" });
  assert.equal(store.settings?.theme, "dark");
  assert.equal(fake.saves[0].doc.hotkey, "Ctrl+Win", "the whole document is sent");
  fake.saves[0].reply.resolve({ ...fake.saves[0].doc, hotkey: "Ctrl+Alt" });
  await ok;
  assert.equal(store.settings?.hotkey, "Ctrl+Alt", "the stored document wins");

  const before = store.settings;
  const bad = store.update({ theme: "light" });
  fake.saves[1].reply.reject(new Error("invalid args `settings` for command `save_settings`: bad"));
  await bad;
  assert.deepEqual(store.settings, before);
  assert.equal(store.error, "invalid args `settings` for command `save_settings`: bad");
  store.clearError();
  assert.equal(store.error, null);
});

test("settingsStore: two quick updates, both shown at once; a failed first takes both back", async () => {
  const fake = fakeSettingsApi();
  const store = createSettingsStore(fake.api);
  await store.load();
  const first = store.update({ theme: "dark" });
  const second = store.update({ hotkey: "Ctrl+Shift" });
  assert.equal(store.settings?.theme, "dark");
  assert.equal(store.settings?.hotkey, "Ctrl+Shift");
  assert.equal(fake.saves[1].doc.theme, "dark", "the second merges onto the first");

  fake.saves[0].reply.reject("storage problem: locked");
  await first;
  assert.equal(store.settings?.theme, "system");
  assert.equal(store.settings?.hotkey, "Ctrl+Win");
  assert.equal(store.error, "storage problem: locked");

  fake.saves[1].reply.resolve(fake.saves[1].doc);
  await second;
  assert.equal(store.settings?.theme, "dark");
  assert.equal(store.settings?.hotkey, "Ctrl+Shift");
});

test("settingsStore: updateCleanup sends the whole cleanup object; replace takes a document", async () => {
  const fake = fakeSettingsApi();
  const store = createSettingsStore(fake.api);
  await store.load();
  const run = store.updateCleanup({ trailing_space: true });
  assert.deepEqual(fake.saves[0].doc.cleanup, { ...base.cleanup, trailing_space: true });
  fake.saves[0].reply.resolve(fake.saves[0].doc);
  await run;
  store.replace({ ...base, theme: "light" });
  assert.equal(store.settings?.theme, "light");
});

const model = (id: string, extra: Partial<ModelListing> = {}) => ({ id, name: id, status: "missing", downloading: false, ...extra }) as ModelListing;

function fakeModelsApi() {
  const calls: string[] = [];
  const failing = new Set<string>();
  let list: ModelListing[] = [model("a"), model("b")];
  const op = (name: string) => async (id?: string) => {
    calls.push(id === undefined ? name : `${name} ${id}`);
    if (failing.has(name)) throw `${name} failed`;
    return name === "listModels" ? list : null;
  };
  return {
    calls,
    failing,
    setList(l: ModelListing[]) {
      list = l;
    },
    api: {
      listModels: op("listModels") as () => Promise<ModelListing[]>,
      downloadModel: op("downloadModel"),
      cancelDownload: op("cancelDownload"),
      removeModel: op("removeModel"),
    },
  };
}

test("modelsStore: refresh keeps the old list on failure", async () => {
  const fake = fakeModelsApi();
  const logged: string[] = [];
  const store = createModelsStore(fake.api, (m) => logged.push(m));
  await store.refresh();
  assert.deepEqual(store.models.map((m) => m.id), ["a", "b"]);
  fake.failing.add("listModels");
  await store.refresh();
  assert.deepEqual(store.models.map((m) => m.id), ["a", "b"]);
  assert.equal(logged.length, 1);
});

test("modelsStore: download, cancel and remove", async () => {
  const fake = fakeModelsApi();
  const store = createModelsStore(fake.api, () => {});
  fake.failing.add("downloadModel");
  await store.download("a");
  assert.equal(store.errors.a, "downloadModel failed");
  assert.deepEqual(fake.calls, ["downloadModel a"], "no refresh after a failed start");

  fake.failing.delete("downloadModel");
  fake.calls.length = 0;
  await store.download("a");
  assert.equal(store.errors.a, undefined, "a new attempt clears the old error");
  assert.deepEqual(fake.calls, ["downloadModel a", "listModels"]);

  fake.calls.length = 0;
  await store.cancel("a");
  assert.deepEqual(fake.calls, ["cancelDownload a"]);

  fake.calls.length = 0;
  fake.failing.add("removeModel");
  await store.remove("b");
  assert.equal(store.errors.b, "removeModel failed");
  assert.deepEqual(fake.calls, ["removeModel b", "listModels"], "refresh in both cases");
});

test("modelsStore: progress and finished events", async () => {
  const fake = fakeModelsApi();
  const store = createModelsStore(fake.api, () => {});
  store.onProgress({ model_id: "a", bytes_done: 10, bytes_total: 100 });
  store.onProgress({ model_id: "a", bytes_done: 50, bytes_total: 100 });
  assert.deepEqual(store.progress.a, { model_id: "a", bytes_done: 50, bytes_total: 100 });

  await store.onFinished({ model_id: "a", error: "digest mismatch" });
  assert.equal(store.progress.a, undefined);
  assert.equal(store.errors.a, "digest mismatch");
  assert.equal(fake.calls.at(-1), "listModels");

  await store.onFinished({ model_id: "a", error: null });
  assert.equal(store.errors.a, undefined, "a clean finish removes the old error");
  await store.onFinished({ model_id: "a", error: "" });
  assert.equal(store.errors.a, undefined);

  store.onProgress(null as never);
  await store.onFinished({} as never);
  assert.deepEqual(Object.keys(store.progress), []);
});

test("sessionStore.apply", () => {
  type Case = { name: string; events: unknown[]; session?: string; lastResult?: string | null; dictations?: number; meeting?: unknown };
  const cases: Case[] = [
    { name: "starts idle", events: [], session: "idle", lastResult: null, dictations: 0, meeting: null },
    { name: "state", events: [{ type: "state", state: "recording" }], session: "recording" },
    { name: "unknown state ignored", events: [{ type: "state", state: "flying" }], session: "idle" },
    {
      name: "typed",
      events: [{ type: "done", chars: 42, outcome: { kind: "typed" }, latency_ms: 1234 }],
      lastResult: "Wrote 42 characters in 1.2 s",
      dictations: 1,
    },
    { name: "pasted at 0 ms", events: [{ type: "done", chars: 3, outcome: { kind: "pasted" }, latency_ms: 0 }], lastResult: "Wrote 3 characters in 0.0 s" },
    { name: "clipboard only", events: [{ type: "done", chars: 3, outcome: { kind: "clipboard_only" }, latency_ms: 5 }], lastResult: "Copied to the clipboard" },
    {
      name: "blocked",
      events: [{ type: "done", chars: 0, outcome: { kind: "blocked", detail: "password field" }, latency_ms: 5 }],
      lastResult: "password field",
    },
    { name: "done with fields missing", events: [{ type: "done", outcome: { kind: "typed" } }], lastResult: "Wrote  characters in  s", dictations: 1 },
    { name: "two dones count", events: [{ type: "done", outcome: {} }, { type: "done" }], dictations: 2 },
    { name: "no speech", events: [{ type: "no_speech" }], lastResult: "Didn't catch anything" },
    { name: "error", events: [{ type: "error", message: "microphone problem: gone" }], lastResult: "microphone problem: gone" },
    {
      name: "meeting progress",
      events: [{ type: "meeting_progress", meeting_id: 7, segments: 3, elapsed_ms: 61000 }],
      meeting: { id: 7, segments: 3, elapsedMs: 61000 },
    },
    {
      name: "meeting ended",
      events: [{ type: "meeting_progress", meeting_id: 7, segments: 3, elapsed_ms: 1 }, { type: "meeting_ended", meeting_id: 7 }],
      meeting: null,
      lastResult: "Meeting saved",
    },
    { name: "level and unknown change nothing", events: [{ type: "level", level: 0.5 }, { type: "teleport" }, null, 7], session: "idle", lastResult: null, dictations: 0 },
  ];
  for (const c of cases) {
    const store = createSessionStore();
    for (const e of c.events) store.apply(e as never);
    if (c.session !== undefined) assert.equal(store.session, c.session, c.name);
    if (c.lastResult !== undefined) assert.equal(store.lastResult, c.lastResult, c.name);
    if (c.dictations !== undefined) assert.equal(store.dictations, c.dictations, c.name);
    if (c.meeting !== undefined) assert.deepEqual(store.meeting, c.meeting, c.name);
  }
});

test("pageStore: go, open ignores unknown ids, consumeIntent", () => {
  const store = createPageStore();
  assert.equal(store.page, "general");
  store.open("notes", "new-note");
  assert.equal(store.page, "notes");
  assert.equal(store.intent, "new-note");
  store.go("history");
  assert.equal(store.intent, "new-note", "go keeps the intent");
  store.open("settings", "x");
  store.open(undefined, null);
  store.go("nowhere");
  assert.equal(store.page, "history");
  assert.equal(store.intent, "new-note");
  store.consumeIntent();
  assert.equal(store.intent, null);
});

function memoryStorage(initial: Record<string, string> = {}) {
  const data = new Map(Object.entries(initial));
  return {
    data,
    getItem: (k: string) => data.get(k) ?? null,
    setItem: (k: string, v: string) => void data.set(k, v),
  };
}

test("uiStore: stored values at load", () => {
  const cases: { stored: Record<string, string>; open: boolean; size: string }[] = [
    { stored: {}, open: true, size: "compact" },
    { stored: { "mu.sidebar": "closed" }, open: false, size: "compact" },
    { stored: { "mu.sidebar": "open" }, open: true, size: "compact" },
    { stored: { "mu.sidebar": "CLOSED" }, open: true, size: "compact" },
    { stored: { "mu.textsize": "standard" }, open: true, size: "standard" },
    { stored: { "mu.textsize": "large" }, open: true, size: "large" },
    { stored: { "mu.textsize": "huge" }, open: true, size: "compact" },
    { stored: { "mu.textsize": "Large" }, open: true, size: "compact" },
  ];
  for (const c of cases) {
    const store = createUiStore(() => memoryStorage(c.stored));
    assert.equal(store.sidebarOpen, c.open, JSON.stringify(c.stored));
    assert.equal(store.textSize, c.size, JSON.stringify(c.stored));
  }
});

test("uiStore: writes, and storage that throws never stops it", () => {
  const mem = memoryStorage();
  const store = createUiStore(() => mem);
  store.toggleSidebar();
  assert.equal(mem.data.get("mu.sidebar"), "closed");
  store.toggleSidebar();
  assert.equal(mem.data.get("mu.sidebar"), "open");
  store.setTextSize("large");
  assert.equal(mem.data.get("mu.textsize"), "large");
  store.setShell(true);
  assert.equal(store.shell, true);

  const throwing = () => {
    throw new Error("SecurityError");
  };
  const locked = createUiStore(throwing);
  assert.equal(locked.sidebarOpen, true);
  assert.equal(locked.textSize, "compact");
  locked.toggleSidebar();
  locked.setTextSize("standard");
  assert.equal(locked.sidebarOpen, false);
  assert.equal(locked.textSize, "standard");

  const badWrites = createUiStore(() => ({ getItem: () => null, setItem: throwing }));
  badWrites.toggleSidebar();
  assert.equal(badWrites.sidebarOpen, false);
});

test("settingsStore: replies that are no document never blank the window", async () => {
  const fake = fakeSettingsApi();
  const store = createSettingsStore(fake.api);
  fake.setLoad(async () => null as never);
  await store.load();
  assert.equal(store.settings, null);
  assert.equal(store.error, "Something went wrong");
  fake.setLoad(async () => structuredClone(base));
  await store.load();
  const run = store.update({ theme: "dark" });
  fake.saves[0].reply.resolve(null as never);
  await run;
  assert.equal((store.settings as Settings | null)?.theme, "dark");
  assert.equal(store.error, null);
});
