import { expect, test, type Mu } from "./harness";
import { doc, openAt } from "./main-pages";

const cmds = async (mu: Mu, names: string[]) => (await mu.calls()).filter((c) => names.includes(c.cmd));

test.describe("general page", () => {
  test("a switch saves at once; a refused save puts the old value back and shows the notice until Dismiss", async ({ mu }) => {
    const page = await openAt(mu, "General", { replies: { save_settings: { error: "settings <file> is read-only" } } });
    const pill = page.getByRole("switch", { name: "Show status pill" });
    await pill.click();
    const notice = page.getByRole("alert").filter({ hasText: "settings <file> is read-only" });
    await expect(notice).toBeVisible();
    await expect(pill).toBeChecked();
    const saved = await mu.calls("save_settings");
    expect(saved).toHaveLength(1);
    expect((saved[0].args.settings as any).show_overlay).toBe(false);
    await notice.getByRole("button", { name: "Dismiss" }).click();
    await expect(notice).toHaveCount(0);
    await expect(page.getByRole("switch", { name: "Start at login" })).not.toBeChecked();
  });

  test("a stored hotkey that is no quick pick is the sixth option; text size and appearance", async ({ mu }) => {
    const page = await openAt(mu, "General", { replies: { get_settings: { value: doc({ hotkey: "Ctrl+Alt+D" }) } } });
    const pick = page.getByRole("combobox", { name: "Shortcut" });
    await expect(pick.locator("option")).toHaveText(["Ctrl+Super", "Ctrl+Alt+Space", "Ctrl+Shift+Space", "Alt+Space", "F9", "Ctrl+Alt+D"]);
    await expect(pick).toHaveValue("Ctrl+Alt+D");
    await pick.selectOption("F9");
    expect((await mu.calls("save_settings")).map((c) => (c.args.settings as any).hotkey)).toEqual(["F9"]);
    await page.getByRole("radio", { name: "Large" }).click();
    expect(await page.evaluate(() => localStorage.getItem("mu.textsize"))).toBe("large");
    await page.getByRole("radio", { name: "Dark" }).click();
    expect((await mu.calls("save_settings")).map((c) => (c.args.settings as any).theme)).toEqual(["light", "dark"]);
  });

  test("every key name shown is the Super key's, while the stored text stays Win", async ({ mu }) => {
    const page = await openAt(mu, "General", { replies: { get_settings: { value: doc({ hotkey: "Win+F9" }) }, save_settings: { echo: "settings" } } });
    const pick = page.getByRole("combobox", { name: "Shortcut" });
    await expect(pick.locator("option")).toHaveText(["Ctrl+Super", "Ctrl+Alt+Space", "Ctrl+Shift+Space", "Alt+Space", "F9", "Super+F9"]);
    await expect(pick).toHaveValue("Win+F9");
    await expect(page.locator(".keycap").first()).toHaveText("Super");
    await expect(page.locator("main")).not.toContainText("Win");
    await pick.selectOption({ label: "Ctrl+Super" });
    expect((await mu.calls("save_settings")).map((c) => (c.args.settings as any).hotkey)).toEqual(["Ctrl+Win"]);
  });

  // Each script runs on a fresh "Change" of the named recorder.
  const scripts: { name: string; recorder: string; keys: string[]; saves?: string; message?: string }[] = [
    { name: "two modifiers alone", recorder: "Shortcut", keys: ["+Control", "+Alt", "-Alt", "-Control"], saves: "Ctrl+Alt" },
    { name: "the largest chord wins", recorder: "Shortcut", keys: ["+Control", "+Shift", "+Space", "-Space", "-Shift", "-Control"], saves: "Ctrl+Shift+Space" },
    { name: "Win from the Meta key", recorder: "Shortcut", keys: ["+Meta", "+F9", "-F9", "-Meta"], saves: "Win+F9" },
    { name: "combo saves at the key press", recorder: "Start or stop a meeting", keys: ["+Control", "+Alt", "+KeyM"], saves: "Ctrl+Alt+M" },
    { name: "combo accepts Shift", recorder: "New note", keys: ["+Shift", "+KeyM"], saves: "Shift+M" },
    { name: "combo without a modifier", recorder: "New snippet", keys: ["+KeyM", "-KeyM"], message: "Hold Ctrl, Alt or Super first, then press the key." },
    { name: "Tab is refused", recorder: "Shortcut", keys: ["+Tab"], message: "That key cannot be used. Try a letter, a number, Space or an F key." },
    { name: "a numeric-pad key is refused", recorder: "New snippet", keys: ["+Numpad1"], message: "That key cannot be used. Try a letter, a number, Space or an F key." },
  ];

  test("the recorder's key scripts, with saveSettings before shortcutCapture(false)", async ({ mu }) => {
    const page = await openAt(mu, "General", { replies: { save_settings: { echo: "settings" } } });
    for (const s of scripts) {
      await test.step(s.name, async () => {
        await mu.page.evaluate(() => ((window as any).__mu.calls.length = 0));
        await page.getByRole("button", { name: `Change ${s.recorder}`, exact: true }).click();
        await expect(page.getByRole("status", { name: `${s.recorder}: listening` })).toBeVisible();
        for (const k of s.keys) {
          if (k.startsWith("+")) await page.keyboard.down(k.slice(1));
          else await page.keyboard.up(k.slice(1));
        }
        const order = (await cmds(mu, ["save_settings", "shortcut_capture"])).map((c) =>
          c.cmd === "shortcut_capture" ? `capture ${c.args.active}` : "save",
        );
        if (s.saves) {
          expect(order).toEqual(["capture true", "save", "capture false"]);
          const sent = (await mu.calls("save_settings"))[0].args.settings as any;
          const value = s.recorder === "Shortcut" ? sent.hotkey : Object.values(sent.shortcuts).find((v) => v === s.saves);
          expect(value).toBe(s.saves);
          await expect(page.getByRole("status", { name: `${s.recorder}: listening` })).toHaveCount(0);
        } else {
          const listening = page.locator(".recorder").filter({ has: page.getByRole("status", { name: `${s.recorder}: listening` }) });
          await expect(listening.getByRole("alert")).toHaveText(s.message!);
          expect(order).toEqual(["capture true"]);
          await page.keyboard.press("Escape");
          await expect(page.getByRole("status", { name: `${s.recorder}: listening` })).toHaveCount(0);
          expect((await cmds(mu, ["save_settings", "shortcut_capture"])).map((c) => c.args.active ?? "save")).toEqual([true, false]);
        }
        for (const k of s.keys.filter((k) => k.startsWith("+"))) await page.keyboard.up(k.slice(1));
      });
    }
  });

  test("listening ends on focus loss and on leaving the page; a refused save shows under the recorder", async ({ mu }) => {
    const page = await openAt(mu, "General", { replies: { save_settings: { error: "Ctrl+Alt+N is not a valid shortcut" } } });
    const capture = async () => (await mu.calls("shortcut_capture")).map((c) => c.args.active);
    await page.getByRole("button", { name: "Change New note", exact: true }).click();
    await page.evaluate(() => window.dispatchEvent(new Event("blur")));
    await expect(page.getByRole("button", { name: "Change New note", exact: true })).toBeVisible();
    expect(await capture()).toEqual([true, false]);

    await page.getByRole("button", { name: "Change New note", exact: true }).click();
    await page.keyboard.down("Control");
    await page.keyboard.down("Alt");
    await page.keyboard.down("KeyN");
    await page.keyboard.up("KeyN");
    await page.keyboard.up("Alt");
    await page.keyboard.up("Control");
    const row = page.locator(".recorder").filter({ has: page.getByRole("button", { name: "Change New note" }) });
    await expect(row.getByRole("alert")).toHaveText("Ctrl+Alt+N is not a valid shortcut");
    await expect(page.locator(".notice.error")).toHaveCount(0);
    await expect(row.locator(".keycap")).toHaveText(["Ctrl", "Alt", "N"]);

    await page.getByRole("button", { name: "Change Shortcut", exact: true }).click();
    await page.getByRole("navigation", { name: "Settings" }).getByRole("button", { name: "Dictation" }).click();
    await expect(page.getByRole("heading", { level: 1 })).toHaveText("Dictation");
    expect(await capture()).toEqual([true, false, true, false, true, false]);
  });

  test("shortcut problems show under the shortcuts card and are fetched again after a change", async ({ mu }) => {
    const page = await openAt(mu, "General", { replies: { shortcut_problems: { value: ["Ctrl+Alt+M is used twice"] } } });
    await expect(page.getByRole("alert")).toHaveText("Ctrl+Alt+M is used twice");
    const before = (await mu.calls("shortcut_problems")).length;
    await page.getByRole("button", { name: "Turn off Start or stop a meeting" }).click();
    await expect.poll(async () => (await mu.calls("shortcut_problems")).length).toBeGreaterThanOrEqual(before + 2);
    expect((await mu.calls("save_settings"))[0].args.settings).toMatchObject({ shortcuts: { meeting: "", note: "Ctrl+Alt+N", snippet: "" } });
    await expect(page.locator(".recorder").first().locator(".badge")).toHaveCount(0);
  });
});

