import assert from "node:assert/strict";
import { test } from "node:test";
import { createApi, errorText, invokeWithRetry } from "../../src/client";

const NOT_MANAGED = "state not managed for field `state` on command `get_settings`";

// A transport that fails with the given texts in turn, then answers `reply`.
function scripted(failures: unknown[], reply: unknown = { ok: true }) {
  const calls: { cmd: string; args: Record<string, unknown> }[] = [];
  const pauses: number[] = [];
  const invoke = async (cmd: string, args: Record<string, unknown>) => {
    calls.push({ cmd, args });
    if (calls.length <= failures.length) throw failures[calls.length - 1];
    return reply;
  };
  const sleep = async (ms: number) => {
    pauses.push(ms);
  };
  return { calls, pauses, invoke, sleep };
}

test("invokeWithRetry retries only 'not managed', at most 80 attempts, 250 ms apart", async (t) => {
  const cases: { name: string; failures: unknown[]; attempts: number; rejects?: unknown }[] = [
    { name: "first attempt succeeds", failures: [], attempts: 1 },
    { name: "79 not managed, then success", failures: Array(79).fill(NOT_MANAGED), attempts: 80 },
    { name: "80 not managed", failures: Array(80).fill(NOT_MANAGED), attempts: 80, rejects: NOT_MANAGED },
    { name: "another text at once", failures: ["storage problem: disk full"], attempts: 1, rejects: "storage problem: disk full" },
    { name: "not managed as an Error", failures: [new Error(NOT_MANAGED)], attempts: 2 },
    { name: "not managed then another text", failures: [NOT_MANAGED, "unknown model"], attempts: 2, rejects: "unknown model" },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const s = scripted(c.failures, 42);
      const run = invokeWithRetry("get_settings", { a: 1 }, s);
      if (c.rejects !== undefined) await assert.rejects(run, (e) => e === c.rejects);
      else assert.equal(await run, 42);
      assert.equal(s.calls.length, c.attempts);
      assert.ok(s.calls.every((call) => call.cmd === "get_settings" && call.args.a === 1));
      assert.deepEqual(s.pauses, Array(c.attempts - 1).fill(250));
    });
  }
});

test("the failure passed on after 80 attempts is the native one, unchanged", async () => {
  const failure = new Error(NOT_MANAGED);
  const s = scripted(Array(80).fill(failure));
  await assert.rejects(invokeWithRetry("x", {}, s), (e) => e === failure);
  assert.equal(s.pauses.length, 79);
  assert.equal(s.pauses.reduce((a, b) => a + b, 0), 19750);
});

test("errorText", () => {
  const cases: [unknown, string][] = [
    ["unknown model", "unknown model"],
    ["", ""],
    [new Error("could not insert text: blocked"), "could not insert text: blocked"],
    [new TypeError("bad"), "bad"],
    [{ message: "an object is not an error" }, "Something went wrong"],
    [42, "Something went wrong"],
    [null, "Something went wrong"],
    [undefined, "Something went wrong"],
  ];
  for (const [failure, text] of cases) assert.equal(errorText(failure), text, String(failure));
});

test("api operations send their command names and argument keys", async () => {
  const sent: [string, Record<string, unknown> | undefined][] = [];
  const api = createApi(async (cmd, args) => {
    sent.push([cmd, args]);
    return null;
  });
  await api.downloadModel("tiny");
  await api.restoreNoteVersion(7);
  await api.getHistory(null);
  await api.listReceipts();
  await api.meetingMarkdown(3, "5 Mar 2026, 14:07");
  await api.getSettings();
  assert.deepEqual(sent, [
    ["download_model_cmd", { modelId: "tiny" }],
    ["restore_note_version", { versionId: 7 }],
    ["get_history", { query: null, limit: 200 }],
    ["list_receipts", { limit: 200 }],
    ["meeting_markdown_text", { id: 3, when: "5 Mar 2026, 14:07" }],
    ["get_settings", {}],
  ]);
});
