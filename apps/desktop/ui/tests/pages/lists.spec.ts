import { expect, test } from "./harness";
import { clipboard, go, openAt } from "./main-pages";

const AT = "2026-03-05T14:07:00Z";

test.describe("dictionary and snippets", () => {
  test("dictionary: add with the button and with Enter, a refused blank entry, remove", async ({ mu }) => {
    const entry = { heard: "mur mel", written: "Murmel" };
    const page = await openAt(mu, "Dictionary", {
      replies: {
        get_dictionary: { value: [] },
        upsert_dictionary: { sequence: [{ value: [entry] }, { error: "The heard phrase is empty" }] },
        remove_dictionary: { value: [] },
      },
    });
    await expect(page.getByText("Nothing here yet. Add names, product terms or jargon you use often.")).toBeVisible();
    const add = page.getByRole("button", { name: "Add", exact: true });
    await expect(add).toBeDisabled();
    await page.getByRole("textbox", { name: "Heard as" }).fill("mur mel");
    await page.getByRole("textbox", { name: "Write as" }).fill("   ");
    await expect(add).toBeDisabled();
    await page.getByRole("textbox", { name: "Write as" }).fill("Murmel");
    await add.click();
    await expect(page.getByRole("columnheader")).toHaveText(["Heard as", "Written as", ""]);
    await expect(page.getByRole("cell", { name: "Murmel", exact: true })).toBeVisible();
    await expect(page.getByRole("textbox", { name: "Heard as" })).toHaveValue("");
    // Enter acts even with a blank field; the native refusal shows and the fields stay.
    await page.getByRole("textbox", { name: "Write as" }).fill("x");
    await page.getByRole("textbox", { name: "Write as" }).press("Enter");
    await expect(page.getByRole("alert")).toHaveText("The heard phrase is empty");
    await expect(page.getByRole("textbox", { name: "Write as" })).toHaveValue("x");
    expect((await mu.calls("upsert_dictionary")).map((c) => c.args.entry)).toEqual([entry, { heard: "", written: "x" }]);
    await page.getByRole("button", { name: "Remove mur mel" }).click();
    expect((await mu.calls("remove_dictionary"))[0].args).toEqual({ heard: "mur mel" });
    await expect(page.getByText("Nothing here yet.", { exact: false })).toBeVisible();
  });

  test("a failed fetch shows the error and the empty list", async ({ mu }) => {
    const page = await openAt(mu, "Dictionary", { replies: { get_dictionary: { error: "database is locked" } } });
    await expect(page.getByRole("alert")).toHaveText("database is locked");
    await expect(page.getByText("Nothing here yet.", { exact: false })).toBeVisible();
  });

  test("snippets: add keeps line breaks, remove, and the new-snippet intent focuses When I say", async ({ mu }) => {
    const snippet = { trigger: "sign off", body: "Best,\n<b>Ana</b>" };
    const page = await openAt(mu, "Snippets", {
      replies: { get_snippets: { value: [] }, upsert_snippet: { value: [snippet] }, remove_snippet: { error: "no such snippet" } },
    });
    await expect(page.getByText("No snippets yet. Try an email address, a sign-off or a link.")).toBeVisible();
    const add = page.getByRole("button", { name: "Add snippet" });
    await page.getByRole("textbox", { name: "When I say" }).fill("sign off");
    await expect(add).toBeDisabled();
    await page.getByRole("textbox", { name: "Write this" }).fill(snippet.body);
    await add.click();
    const cell = page.getByRole("cell", { name: "Best," });
    await expect(cell).toHaveText(snippet.body);
    expect(await cell.evaluate((e) => getComputedStyle(e).whiteSpace)).toBe("pre-wrap");
    await expect(page.getByRole("columnheader")).toHaveText(["When I say", "Write", ""]);
    await page.getByRole("button", { name: "Remove sign off" }).click();
    await expect(page.getByRole("alert")).toHaveText("no such snippet");
    await expect(cell).toBeVisible();

    await go(page, "General");
    await mu.emit("open-page", { page: "snippets", intent: "new-snippet" });
    await expect(page.getByRole("textbox", { name: "When I say" })).toBeFocused();
  });
});

