import { expect, test, type Replies } from "./harness";
import { doc, expectOutline, go } from "./main-pages";

const AT = 1772719620;
const replies: Replies = {
  get_settings: { value: doc({ theme: "system" }) },
  list_languages: { value: [{ code: "en", name: "English", native: "English" }, { code: "de", name: "German", native: "Deutsch" }] },
  shortcut_problems: { value: [] },
  get_dictionary: { value: [{ heard: "mur mel", written: "Murmel" }, { heard: "brenn holt", written: "Brennholt" }] },
  get_snippets: { value: [{ trigger: "my email", body: "ana@example.com" }, { trigger: "sign off", body: "Best wishes,\nAna" }] },
  get_history: { value: [{ id: 2, created_at: AT, text: "Let's move the review to Thursday." }, { id: 1, created_at: AT - 600, text: "Shopping: milk,\nbread" }] },
  list_notes: { value: [{ id: 1, title: "Plan", body: "Ship it", updated_at: AT }, { id: 2, title: "", body: "\nIdeas for the trip", updated_at: AT - 3600 }] },
  list_meetings: { value: [{ id: 3, title: "Weekly sync", started_at: AT, status: "done", duration_ms: 1834000 }, { id: 2, title: "", started_at: AT - 86400, status: "done", duration_ms: 600000 }] },
  cloud_status: { value: { has_key: true } },
  list_receipts: { value: [{ id: 1, created_at: AT, destination: "api.example.test", bytes: 48000, details: ["audio"], ok: true }] },
  app_info: { value: { version: "1.4.0", data_dir: "/home/ana/.local/share/murmel" } },
};

const PAGES = ["General", "Dictation", "Meetings", "Notes", "Models", "Online mode", "Dictionary", "Snippets", "History", "Privacy", "About"];

for (const scheme of ["light", "dark"] as const) {
  test(`every page in ${scheme}`, async ({ mu }) => {
    const page = await mu.open("index.html", { replies, colorScheme: scheme, storage: { "mu.textsize": "standard" } });
    await expect(page.getByRole("navigation", { name: "Settings" })).toBeVisible();
    expect(await page.evaluate(() => document.documentElement.dataset.theme)).toBe(scheme);
    for (const label of PAGES) {
      await go(page, label);
      // Lists fill in 200 ms after a page opens.
      await page.waitForTimeout(label === "History" || label === "Notes" ? 300 : 50);
      await mu.shot(`page-${label.toLowerCase().replace(" ", "-")}-${scheme}`);
      await expectOutline(page, label);
    }
  });
}
