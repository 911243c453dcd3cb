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

test.describe("theme, text size and sidebar", () => {
  test("theme system follows the colour-scheme preference live; light ignores it", async ({ mu }) => {
    const page = await mu.open("index.html", { replies: { get_settings: settings({ theme: "system" }) }, colorScheme: "dark" });
    const theme = () => page.evaluate(() => document.documentElement.dataset.theme);
    await expect.poll(theme).toBe("dark");
    await mu.shot("main-dark");
    await page.emulateMedia({ colorScheme: "light" });
    await expect.poll(theme).toBe("light");
    await mu.emit("settings-changed", { ...fixture("settings"), theme: "light" });
    await page.emulateMedia({ colorScheme: "dark" });
    await page.waitForTimeout(100);
    expect(await theme()).toBe("light");
    await mu.emit("settings-changed", { ...fixture("settings"), theme: "dark" });
    await expect.poll(theme).toBe("dark");
  });

  for (const [stored, zoom] of [[undefined, "0.9"], ["standard", "1"], ["large", "1.12"], ["huge", "0.9"]] as const) {
    test(`text size ${stored ?? "(none)"} sets --ui-zoom ${zoom}, the title bar keeps its size`, async ({ mu }) => {
      const page = await mu.open("index.html", { storage: stored ? { "mu.textsize": stored } : {} });
      await expect(page.getByRole("navigation", { name: "Settings" })).toBeVisible();
      expect(await page.evaluate(() => document.documentElement.style.getPropertyValue("--ui-zoom"))).toBe(zoom);
      const bar = await page.locator(".titlebar").boundingBox();
      expect(bar?.height).toBe(36);
      const item = await page.getByRole("button", { name: "General" }).boundingBox();
      expect(item?.height).toBeCloseTo(40 * Number(zoom), 0);
    });
  }

  test("a stored closed sidebar starts collapsed, inert and hidden; the button and Ctrl+B toggle it", async ({ mu }) => {
    const page = await mu.open("index.html", { storage: { "mu.sidebar": "closed" } });
    const toggle = page.getByRole("button", { name: "Show the sidebar" });
    await expect(toggle).toHaveAttribute("aria-expanded", "false");
    await expect(toggle).toHaveAttribute("title", "Show the sidebar (Ctrl+B)");
    await expect(page.getByRole("navigation", { name: "Settings" })).toHaveCount(0);
    expect(await page.locator(".sidebar").evaluate((el) => (el as HTMLElement).inert)).toBe(true);
    await mu.shot("main-sidebar-closed-light");

    await toggle.click();
    const hide = page.getByRole("button", { name: "Hide the sidebar" });
    await expect(hide).toHaveAttribute("aria-expanded", "true");
    expect(await page.evaluate(() => localStorage.getItem("mu.sidebar"))).toBe("open");

    for (const [key, expanded] of [["Control+b", "false"], ["Control+B", "true"], ["Meta+b", "false"]] as const) {
      await page.keyboard.press(key);
      await expect(page.locator(".sidebar-toggle")).toHaveAttribute("aria-expanded", expanded);
    }
    for (const key of ["Control+Shift+B", "Control+Alt+b", "b"]) {
      await page.keyboard.press(key);
      await expect(page.locator(".sidebar-toggle")).toHaveAttribute("aria-expanded", "false");
    }
    expect(await page.evaluate(() => localStorage.getItem("mu.sidebar"))).toBe("closed");
  });

  test("storage that throws leaves the defaults and the page working", async ({ mu }) => {
    await mu.page.addInitScript(() => {
      Object.defineProperty(window, "localStorage", {
        get() {
          throw new DOMException("denied", "SecurityError");
        },
      });
    });
    const page = await mu.open("index.html");
    await expect(page.getByRole("button", { name: "Hide the sidebar" })).toBeVisible();
    await page.keyboard.press("Control+b");
    await expect(page.getByRole("button", { name: "Show the sidebar" })).toBeVisible();
  });

  test("window buttons send their window actions; the title bar drags", async ({ mu }) => {
    const page = await mu.open("index.html");
    await page.getByRole("button", { name: "Minimise" }).click();
    await page.getByRole("button", { name: "Maximise" }).click();
    await page.getByRole("button", { name: "Close to tray" }).click();
    const drag = await page.locator(".titlebar-drag").boundingBox();
    await page.mouse.move(drag!.x + 10, drag!.y + 10);
    await page.mouse.down();
    await page.mouse.up();
    expect(await mu.windowOps()).toEqual(["minimize", "toggleMaximize", "close", "startDrag"]);
    await page.getByRole("button", { name: "Send feedback" }).click();
    expect(await mu.calls("open_web")).toEqual([{ cmd: "open_web", args: { page: "feedback" } }]);
  });

  test("open-page switches pages; unknown ids and events change nothing", async ({ mu }) => {
    const page = await mu.open("index.html");
    await expect(page.getByRole("heading", { level: 1 })).toHaveText("General");
    await mu.emit("open-page", { page: "snippets", intent: "new-snippet" });
    await expect(page.getByRole("heading", { level: 1 })).toHaveText("Snippets");
    await mu.emit("open-page", { page: "nowhere", intent: null });
    await mu.emit("open-page", null);
    await mu.emit("mystery-event", { page: "notes" });
    await mu.emit("core-event", { type: "unknown" });
    await page.waitForTimeout(100);
    await expect(page.getByRole("heading", { level: 1 })).toHaveText("Snippets");
  });

  test("Tab reaches the controls in visual order with a visible focus ring", async ({ mu }) => {
    for (const scheme of ["light", "dark"] as const) {
      const page = await mu.open("index.html", { colorScheme: scheme, replies: { get_settings: settings({ theme: scheme }) } });
      await expect(page.getByRole("navigation", { name: "Settings" })).toBeVisible();
      const order: string[] = [];
      for (let i = 0; i < 16; i++) {
        await page.keyboard.press("Tab");
        order.push(await page.evaluate(() => (document.activeElement as HTMLElement)?.getAttribute("aria-label") ?? document.activeElement?.textContent ?? ""));
        const ring = await page.evaluate(() => getComputedStyle(document.activeElement!).outlineStyle);
        expect(ring, order.at(-1)).not.toBe("none");
      }
      expect(order).toEqual([
        "Hide the sidebar", "Minimise", "Maximise", "Close to tray",
        "General", "Dictation", "Meetings", "Notes", "Models", "Online mode", "Dictionary", "Snippets", "History", "Privacy", "About",
        "Send feedback",
      ]);
    }
  });
});

