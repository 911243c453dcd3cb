import { expect, fixture, test } from "./harness";
import { doc, openAt } from "./main-pages";

test.describe("models", () => {
  test("three groups of cards with their buttons, and a download's progress", async ({ mu }) => {
    const models = fixture("models");
    const page = await openAt(mu, "Models", { replies: { list_models: { value: models }, download_model_cmd: { value: null } } });
    await expect(page.getByRole("heading", { level: 2 })).toHaveText(["Speech recognition", "Writing assistant", "Speaker labels"]);
    const buttons = (name: string) => page.getByRole("region", { name }).locator(".actions button");
    await expect(buttons("Whisper Base")).toHaveText([]);
    await expect(buttons("Whisper Small (English)")).toHaveText(["Download (466 MB)"]);
    await expect(buttons("Voice prints")).toHaveText(["Remove"]);
    await expect(page.getByRole("region", { name: "Voice prints" }).locator(".badge")).toHaveText("In use");

    await mu.reply("list_models", { value: models.map((m: any) => (m.id === "whisper-small-en" ? { ...m, downloading: true } : m)) });
    await buttons("Whisper Small (English)").click();
    await expect(buttons("Whisper Small (English)")).toHaveText(["Cancel"]);
    await mu.emit("model-progress", { model_id: "whisper-small-en", bytes_done: 1024 * 1024, bytes_total: 4 * 1024 * 1024 });
    await expect(page.getByRole("progressbar", { name: "Downloading Whisper Small (English)" })).toHaveAttribute("aria-valuenow", "25");
  });
});

test.describe("online", () => {
  test("no key: the confirmation names the saved host, Yes is disabled, processing stays local", async ({ mu }) => {
    const page = await openAt(mu, "Online mode", { replies: { cloud_status: { value: { has_key: false } } } });
    await page.getByRole("textbox", { name: "Service address" }).fill("http://other.example:8080/v1/x");
    await page.getByRole("radio", { name: "Online when available" }).click();
    await expect(page.getByText("Send audio to api.example.test?")).toBeVisible();
    await expect(page.getByText("Save an API key below first.")).toBeVisible();
    await expect(page.getByRole("button", { name: "Yes, send my audio" })).toBeDisabled();
    await expect(page.getByRole("radio", { name: "This computer only" })).toHaveAttribute("aria-checked", "true");
    await page.getByRole("button", { name: "Cancel" }).click();
    await expect(page.getByText("Send audio to", { exact: false })).toHaveCount(0);
    expect(await mu.calls("save_settings")).toEqual([]);
  });

  test("a refused save keeps the draft; Test connection waits for it; Save carries only the three fields", async ({ mu }) => {
    const page = await openAt(mu, "Online mode", {
      replies: { cloud_status: { value: { has_key: true } }, save_settings: { sequence: [{ echo: "settings" }, { error: "The address must start with https://" }, { echo: "settings" }] } },
    });
    const address = page.getByRole("textbox", { name: "Service address" });
    const save = page.getByRole("button", { name: "Save", exact: true });
    await expect(save).toBeDisabled();
    await page.getByRole("button", { name: "Groq" }).click();
    await expect(page.getByRole("textbox", { name: "Speech model name" })).toHaveValue("whisper-large-v3-turbo");
    await expect(page.getByRole("button", { name: "Test connection" })).toBeDisabled();
    await address.fill("api.groq.com/openai/v1");
    // A switch changed while the draft exists saves the stored object; Save then keeps it.
    await page.getByRole("switch", { name: "Let the service write meeting summaries" }).click();
    await expect(page.getByRole("switch", { name: "Let the service write meeting summaries" })).toBeChecked();
    await save.click();
    await expect(page.getByRole("alert")).toHaveText("The address must start with https://");
    await expect(address).toHaveValue("api.groq.com/openai/v1");
    await expect(page.getByRole("button", { name: "Discard" })).toBeVisible();
    await address.fill("https://api.groq.com/openai/v1");
    await save.click();
    await expect(page.getByRole("status").filter({ hasText: "Saved." })).toBeVisible();
    const sent = (await mu.calls("save_settings")).map((c) => (c.args.settings as any).cloud);
    expect(sent[0]).toEqual({ ...doc().cloud, summaries: true });
    expect(sent[2]).toEqual({
      base_url: "https://api.groq.com/openai/v1", asr_model: "whisper-large-v3-turbo", llm_model: "llama-3.1-8b-instant", send_dictionary_hints: true, summaries: true,
    });
    await expect(page.getByRole("button", { name: "Discard" })).toHaveCount(0);
    await expect(page.getByRole("button", { name: "Test connection" })).toBeEnabled();
  });

  test("save key with Enter, confirm online, remove key turns it off; the key goes nowhere else", async ({ mu }) => {
    const logs: string[] = [];
    mu.page.on("console", (m) => logs.push(m.text()));
    const page = await openAt(mu, "Online mode", {
      replies: {
        cloud_status: { value: { has_key: false } },
        set_cloud_key: { value: { has_key: true } },
        clear_cloud_key: { value: { has_key: false } },
        test_cloud_connection: { error: "The service refused the key (401)" },
      },
    });
    const key = page.getByRole("textbox", { name: "API key" });
    await expect(key).toHaveAttribute("type", "password");
    await expect(page.getByRole("button", { name: "Test connection" })).toBeDisabled();
    await key.fill("sk-secret-123");
    await key.press("Enter");
    await expect(page.getByRole("status").filter({ hasText: "Key saved" })).toHaveText("Key saved in your computer's secure credential store.");
    await expect(key).toHaveValue("");
    await expect(key).toHaveAttribute("placeholder", "Replace the saved key");
    expect((await mu.calls("set_cloud_key"))[0].args).toEqual({ key: "sk-secret-123" });

    await page.getByRole("button", { name: "Test connection" }).click();
    await expect(page.getByRole("alert")).toHaveText("The service refused the key (401)");
    await page.getByRole("radio", { name: "Online when available" }).click();
    await page.getByRole("button", { name: "Yes, send my audio" }).click();
    await expect(page.getByText("Audio is sent to api.example.test while it is reachable, otherwise it stays on this computer.")).toBeVisible();

    await page.getByRole("button", { name: "Remove key" }).click();
    await expect(page.getByRole("status").filter({ hasText: "Key removed" })).toHaveText("Key removed. Online mode is off.");
    expect((await mu.calls("save_settings")).map((c) => (c.args.settings as any).processing)).toEqual(["hybrid", "local"]);
    const stored = await page.evaluate(() => JSON.stringify({ ...localStorage }));
    expect(stored + logs.join("\n")).not.toContain("sk-secret-123");
  });
});