const LANGUAGES = [
  { code: "en", name: "English", native: "English" },
  { code: "de", name: "German", native: "Deutsch" },
];

test.describe("dictation page", () => {
  test("device and language lists, the extra code, the clean-up switch and the tip", async ({ mu }) => {
    const page = await openAt(mu, "Dictation", {
      replies: { get_settings: { value: doc({ language: "pt" }) }, list_languages: { value: LANGUAGES } },
    });
    await expect(page.getByRole("combobox", { name: "Microphone" }).locator("option")).toHaveText([
      "System default", "Desk microphone", "Built-in audio <analog>",
    ]);
    const lang = page.getByRole("combobox", { name: "Language" });
    await expect(lang.locator("option")).toHaveText(["Detect automatically", "English", "German (Deutsch)", "pt"]);
    await expect(lang).toHaveValue("pt");
    await lang.selectOption("auto");
    expect((await mu.calls("save_settings"))[0].args.settings).toMatchObject({ language: null });
    await page.getByRole("combobox", { name: "Microphone" }).selectOption("alsa_input.usb-desk-mic");
    expect((await mu.calls("save_settings"))[1].args.settings).toMatchObject({ input_device: "alsa_input.usb-desk-mic" });

    await expect(page.getByRole("columnheader")).toHaveText(["You say", "What happens"]);
    await expect(page.getByText("Tip: pause briefly after a command so it is heard as its own phrase.")).toBeVisible();
    await page.getByRole("switch", { name: "Spoken punctuation" }).click();
    await expect(page.getByText("These work when “Spoken punctuation” above is turned on.")).toBeVisible();
    expect((await mu.calls("save_settings"))[2].args.settings).toMatchObject({
      cleanup: { remove_fillers: true, auto_capitalize: true, spoken_punctuation: false, trailing_space: false },
    });
    await expect(page.getByText("If nothing is heard, check in your system's sound settings")).toBeVisible();
  });

  const speech = (id: string, extra: Record<string, unknown>) => ({
    id, name: id, kind: "speech", multilingual: false, languages: ["en"], size_mb: 100, speed: 3, quality: 3, note: "", status: "missing", downloading: false, ...extra,
  });
  const advice = "cannot transcribe this language";
  const cases: { name: string; language: string | null; models: object[]; shows: string | null }[] = [
    { name: "English-only model with automatic detection", language: null, models: [speech("en-only", { status: "ready" }), speech("multi", { multilingual: true, status: "ready", languages: ["en", "de"] })], shows: "Switch to multi" },
    { name: "a model for every language", language: "fi", models: [speech("any", { status: "ready", languages: ["auto"] })], shows: null },
    { name: "parakeet can do it", language: "de", models: [speech("en-only", { status: "ready" }), speech("parakeet-v3-eu-int8", { languages: ["de"], size_mb: 640 }), speech("qwen3-asr-1.7b-int8", { languages: ["auto"], size_mb: 1900 })], shows: "Download parakeet-v3-eu-int8 (640 MB)" },
    { name: "parakeet cannot", language: "ja", models: [speech("en-only", { status: "ready" }), speech("parakeet-v3-eu-int8", { languages: ["de"] }), speech("qwen3-asr-1.7b-int8", { languages: ["auto"], size_mb: 1900 })], shows: "Download qwen3-asr-1.7b-int8 (1900 MB)" },
    { name: "the suggestion is downloading", language: "ja", models: [speech("en-only", { status: "ready" }), speech("qwen3-asr-1.7b-int8", { languages: ["auto"], downloading: true })], shows: "progress" },
  ];

  test("the language advice", async ({ mu }) => {
    const page = await openAt(mu, "Dictation", { replies: { list_languages: { value: LANGUAGES } } });
    const notice = page.locator(".advice");
    for (const c of cases) {
      await test.step(c.name, async () => {
        await mu.reply("list_models", { value: c.models });
        await mu.emit("model-finished", { model_id: "x", error: null });
        await mu.emit("settings-changed", doc({ model_id: (c.models[0] as any).id, language: c.language }));
        if (c.shows === null) {
          await expect(page.locator(".model-card, .advice")).toHaveCount(0);
          return;
        }
        await expect(notice).toContainText(`${(c.models[0] as any).id} ${advice}. Pick a model that supports it to dictate in it.`);
        if (c.shows === "progress") {
          await expect(notice.getByRole("progressbar", { name: "Downloading qwen3-asr-1.7b-int8" })).toHaveAttribute("aria-valuenow", "0");
          await expect(notice).toContainText("Starting…");
          await mu.emit("model-progress", { model_id: "qwen3-asr-1.7b-int8", bytes_done: 5 * 1024 * 1024, bytes_total: 20 * 1024 * 1024 });
          await expect(notice).toContainText("5.0 MB of 20.0 MB");
          await expect(notice.getByRole("progressbar")).toHaveAttribute("aria-valuenow", "25");
        } else {
          await expect(notice.getByRole("button")).toHaveText(c.shows);
        }
      });
    }
    await notice.getByRole("progressbar").waitFor();
    await mu.reply("list_models", { value: cases[0].models });
    await mu.emit("model-finished", { model_id: "x", error: null });
    await mu.emit("settings-changed", doc({ model_id: "en-only", language: null }));
    await page.getByRole("button", { name: "Switch to multi" }).click();
    expect((await mu.calls("save_settings")).at(-1)!.args.settings).toMatchObject({ model_id: "multi" });
  });
});
