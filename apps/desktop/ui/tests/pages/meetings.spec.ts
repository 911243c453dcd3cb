import { expect, test } from "./harness";
import { clipboard, expectOutline, openAt } from "./main-pages";

const STARTED = 1772719620; // 5 Mar 2026, 14:07 UTC
const record = (id: number, extra: Record<string, unknown> = {}) => ({ id, title: `Meeting ${id}`, started_at: STARTED, status: "done", duration_ms: 754000, ...extra });
const detail = (id: number, meeting: Record<string, unknown>, segments: object[]) => ({
  meeting: { id, title: `Meeting ${id}`, status: "done", duration_ms: 754000, summary: null, action_items: null, ...meeting },
  segments,
});
const seg = (start_ms: number, speaker: string, text: string) => ({ start_ms, speaker, text });

test.describe("meetings", () => {
  test("Start meeting opens the live detail; phrases refresh the list and the transcript", async ({ mu }) => {
    const live = record(12, { title: "Stand-up", status: "recording", duration_ms: 0 });
    const page = await openAt(mu, "Meetings", {
      replies: {
        list_meetings: { value: [] },
        meeting_start: { value: 12 },
        get_meeting: { value: detail(12, { status: "recording" }, []) },
      },
    });
    await expect(page.getByText("No meetings yet.")).toBeVisible();
    await mu.emit("core-event", { type: "state", state: "recording" });
    await expect(page.getByRole("button", { name: "Start meeting" })).toBeDisabled();
    await mu.emit("core-event", { type: "state", state: "idle" });
    await mu.reply("list_meetings", { value: [live] });
    await page.getByRole("button", { name: "Start meeting" }).click();
    expect((await mu.calls("meeting_start"))[0].args.title).toMatch(/^Meeting, /);
    await mu.emit("core-event", { type: "state", state: "meeting" });
    await expect(page.getByRole("textbox", { name: "Meeting title" })).toHaveValue("Stand-up");
    await expect(page.getByText("5 Mar 2026, 14:07 · recording…")).toBeVisible();
    await expect(page.getByText("Listening… phrases appear after each pause.")).toBeVisible();
    await expect(page.getByRole("status").filter({ hasText: "Recording" })).toHaveText("● Recording 0:00 · 0 phrases");
    await expect(page.getByRole("button", { name: "Summarise" })).toHaveCount(0);

    const lists = (await mu.calls("list_meetings")).length;
    await mu.reply("get_meeting", { value: detail(12, { status: "recording" }, [seg(3000, "You", "Good <morning>")]) });
    await mu.emit("core-event", { type: "meeting_progress", meeting_id: 12, segments: 1, elapsed_ms: 65000 });
    await expect(page.locator(".transcript li")).toHaveText(["0:03YouGood <morning>"]);
    await expect(page.getByRole("status").filter({ hasText: "Recording" })).toHaveText("● Recording 1:05 · 1 phrases");
    expect((await mu.calls("list_meetings")).length).toBeGreaterThan(lists);

    await mu.reply("meeting_stop", { error: "not recording" });
    await page.getByRole("button", { name: "Stop and save" }).click();
    await expect(page.getByRole("alert")).toHaveText("not recording");
  });

  test("list titles, the title rename rules, summary bullets and action items", async ({ mu }) => {
    const page = await openAt(mu, "Meetings", {
      replies: {
        list_meetings: { value: [record(3, { title: "" }), record(2, { title: "Review", status: "recording" }), record(1, { title: " Plan " })] },
        get_meeting: { value: detail(1, { summary: "- First\n\n-Second", action_items: ["Send <notes>"] }, [seg(0, "", "hello")]) },
        rename_meeting: { value: null },
      },
    });
    await expect(page.locator(".meeting-item")).toHaveText([
      "Meeting5 Mar 2026, 14:07 · 12:34", "Review5 Mar 2026, 14:07 · recording…", " Plan 5 Mar 2026, 14:07 · 12:34",
    ]);
    await page.locator(".meeting-item").nth(2).click();
    const title = page.getByRole("textbox", { name: "Meeting title" });
    await title.fill("  Plan  ");
    await title.blur();
    await title.fill("Plan ahead ");
    await title.blur();
    await expect.poll(async () => (await mu.calls("rename_meeting")).map((c) => c.args)).toEqual([{ id: 1, title: "Plan ahead " }]);
    await expect(page.locator(".summary li")).toHaveText(["First", "Second"]);
    await expect(page.getByRole("heading", { name: "Action items" })).toBeVisible();
    await expect(page.locator(".checklist li")).toHaveText(["Send <notes>"]);
    await expectOutline(page, "a meeting");
    await expect(page.getByRole("button", { name: "Summarise again" })).toBeEnabled();
    await page.getByRole("button", { name: "← All meetings" }).click();

    await mu.reply("get_meeting", { value: detail(3, {}, []) });
    await page.locator(".meeting-item").first().click();
    await expect(page.getByText("No speech was recognised.")).toBeVisible();
    for (const name of ["Summarise", "Copy as Markdown", "Save as file"]) await expect(page.getByRole("button", { name, exact: true })).toBeDisabled();
  });

  test("speaker rename trims, skips the same name and blanks, and Escape keeps the old name", async ({ mu }) => {
    const page = await openAt(mu, "Meetings", {
      replies: {
        list_meetings: { value: [record(5)] },
        get_meeting: { value: detail(5, {}, [seg(0, "Speaker 1", "hi"), seg(2000, "You", "hello")]) },
        rename_speaker: { value: null },
      },
    });
    await page.locator(".meeting-item").click();
    const chip = page.getByRole("button", { name: "Speaker 1" });
    await expect(chip).toHaveAttribute("title", "Click to rename this speaker everywhere in the meeting");
    const field = page.getByRole("textbox", { name: "New name for Speaker 1" });
    for (const [typed, end] of [["Speaker 1", "Enter"], ["   ", "Enter"], ["Ana", "Escape"]] as const) {
      await chip.click();
      await expect(field).toBeFocused();
      await field.fill(typed);
      await field.press(end);
      await expect(chip).toBeVisible();
    }
    expect(await mu.calls("rename_speaker")).toEqual([]);
    const loads = (await mu.calls("get_meeting")).length;
    await chip.click();
    await field.fill(" Ana");
    await field.blur();
    await expect.poll(async () => (await mu.calls("rename_speaker")).map((c) => c.args)).toEqual([{ id: 5, from: "Speaker 1", to: "Ana" }]);
    await expect.poll(async () => (await mu.calls("get_meeting")).length).toBe(loads + 1);
  });

  test("summarise, copy as Markdown, save and reveal, delete confirmation", async ({ mu, context }) => {
    await context.grantPermissions(["clipboard-read", "clipboard-write"]);
    const full = detail(6, {}, [seg(0, "", "hi")]);
    const page = await openAt(mu, "Meetings", {
      replies: {
        list_meetings: { value: [record(6)] },
        get_meeting: { value: full },
        summarize_meeting: { hold: true },
        meeting_markdown_text: { value: "# Meeting 6\n\nhi" },
        export_meeting: { value: "/home/ana/Meeting 6.md" },
        reveal_path: { error: "no file manager" },
        delete_meeting: { sequence: [{ error: "meeting is busy" }, { value: null }] },
      },
    });
    await page.locator(".meeting-item").click();
    await page.getByRole("button", { name: "Summarise" }).click();
    await expect(page.getByRole("button", { name: "Summarising…" })).toBeDisabled();
    await mu.release("summarize_meeting", { value: { detail: detail(6, { summary: "- Done" }, full.segments), source: "quick", note: "The writing model was busy." } });
    await expect(page.getByRole("status").filter({ hasText: "quick summary" })).toHaveText(
      "A quick summary picked from the text. Download the writing assistant (Models) for a better one. The writing model was busy.",
    );
    await expect(page.getByRole("button", { name: "Summarise again" })).toBeEnabled();

    await page.getByRole("button", { name: "Copy as Markdown" }).click();
    await expect(page.getByRole("status").filter({ hasText: "Copied as Markdown." })).toBeVisible();
    expect(await clipboard(page)).toBe("# Meeting 6\n\nhi");
    expect((await mu.calls("meeting_markdown_text"))[0].args).toEqual({ id: 6, when: "5 Mar 2026, 14:07" });

    await page.getByRole("button", { name: "Save as file" }).click();
    await expect(page.getByRole("status").filter({ hasText: "Saved to" })).toHaveText("Saved to /home/ana/Meeting 6.md");
    await expect(page.getByRole("alert")).toHaveText("no file manager");
    expect((await mu.calls("reveal_path"))[0].args).toEqual({ path: "/home/ana/Meeting 6.md" });

    await page.getByRole("button", { name: "Delete" }).click();
    await expect(page.getByRole("button", { name: "Keep" })).toBeFocused();
    await page.getByRole("button", { name: "Yes, delete" }).click();
    await expect(page.getByRole("alert")).toHaveText("meeting is busy");
    await expect(page.getByRole("button", { name: "Delete" })).toBeFocused();
    await mu.reply("list_meetings", { value: [] });
    await page.getByRole("button", { name: "Delete" }).click();
    await page.getByRole("button", { name: "Yes, delete" }).click();
    await expect(page.getByText("No meetings yet.")).toBeVisible();
  });

  test("a failed clipboard write shows as an error, not as copied", async ({ mu }) => {
    const page = await openAt(mu, "Meetings", {
      replies: { list_meetings: { value: [record(6)] }, get_meeting: { value: detail(6, {}, [seg(0, "", "hi")]) }, meeting_markdown_text: { value: "x" } },
    });
    await page.locator(".meeting-item").click();
    await page.evaluate(() => {
      Object.defineProperty(navigator, "clipboard", { value: { writeText: () => Promise.reject(new Error("denied")) } });
      document.execCommand = () => false;
    });
    await page.getByRole("button", { name: "Copy as Markdown" }).click();
    await expect(page.getByRole("alert")).toHaveText("could not copy to the clipboard");
    await expect(page.getByText("Copied as Markdown.")).toHaveCount(0);
  });
});