test.describe("privacy and about", () => {
  const receipts = Array.from({ length: 230 }, (_, i) => ({
    id: 230 - i, created_at: 1772719620 - i * 60, destination: "api.example.test", bytes: 48000, details: ["audio", "language"], ok: i !== 0,
  }));

  test("receipts: 200 fetched and counted, 50 listed, (failed); a failed clear shows", async ({ mu }) => {
    const page = await openAt(mu, "Privacy", {
      replies: { list_receipts: { value: receipts.slice(0, 200) }, app_info: { value: { version: "1.4.0", data_dir: "/home/ana/.local/share/murmel" } }, clear_receipts: { error: "receipts are locked" } },
    });
    expect((await mu.calls("list_receipts"))[0].args).toEqual({ limit: 200 });
    await expect(page.getByText("200 request(s) to an online service you connected.", { exact: false })).toBeVisible();
    await expect(page.getByRole("columnheader")).toHaveText(["When", "What was sent", "To", "Size"]);
    await expect(page.locator("tbody tr")).toHaveCount(50);
    await expect(page.locator("tbody tr").first().locator("td").nth(1)).toHaveText("audio, language (failed)");
    await expect(page.locator("tbody tr").nth(1).locator("td").nth(1)).toHaveText("audio, language");
    await expect(page.getByText("/home/ana/.local/share/murmel")).toBeVisible();
    const badges = page.locator(".card.list .row .badge");
    await expect(badges).toHaveText(["On device", "On device", "Models only", "Never saved"]);
    await mu.emit("settings-changed", doc({ processing: "hybrid" }));
    await expect(badges).toHaveText(["Your online service", "On device", "Your service", "Never saved"]);
    await expect(page.getByText("Online when available, else on this computer")).toBeVisible();
    await page.getByRole("button", { name: "Clear receipts" }).click();
    await expect(page.getByRole("alert")).toHaveText("receipts are locked");
    await expect(page.locator("tbody tr")).toHaveCount(50);
  });

  test("erase: the card text, the confirmation, the message, receipts fetched again, the layout stays", async ({ mu }) => {
    const page = await openAt(mu, "Privacy", {
      replies: { list_receipts: { sequence: [{ value: receipts.slice(0, 3) }, { value: [] }] }, wipe_all_data: { sequence: [{ error: "data folder is busy" }, { value: doc({ theme: "dark" }) }] } },
    });
    await expect(page.getByText("Removes your settings, dictionary, snippets, history, notes, meetings, privacy receipts and the saved API key. Downloaded speech models stay.")).toBeVisible();
    await page.getByRole("button", { name: "Erase my data" }).click();
    await expect(page.getByRole("button", { name: "Keep my data" })).toBeFocused();
    await page.getByRole("button", { name: "Yes, erase everything" }).click();
    await expect(page.getByRole("alert")).toHaveText("data folder is busy");
    // A failure may come after the receipts went: the list is read again.
    await expect(page.locator("tbody tr")).toHaveCount(0);
    await expect(page.getByRole("button", { name: "Erase my data" })).toBeFocused();
    await page.getByRole("button", { name: "Erase my data" }).click();
    await page.getByRole("button", { name: "Yes, erase everything" }).click();
    await expect(page.getByRole("status").filter({ hasText: "were erased" })).toHaveText(
      "Your settings, words, snippets, history, notes, meetings, receipts and API key were erased.",
    );
    await expect(page.getByText("Nothing has left this computer.", { exact: false })).toBeVisible();
    await expect(page.getByRole("navigation", { name: "Settings" })).toBeVisible();
    expect(await page.evaluate(() => document.documentElement.dataset.theme)).toBe("dark");
  });

  test("about: the version line and the web pages", async ({ mu }) => {
    const page = await openAt(mu, "About", { replies: { app_info: { hold: true } } });
    await expect(page.getByText("Version …")).toBeVisible();
    await mu.release("app_info", { value: { version: "1.4.0", data_dir: "/d" } });
    await expect(page.getByText("Version 1.4.0")).toBeVisible();
    for (const name of ["Website", "Privacy policy", "Terms of service"]) await page.getByRole("main").getByRole("button", { name }).click();
    await page.getByRole("main").getByRole("button", { name: "Send feedback" }).click();
    expect((await mu.calls("open_web")).map((c) => c.args.page)).toEqual(["home", "privacy", "terms", "feedback"]);
  });
});
