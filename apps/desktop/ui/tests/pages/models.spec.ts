import { expect, fixture, test } from "./harness";
import { doc, openAt } from "./main-pages";

// The model card as the onboarding's step 3 shows it, for each state. The
// selected speech model is in use only once it is installed.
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
  { name: "missing", model: {}, hint: "Many languages · 142 MB · speed 4 · accuracy 3", badge: null, buttons: ["Download (142 MB)"] },
  { name: "incomplete, English, with a note", model: { status: "incomplete", multilingual: false, note: "Fast" }, hint: "Fast · English · 142 MB · speed 4 · accuracy 3", badge: null, buttons: ["Resume download"] },
  { name: "downloading before progress", model: { downloading: true }, hint: "Many languages · 142 MB · speed 4 · accuracy 3", badge: null, buttons: ["Cancel"], bar: "0", below: "Starting…" },
  { name: "downloading with progress", model: { downloading: true }, progress: { bytes_done: 52_428_800, bytes_total: 148_897_792 }, hint: "Many languages · 142 MB · speed 4 · accuracy 3", badge: null, buttons: ["Cancel"], bar: "35", below: "50.0 MB of 142 MB" },
  { name: "ready and in use", model: { status: "ready" }, hint: "Many languages · 142 MB · speed 4 · accuracy 3", badge: "In use", buttons: [] },
  { name: "writing model", model: { kind: "writing", status: "ready" }, settings: { model_id: "m", writing_model_id: "other" }, hint: "Summaries and edits · 142 MB · speed 4 · accuracy 3", badge: "Installed", buttons: ["Use this model", "Remove"] },
  { name: "speaker model ready", model: { kind: "speaker", status: "ready", size_mb: 27 }, hint: "Tells the people in a meeting apart · 27 MB", badge: "In use", buttons: ["Remove"] },
  { name: "with an error", model: {}, error: "model download failed: <digest> mismatch", hint: "Many languages · 142 MB · speed 4 · accuracy 3", badge: null, buttons: ["Download (142 MB)"] },
  { name: "fields missing", model: { name: undefined, size_mb: undefined, speed: undefined, quality: undefined, note: undefined }, hint: "Many languages ·  MB · speed  · accuracy ", badge: null, buttons: ["Download ( MB)"] },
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

// The catalogue's own texts, as the program sends them; the Models page shows
// only what holds on this desktop (Linux, engines on the processor), and "In use"
// only on a selected model that is installed.
test("the Models page: notes that do not hold here are left out, and In use needs the model installed", async ({ mu }) => {
  const entry = (id: string, name: string, note: string, extra: Record<string, unknown> = {}) => ({ ...base, id, name, note, ...extra });
  const models = [
    entry("large", "Whisper Large v3 (recommended for Apple)", "Uses the graphics chip."),
    entry("turbo", "Whisper Large v3 Turbo (recommended for Windows)", "Uses the graphics chip."),
    entry("tiny", "Whisper Tiny (recommended for Linux)", "Fast", { status: "ready" }),
    entry("writer", "Writer", "", { kind: "writing" }),
  ];
  const page = await openAt(mu, "Models", {
    replies: { get_settings: { value: doc({ model_id: "large", writing_model_id: "writer" }) }, list_models: { value: models } },
  });
  const cards = page.locator(".model-card");
  await expect(cards.locator("h3")).toHaveText(["Whisper Large v3", "Whisper Large v3 Turbo", "Whisper Tiny (recommended for Linux)", "Writer"]);
  await expect(cards.locator(".model-head .hint")).toHaveText([
    "Many languages · 142 MB · speed 4 · accuracy 3",
    "Many languages · 142 MB · speed 4 · accuracy 3",
    "Fast · Many languages · 142 MB · speed 4 · accuracy 3",
    "Summaries and edits · 142 MB · speed 4 · accuracy 3",
  ]);
  await expect(page.locator("main")).not.toContainText("graphics chip");
  // Both selected models still to download: a download button and no badge.
  await expect(page.getByRole("region", { name: "Whisper Large v3", exact: true }).locator(".badge")).toHaveCount(0);
  await expect(page.getByRole("region", { name: "Whisper Large v3", exact: true }).locator(".actions button")).toHaveText(["Download (142 MB)"]);
  await expect(page.getByRole("region", { name: "Writer" }).locator(".badge")).toHaveCount(0);
  await expect(page.getByRole("region", { name: "Whisper Tiny (recommended for Linux)" }).locator(".badge")).toHaveText("Installed");
});