test.describe("history", () => {
  const rows = [
    { id: 7, created_at: 1772719620, text: "first line\nsecond line" },
    { id: 6, created_at: 1772719000, text: "older" },
  ];

  test("search waits 200 ms, sends blanks as typed, and a finished dictation refreshes it", async ({ mu }) => {
    const page = await openAt(mu, "History", { pauseAt: AT, replies: { get_history: { value: rows } } });
    const history = async () => (await mu.calls("get_history")).map((c) => c.args);
    await page.clock.runFor(100);
    expect(await history()).toEqual([]);
    await page.clock.runFor(200);
    expect(await history()).toEqual([{ query: null, limit: 200 }]);
    await expect(page.getByRole("cell", { name: "older" })).toBeVisible();

    const search = page.getByRole("textbox", { name: "Search history" });
    await search.fill(" a");
    await page.clock.runFor(100);
    await search.fill(" ab ");
    await page.clock.runFor(150);
    expect(await history()).toHaveLength(1);
    await page.clock.runFor(150);
    expect(await history()).toEqual([{ query: null, limit: 200 }, { query: " ab ", limit: 200 }]);

    await mu.emit("core-event", { type: "done", chars: 12, outcome: { kind: "pasted" }, latency_ms: 640 });
    await expect(page.getByText("Latest: Wrote 12 characters in 0.6 s")).toBeVisible();
    await page.clock.runFor(350);
    expect(await history()).toHaveLength(3);
  });

  test("Clear all and Delete run the search again; their failures show", async ({ mu }) => {
    const page = await openAt(mu, "History", {
      replies: { get_history: { value: rows }, clear_history: { error: "history is locked" }, delete_history: { value: null } },
    });
    await expect(page.getByRole("columnheader")).toHaveText(["When", "Text", ""]);
    await page.getByRole("button", { name: "Clear all" }).click();
    await expect(page.getByRole("alert")).toHaveText("history is locked");
    await expect(page.getByRole("cell", { name: "older" })).toBeVisible();
    const before = (await mu.calls("get_history")).length;

    await mu.reply("get_history", { value: [rows[0]] });
    await page.getByRole("row", { name: /older/ }).getByRole("button", { name: "Delete" }).click();
    await expect(page.getByRole("cell", { name: "older" })).toHaveCount(0);
    expect((await mu.calls("delete_history")).map((c) => c.args)).toEqual([{ id: 6 }]);
    expect(await mu.calls("get_history")).toHaveLength(before + 1);
    await expect(page.getByRole("alert")).toHaveCount(0);

    // A failed Delete shows its text, searches nothing and keeps the row.
    await mu.reply("delete_history", { error: "row is gone" });
    await page.getByRole("row", { name: /first line/ }).getByRole("button", { name: "Delete" }).click();
    await expect(page.getByRole("alert")).toHaveText("row is gone");
    expect((await mu.calls("delete_history")).map((c) => c.args)).toEqual([{ id: 6 }, { id: 7 }]);
    expect(await mu.calls("get_history")).toHaveLength(before + 1);
    await expect(page.getByRole("cell", { name: /first line/ })).toBeVisible();

    await mu.reply("clear_history", { value: null });
    await mu.reply("get_history", { value: [] });
    await page.getByRole("button", { name: "Clear all" }).click();
    await expect(page.getByText("Nothing here yet.")).toBeVisible();
    await expect(page.getByRole("button", { name: "Clear all" })).toBeDisabled();
  });

  test("Copy writes the text to the clipboard; the switch saves history_enabled", async ({ mu, context }) => {
    await context.grantPermissions(["clipboard-read", "clipboard-write"]);
    const page = await openAt(mu, "History", { replies: { get_history: { value: rows } } });
    await page.getByRole("row", { name: /first line/ }).getByRole("button", { name: "Copy" }).click();
    await expect.poll(() => clipboard(page)).toBe("first line\nsecond line");
    await page.getByRole("switch", { name: "Keep a history" }).click();
    expect((await mu.calls("save_settings"))[0].args.settings).toMatchObject({ history_enabled: false });
  });
});

