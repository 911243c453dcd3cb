import { expect, fixture, test, type Mu } from "./harness";
import { expectOutline } from "./main-pages";

const fresh = (extra: Record<string, unknown> = {}) => ({ value: { ...fixture("settings"), onboarding_done: false, ...extra } });

async function toStep(mu: Mu, n: number) {
  const page = mu.page;
  const buttons = ["Get started", "Continue", /^(Continue|Skip for now)$/];
  for (let i = 1; i < n; i++) await page.getByRole("button", { name: buttons[i - 1] }).click();
  await expect(page.getByRole("img", { name: `Step ${n} of 4` })).toBeVisible();
}

test("the four steps, the step bars, focus on each new heading, Back", async ({ mu }) => {
  const page = await mu.open("index.html", { replies: { get_settings: fresh() } });
  await expect(page.getByRole("img", { name: "Step 1 of 4" })).toBeVisible();
  await expect(page.locator(".step-bar.filled")).toHaveCount(1);
  await expect(page.getByText("Hold a shortcut, say what you mean, let go. Murmel writes clean text wherever your cursor is.")).toBeVisible();
  await mu.shot("onboarding-1-light");
  await expectOutline(page, "step 1");
  await page.getByRole("button", { name: "Get started" }).click();
  await expect(page.getByRole("heading", { name: "Your microphone" })).toBeFocused();
  await expect(page.locator(".step-bar.filled")).toHaveCount(2);
  await expect(page.getByText("If nothing is heard, check in your system's sound settings that the microphone is on and not muted.")).toBeVisible();
  await mu.shot("onboarding-2-light");
  await expectOutline(page, "step 2");
  await page.getByRole("button", { name: "Continue" }).click();
  await expect(page.getByRole("heading", { name: "Download a speech model" })).toBeFocused();
  await expect(page.getByRole("region", { name: "Whisper Base" })).toBeVisible();
  await expectOutline(page, "step 3");
  await page.getByRole("button", { name: "Continue" }).click();
  await expect(page.getByRole("heading", { name: "Try it" })).toBeFocused();
  await expect(page.locator(".step-bar.filled")).toHaveCount(4);
  await expect(page.locator(".keycap")).toHaveText(["Ctrl", "Super"]);
  await page.getByRole("textbox", { name: "Practice area" }).fill("hello there");
  await mu.shot("onboarding-4-light");
  await expectOutline(page, "step 4");
  await page.getByRole("button", { name: "Back" }).click();
  await expect(page.getByRole("heading", { name: "Download a speech model" })).toBeFocused();
  expect(await mu.calls("save_settings")).toHaveLength(0);
  expect(await mu.calls("list_input_devices")).toHaveLength(1);
});

test("the microphone select saves at once; a stored device missing from the list is shown as itself", async ({ mu }) => {
  const page = await mu.open("index.html", {
    replies: { get_settings: fresh({ input_device: "usb-gone" }), save_settings: { sequence: [{ value: { ...fixture("settings"), onboarding_done: false, input_device: "alsa_input.usb-desk-mic" } }] } },
  });
  await toStep(mu, 2);
  const select = page.getByRole("combobox", { name: "Microphone" });
  await expect(select.locator("option")).toHaveText(["System default", "Desk microphone", "Built-in audio <analog>", "usb-gone"]);
  await expect(select).toHaveValue("usb-gone");
  await select.selectOption({ label: "Desk microphone" });
  await expect(select).toHaveValue("alsa_input.usb-desk-mic");
  const saves = await mu.calls("save_settings");
  expect((saves[0].args.settings as any).input_device).toBe("alsa_input.usb-desk-mic");
  await expect(select.locator("option")).toHaveCount(3);
});

test("a failed device list offers only System default; null shows System default", async ({ mu }) => {
  const page = await mu.open("index.html", { replies: { get_settings: fresh(), list_input_devices: { error: "microphone problem: no server" } } });
  await toStep(mu, 2);
  const select = page.getByRole("combobox", { name: "Microphone" });
  await expect(select.locator("option")).toHaveText(["System default"]);
  await expect(select).toHaveValue("");
});

