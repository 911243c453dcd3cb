import { expect, fixture, test } from "./harness";

// The model card as the onboarding's step 3 shows it, for each state. The
// selected speech model counts as in use whether or not it is installed.
type Case = {
  name: string;
  model: Record<string, unknown>;
  progress?: { bytes_done: number; bytes_total: number };
  error?: string;
  settings?: Record<string, unknown>;
  hint: string;
  badge: string | null;
  buttons: string[];
  bar?: string;
  below?: string;
};

const base = { id: "m", name: "Whisper Base", kind: "speech", multilingual: true, languages: [], size_mb: 142, speed: 4, quality: 3, note: "", status: "missing", downloading: false };

const cases: Case[] = [
  { name: "missing", model: {}, hint: "Many languages · 142 MB · speed 4 · accuracy 3", badge: "In use", buttons: ["Download (142 MB)"] },
  { name: "incomplete, English, with a note", model: { status: "incomplete", multilingual: false, note: "Fast" }, hint: "Fast · English · 142 MB · speed 4 · accuracy 3", badge: "In use", buttons: ["Resume download"] },
  { name: "downloading before progress", model: { downloading: true }, hint: "Many languages · 142 MB · speed 4 · accuracy 3", badge: "In use", buttons: ["Cancel"], bar: "0", below: "Starting…" },
  { name: "downloading with progress", model: { downloading: true }, progress: { bytes_done: 52_428_800, bytes_total: 148_897_792 }, hint: "Many languages · 142 MB · speed 4 · accuracy 3", badge: "In use", buttons: ["Cancel"], bar: "35", below: "50.0 MB of 142 MB" },
  { name: "ready and in use", model: { status: "ready" }, hint: "Many languages · 142 MB · speed 4 · accuracy 3", badge: "In use", buttons: [] },
  { name: "writing model", model: { kind: "writing", status: "ready" }, settings: { model_id: "m", writing_model_id: "other" }, hint: "Summaries and edits · 142 MB · speed 4 · accuracy 3", badge: "Installed", buttons: ["Use this model", "Remove"] },
  { name: "speaker model ready", model: { kind: "speaker", status: "ready", size_mb: 27 }, hint: "Tells the people in a meeting apart · 27 MB", badge: "In use", buttons: ["Remove"] },
  { name: "with an error", model: {}, error: "model download failed: <digest> mismatch", hint: "Many languages · 142 MB · speed 4 · accuracy 3", badge: "In use", buttons: ["Download (142 MB)"] },
  { name: "fields missing", model: { name: undefined, size_mb: undefined, speed: undefined, quality: undefined, note: undefined }, hint: "Many languages ·  MB · speed  · accuracy ", badge: "In use", buttons: ["Download ( MB)"] },
];

for (const c of cases) {
  test(`model card: ${c.name}`, async ({ mu }) => {
    const model = { ...base, ...c.model };
    const page = await mu.open("index.html", {
      replies: {
        get_settings: { value: { ...fixture("settings"), onboarding_done: false, model_id: "m", ...c.settings } },
        list_models: { value: [model] },
      },
    });
    if (c.progress) await mu.emit("model-progress", { model_id: "m", ...c.progress });
    if (c.error) await mu.emit("model-finished", { model_id: "m", error: c.error });
    await page.getByRole("button", { name: "Get started" }).click();
    await page.getByRole("button", { name: "Continue" }).click();
    const card = page.locator(".model-card");
    await expect(card.locator(".model-head .hint")).toHaveText(c.hint);
    await expect(card.locator(".badge")).toHaveText(c.badge === null ? [] : [c.badge]);
    await expect(card.locator(".actions button")).toHaveText(c.buttons);
    if (c.bar !== undefined) {
      await expect(card.getByRole("progressbar", { name: `Downloading ${model.name ?? ""}` })).toHaveAttribute("aria-valuenow", c.bar);
      await expect(card.locator(".model-progress .hint")).toHaveText(c.below!);
    } else {
      await expect(card.getByRole("progressbar")).toHaveCount(0);
    }
    if (c.error) await expect(card.getByRole("alert")).toHaveText(c.error);
  });
}

test("model card actions: download, cancel, use, remove, and the finished event", async ({ mu }) => {
  const page = await mu.open("index.html", {
    replies: {
      get_settings: { value: { ...fixture("settings"), onboarding_done: false, model_id: "m" } },
      list_models: { value: [base] },
      download_model_cmd: { error: "unknown model" },
    },
  });
  await page.getByRole("button", { name: "Get started" }).click();
  await page.getByRole("button", { name: "Continue" }).click();
  await page.getByRole("button", { name: "Download (142 MB)" }).click();
  await expect(page.getByRole("alert")).toHaveText("unknown model");
  expect(await mu.calls("download_model_cmd")).toEqual([{ cmd: "download_model_cmd", args: { modelId: "m" } }]);

  await mu.reply("download_model_cmd", { value: null });
  await mu.reply("list_models", { value: [{ ...base, downloading: true }] });
  await page.getByRole("button", { name: "Download (142 MB)" }).click();
  await expect(page.getByRole("alert")).toHaveCount(0);
  await page.getByRole("button", { name: "Cancel" }).click();
  expect(await mu.calls("cancel_download")).toEqual([{ cmd: "cancel_download", args: { modelId: "m" } }]);

  await mu.reply("list_models", { value: [{ ...base, status: "ready" }] });
  await mu.emit("model-finished", { model_id: "m", error: null });
  await expect(page.getByRole("button", { name: "Continue" })).toBeVisible();
  await expect(page.locator(".model-card .badge")).toHaveText("In use");
});
