import { defaultReplies, expect, fixture, test } from "./harness";

const settings = (extra: Record<string, unknown> = {}) => ({ value: { ...fixture("settings"), ...extra } });

test.describe("start screen", () => {
  test("retries while the native side is not ready, then shows the layout", async ({ mu }) => {
    const notManaged = { error: "state not managed for field `state` on command `get_settings`" };
    const page = await mu.open("index.html", {
      pauseAt: "2026-03-05T14:07:00Z",
      replies: { get_settings: { sequence: [notManaged, notManaged, notManaged, settings()] } },
    });
    await expect(page.getByRole("status").filter({ hasText: "Starting…" })).toBeVisible();
    // Preact runs effects after a frame, and frames are paused too.
    await page.clock.runFor(100);
    for (let i = 1; i <= 3; i++) {
      expect(await mu.calls("get_settings")).toHaveLength(i);
      await page.clock.runFor(250);
    }
    await expect(page.getByRole("navigation", { name: "Settings" })).toBeVisible();
    expect(await mu.calls("get_settings")).toHaveLength(4);
  });

  test("a failed load shows the native text and Try again loads again", async ({ mu }) => {
    const page = await mu.open("index.html", { replies: { get_settings: { sequence: [{ error: "storage problem: <disk> full" }, settings()] } } });
    await expect(page.getByRole("alert")).toHaveText("storage problem: <disk> full");
    await mu.shot("start-error-light");
    await page.getByRole("button", { name: "Try again" }).click();
    await expect(page.getByRole("navigation", { name: "Settings" })).toBeVisible();
  });
});

test.describe("frame", () => {
  test("sidebar pages, aria-current and the eleven items", async ({ mu }) => {
    const page = await mu.open("index.html");
    const nav = page.getByRole("navigation", { name: "Settings" });
    const items = nav.getByRole("button");
    await expect(items).toHaveText([
      "General", "Dictation", "Meetings", "Notes", "Models", "Online mode", "Dictionary", "Snippets", "History", "Privacy", "About",
    ]);
    await expect(nav.getByRole("button", { name: "General" })).toHaveAttribute("aria-current", "page");
    await nav.getByRole("button", { name: "Notes" }).click();
    await expect(nav.getByRole("button", { name: "Notes" })).toHaveAttribute("aria-current", "page");
    await expect(page.getByRole("heading", { level: 1 })).toHaveText("Notes");
    await mu.shot("main-light");
  });
});

void defaultReplies;