test("step 3: Continue with the model installed, Skip for now without it, and the card", async ({ mu }) => {
  let page = await mu.open("index.html", { replies: { get_settings: fresh() } });
  await toStep(mu, 3);
  await expect(page.getByRole("region", { name: "Whisper Base" })).toContainText("In use");
  await expect(page.getByRole("button", { name: "Continue" })).toBeVisible();
  await mu.shot("onboarding-3-light");

  page = await mu.open("index.html", { replies: { get_settings: fresh({ model_id: "whisper-small-en" }) }, colorScheme: "dark" });
  await mu.emit("settings-changed", { ...fixture("settings"), onboarding_done: false, model_id: "whisper-small-en", theme: "dark" });
  await toStep(mu, 3);
  await expect(page.getByRole("button", { name: "Skip for now" })).toBeVisible();
  await expect(page.getByRole("region", { name: "Whisper Small (English)" }).getByRole("button", { name: "Download (466 MB)" })).toBeVisible();
  await mu.shot("onboarding-3-dark");
  await page.getByRole("button", { name: "Skip for now" }).click();
  await expect(page.getByText("No speech model is installed yet. You can download one later in Speech models.")).toBeVisible();
  await mu.shot("onboarding-4-dark");
});

test("Finish leaves only after the save succeeded; a failure stays on step 4 with the text", async ({ mu }) => {
  const page = await mu.open("index.html", {
    replies: { get_settings: fresh(), save_settings: { hold: true } },
  });
  await toStep(mu, 4);
  await page.getByRole("button", { name: "Finish" }).click();
  await expect(page.getByRole("heading", { name: "Try it" })).toBeVisible();
  expect(((await mu.calls("save_settings"))[0].args.settings as any).onboarding_done).toBe(true);
  await mu.release("save_settings", { error: "storage problem: <read-only> database" });
  await expect(page.getByRole("alert").filter({ hasText: "storage problem: <read-only> database" })).toBeVisible();
  await expect(page.getByRole("heading", { name: "Try it" })).toBeVisible();
  await expect(page.getByRole("img", { name: "Step 4 of 4" })).toBeVisible();

  await page.getByRole("button", { name: "Finish" }).click();
  await mu.release("save_settings", { value: { ...fixture("settings"), onboarding_done: true } });
  await expect(page.getByRole("navigation", { name: "Settings" })).toBeVisible();
  await expect(page.getByRole("heading", { level: 1 })).toHaveText("General");
});

test("open-page during the onboarding shows nothing; after Finish that page opens", async ({ mu }) => {
  const page = await mu.open("index.html", { replies: { get_settings: fresh() } });
  await mu.emit("open-page", { page: "notes", intent: "new-note" });
  await page.keyboard.press("Control+b");
  await expect(page.getByRole("heading", { name: /Say it/ })).toBeVisible();
  await expect(page.locator(".sidebar-toggle")).toHaveCount(0);
  await toStep(mu, 4);
  await page.getByRole("button", { name: "Finish" }).click();
  await expect(page.getByRole("heading", { level: 1 })).toHaveText("Notes");
  await expect(page.getByRole("button", { name: "Show the sidebar" })).toHaveAttribute("aria-expanded", "false");
});

test("the banner shows on every onboarding step", async ({ mu }) => {
  const failing = { value: { hotkey_ready: false, hotkey_error: "hotkey problem: grab failed" } };
  const page = await mu.open("index.html", { replies: { get_settings: fresh(), permission_status: failing, retry_hotkey: failing } });
  for (let step = 1; step <= 4; step++) {
    await toStep(mu, 1);
    for (let i = 1; i < step; i++) await page.getByRole("button", { name: ["Get started", "Continue", "Continue"][i - 1] }).click();
    await expect(page.getByRole("alert").filter({ hasText: "Murmel needs your permission" })).toBeVisible();
    if (step === 4) break;
    await mu.open("index.html", { replies: { get_settings: fresh(), permission_status: failing, retry_hotkey: failing } });
  }
});