test.describe("permission banner", () => {
  const failing = { value: { hotkey_ready: false, hotkey_error: "hotkey problem: <Ctrl+Win> is taken by another program" } };

  test("polls every 3 s while shown and goes once a retry reports the hotkey ready", async ({ mu }) => {
    const page = await mu.open("index.html", {
      pauseAt: "2026-03-05T14:07:00Z",
      replies: { permission_status: failing, retry_hotkey: { sequence: [failing, { error: "hotkey problem: still taken" }, { value: { hotkey_ready: true, hotkey_error: null } }] } },
    });
    await page.clock.runFor(100);
    const banner = page.getByRole("alert").filter({ hasText: "Murmel needs your permission" });
    await expect(banner).toBeVisible();
    await expect(banner).toContainText("hotkey problem: <Ctrl+Win> is taken by another program");
    await mu.shot("banner-light");
    expect(await mu.calls("retry_hotkey")).toHaveLength(0);
    await page.clock.runFor(3000);
    await expect.poll(async () => (await mu.calls("retry_hotkey")).length).toBe(1);
    await expect(banner).toBeVisible();
    // A failed retry keeps the last status: the banner stays and polling goes on.
    await page.clock.runFor(3000);
    await expect.poll(async () => (await mu.calls("retry_hotkey")).length).toBe(2);
    await expect(banner).toBeVisible();
    await page.clock.runFor(3000);
    await expect(banner).toHaveCount(0);
    await page.clock.runFor(9000);
    expect(await mu.calls("retry_hotkey")).toHaveLength(3);
  });

  test("Check again retries at once; a failed status check shows no banner", async ({ mu }) => {
    const page = await mu.open("index.html", {
      replies: { permission_status: failing, retry_hotkey: { value: { hotkey_ready: true, hotkey_error: null } } },
    });
    await page.getByRole("button", { name: "Check again" }).click();
    await expect(page.getByText("Murmel needs your permission")).toHaveCount(0);

    await mu.open("index.html", { replies: { permission_status: { error: "state not managed" } } });
    await expect(page.getByRole("navigation", { name: "Settings" })).toBeVisible();
    await expect(page.getByText("Murmel needs your permission")).toHaveCount(0);
  });
});

test.describe("bridge", () => {
  test("copyText writes through the Clipboard API, else the copy command, else fails with a text", async ({ mu }) => {
    const page = await mu.open("index.html");
    await page.context().grantPermissions(["clipboard-read", "clipboard-write"]);
    const bridge = await page.locator('link[rel="modulepreload"][href*="/bridge-"]').getAttribute("href");
    const copy = (text: string, mode: "api" | "command" | "none") =>
      page.evaluate(
        async ([url, t, m]) => {
          const { copyText } = await import(url);
          if (m !== "api") Object.defineProperty(navigator, "clipboard", { value: undefined, configurable: true });
          if (m === "none") document.execCommand = () => false;
          try {
            await copyText(t);
            return "ok";
          } catch (e) {
            return String(e);
          }
        },
        [bridge!, text, mode] as const,
      );
    expect(await copy("first <b>copy</b>", "api")).toBe("ok");
    expect(await page.evaluate(() => navigator.clipboard.readText())).toBe("first <b>copy</b>");
    expect(await copy("second", "command")).toBe("ok");
    expect(await copy("third", "none")).toBe("could not copy to the clipboard");
  });
});