test.describe("notes", () => {
  const note = (id: number, title: string, body: string) => ({ id, title, body, updated_at: 1772719620 });

  test("search trims, blanks send null; display titles; the empty texts", async ({ mu }) => {
    const page = await openAt(mu, "Notes", {
      pauseAt: AT,
      replies: { list_notes: { value: [note(1, "  Plan  ", "x"), note(2, " ", "\n\n  first words \nmore"), note(3, "", "  ")] } },
    });
    await page.clock.runFor(300);
    await expect(page.locator(".note-item .item-title")).toHaveText(["Plan", "first words", "Empty note"]);
    const search = page.getByRole("textbox", { name: "Search notes" });
    await mu.reply("list_notes", { value: [] });
    await search.fill("  plan ");
    await page.clock.runFor(300);
    await search.fill("   ");
    await page.clock.runFor(300);
    expect((await mu.calls("list_notes")).map((c) => c.args.query)).toEqual([null, "plan", null]);
    await expect(page.getByText("No notes match.")).toBeVisible();
    await search.fill("");
    await page.clock.runFor(300);
    await expect(page.getByText("No notes yet.")).toBeVisible();
    await expect(page.getByText("Tip: click into a note and hold your dictation key to speak the text in.")).toBeVisible();
  });

  test("autosave 700 ms after the last change; closing within 700 ms saves; a late change stays unsaved", async ({ mu }) => {
    const page = await openAt(mu, "Notes", { pauseAt: AT, replies: { list_notes: { value: [note(4, "Plan", "old")] }, update_note: { hold: true } } });
    await page.clock.runFor(300);
    await page.getByRole("button", { name: /Plan/ }).click();
    const body = page.getByRole("textbox", { name: "Note text" });
    const status = page.getByRole("status").filter({ hasText: /Sav/ });
    await expect(status).toHaveText("Saved");
    await body.fill("new");
    await expect(status).toHaveText("Saving…");
    await page.clock.runFor(400);
    await body.fill("newer");
    await page.clock.runFor(699);
    expect(await mu.calls("update_note")).toHaveLength(0);
    await page.clock.runFor(1);
    expect((await mu.calls("update_note")).map((c) => c.args)).toEqual([{ id: 4, title: "Plan", body: "newer" }]);
    // A change while the save is under way: the save's success does not claim it.
    await body.fill("newest");
    await mu.release("update_note", { value: null });
    await expect(status).toHaveText("Saving…");
    await mu.reply("update_note", { value: null });
    await page.getByRole("button", { name: "← All notes" }).click();
    await expect(page.getByRole("textbox", { name: "Search notes" })).toBeVisible();
    expect((await mu.calls("update_note")).map((c) => c.args.body)).toEqual(["newer", "newest"]);
  });

  test("a failed save says Not saved; closing tries again and stays while it fails", async ({ mu }) => {
    const page = await openAt(mu, "Notes", {
      pauseAt: AT,
      replies: { list_notes: { value: [note(4, "Plan", "old")] }, update_note: { error: "disk full" } },
    });
    await page.clock.runFor(300);
    await page.getByRole("button", { name: /Plan/ }).click();
    await page.getByRole("textbox", { name: "Note title" }).fill("Plan B");
    await page.clock.runFor(700);
    await expect(page.getByRole("status").filter({ hasText: "Not saved" })).toBeVisible();
    await expect(page.getByRole("alert")).toHaveText("disk full");
    await page.getByRole("button", { name: "← All notes" }).click();
    expect(await mu.calls("update_note")).toHaveLength(2);
    await expect(page.getByRole("textbox", { name: "Note title" })).toHaveValue("Plan B");
    await mu.reply("update_note", { value: null });
    // The refreshed list no longer holds the note: the editor stays.
    await mu.reply("list_notes", { value: [] });
    await page.getByRole("button", { name: "← All notes" }).click();
    await expect(page.getByRole("textbox", { name: "Search notes" })).toBeVisible();
    expect((await mu.calls("update_note")).at(-1)!.args).toEqual({ id: 4, title: "Plan B", body: "old" });
  });

  test("a list refresh without the open note keeps the editor; leaving the page saves at once", async ({ mu }) => {
    const page = await openAt(mu, "Notes", { pauseAt: AT, replies: { list_notes: { value: [note(4, "Plan", "old")] }, update_note: { value: null } } });
    await page.clock.runFor(300);
    await page.getByRole("button", { name: /Plan/ }).click();
    await mu.reply("list_notes", { value: [] });
    await page.getByRole("textbox", { name: "Note text" }).fill("typed");
    await page.clock.runFor(700);
    await expect(page.getByRole("status").filter({ hasText: "Saved" })).toBeVisible();
    expect(await mu.calls("list_notes")).toHaveLength(2);
    await page.getByRole("textbox", { name: "Note text" }).fill("typed more");
    await expect(page.getByRole("textbox", { name: "Note text" })).toBeVisible();
    await go(page, "About");
    expect((await mu.calls("update_note")).map((c) => c.args.body)).toEqual(["typed", "typed more"]);
  });

  test("versions: cut at 140, (empty), restore saves a pending edit first; delete confirmation", async ({ mu }) => {
    const long = "v".repeat(150);
    const page = await openAt(mu, "Notes", {
      replies: {
        list_notes: { value: [note(4, "Plan", "now")] },
        note_versions: { sequence: [{ value: [] }, { value: [{ id: 11, created_at: 1772719000, body: long }, { id: 10, created_at: 1772718000, body: "" }] }] },
        restore_note_version: { value: note(4, "Plan", "restored\ntext") },
        update_note: { value: null },
        delete_note: { sequence: [{ error: "note is locked" }, { value: null }] },
      },
    });
    await page.getByRole("button", { name: /Plan/ }).click();
    await page.getByRole("button", { name: "Earlier versions" }).click();
    await expect(page.getByText("No earlier versions yet.")).toBeVisible();
    await page.getByRole("button", { name: "Hide versions" }).click();
    await page.getByRole("button", { name: "Earlier versions" }).click();
    const list = page.getByRole("list", { name: "Earlier versions" });
    await expect(list.locator(".version-body")).toHaveText(["v".repeat(140), "(empty)"]);
    await page.getByRole("textbox", { name: "Note text" }).fill("pending");
    await list.getByRole("button", { name: "Restore" }).first().click();
    await expect(page.getByRole("textbox", { name: "Note text" })).toHaveValue("restored\ntext");
    const order = (await mu.calls()).filter((c) => c.cmd === "update_note" || c.cmd === "restore_note_version");
    expect(order.map((c) => [c.cmd, c.args])).toEqual([
      ["update_note", { id: 4, title: "Plan", body: "pending" }],
      ["restore_note_version", { versionId: 11 }],
    ]);
    await expect(list).toHaveCount(0);
    await expect(page.getByRole("status").filter({ hasText: "Saved" })).toBeVisible();

    await page.getByRole("button", { name: "Delete" }).click();
    await expect(page.getByRole("button", { name: "Keep" })).toBeFocused();
    await page.getByRole("button", { name: "Keep" }).click();
    await expect(page.getByRole("button", { name: "Delete" })).toBeFocused();
    await page.getByRole("button", { name: "Delete" }).click();
    await page.getByRole("button", { name: "Yes, delete" }).click();
    await expect(page.getByRole("alert")).toHaveText("note is locked");
    await expect(page.getByRole("button", { name: "Keep" })).toBeVisible();
    await mu.reply("list_notes", { value: [] });
    await page.getByRole("button", { name: "Yes, delete" }).click();
    await expect(page.getByText("No notes yet.")).toBeVisible();
    expect((await mu.calls("delete_note")).map((c) => c.args)).toEqual([{ id: 4 }, { id: 4 }]);
    expect(await mu.calls("update_note")).toHaveLength(1);
  });

  test("New note and the new-note intent: empty search, new note open with the focus in Note text", async ({ mu }) => {
    const page = await openAt(mu, "Notes", {
      replies: { list_notes: { value: [note(4, "Plan", "x")] }, create_note: { value: note(9, "", "") } },
    });
    await page.getByRole("textbox", { name: "Search notes" }).fill("plan");
    await page.getByRole("button", { name: "New note" }).click();
    await expect(page.getByRole("textbox", { name: "Note text" })).toBeFocused();
    expect((await mu.calls("create_note")).map((c) => c.args)).toEqual([{ title: "", body: "" }]);
    expect((await mu.calls("list_notes")).at(-1)!.args).toEqual({ query: null });
    await page.getByRole("button", { name: "← All notes" }).click();
    await expect(page.getByRole("textbox", { name: "Search notes" })).toHaveValue("");

    await go(page, "General");
    await mu.emit("open-page", { page: "notes", intent: "new-note" });
    await expect(page.getByRole("textbox", { name: "Note text" })).toBeFocused();
    expect(await mu.calls("create_note")).toHaveLength(2);
  });
});
