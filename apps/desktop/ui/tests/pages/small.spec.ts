import { expect, test, type Mu } from "./harness";

const state = (s: string) => ({ type: "state", state: s });
const done = (kind: string, detail?: string) => ({ type: "done", chars: 5, outcome: detail === undefined ? { kind } : { kind, detail }, latency_ms: 800 });

async function pill(mu: Mu) {
  return mu.page.locator(".pill");
}

test("the small windows draw the dark palette in both schemes", async ({ mu }) => {
  for (const scheme of ["light", "dark"] as const) {
    await mu.open("overlay.html", { colorScheme: scheme });
    await mu.emit("core-event", state("recording"));
    await mu.emit("core-event", { type: "level", level: 0.7 });
    await expect(mu.page.locator(".pill")).toHaveCSS("background-color", "rgb(26, 26, 26)");
    await mu.shot(`overlay-${scheme}`);
    await mu.open("recorder.html", { colorScheme: scheme });
    await expect(mu.page.locator(".badge-rec")).toHaveCSS("background-color", "rgb(26, 26, 26)");
    await mu.shot(`recorder-${scheme}`);
    await mu.open("prompt.html", { colorScheme: scheme, query: "?app=Team%20Talk" });
    await expect(mu.page.locator(".pill")).toHaveCSS("background-color", "rgb(26, 26, 26)");
    await mu.shot(`prompt-${scheme}`);
  }
});

test.describe("overlay", () => {
  test("phrases by dictation, the working dots, the tick, and nothing during a meeting", async ({ mu }) => {
    await mu.open("overlay.html");
    const p = await pill(mu);
    await expect(p).toHaveCount(0);
    const seen: string[] = [];
    const dictation = async (outcome: Record<string, unknown>, shots = false) => {
      await mu.emit("core-event", state("recording"));
      await expect(p).toHaveClass(/listening/);
      await expect(p.locator(".meter .bar")).toHaveCount(7);
      seen.push(await p.locator(".pill-text").innerText());
      if (shots) await mu.shot("overlay-listening");
      await mu.emit("core-event", state("transcribing"));
      await expect(p).toHaveClass(/working/);
      await expect(p.locator(".dots span")).toHaveCount(3);
      seen.push(await p.locator(".pill-text").innerText());
      if (shots) await mu.shot("overlay-working");
      await mu.emit("core-event", outcome);
      await mu.emit("core-event", state("idle"));
      await expect(p).not.toHaveClass(/working/);
      seen.push(await p.locator(".pill-text").innerText());
      if (shots) await mu.shot("overlay-done");
    };
    await dictation(done("pasted"), true);
    await expect(p.locator(".tick")).toHaveCount(1);
    await dictation(done("typed"));
    await dictation(done("clipboard_only"));
    await expect(p).toHaveClass(/copied/);
    await expect(p.locator(".tick")).toHaveCount(0);
    await dictation(done("pasted"));
    await dictation(done("pasted"));
    expect(seen).toEqual([
      "Listening", "Writing it out", "Done",
      "I'm all ears", "Tidying up", "All yours",
      "Go ahead", "Polishing", "Copied. Paste it anywhere",
      "Speak softly", "One moment", "Written",
      "Listening", "Writing it out", "Done",
    ]);
    await expect(p).toHaveAttribute("role", "status");

    await mu.emit("core-event", state("meeting"));
    await expect(p).toHaveCount(0);
    await mu.emit("core-event", { type: "meeting_progress", meeting_id: 1, segments: 2, elapsed_ms: 10 });
    await mu.emit("core-event", { type: "meeting_ended", meeting_id: 1, segments: 2, duration_ms: 10 });
    await mu.emit("core-event", { type: "level", level: 0.9 });
    await expect(p).toHaveCount(0);
  });

  test("moves at 15 frames a second with the style sheet's motion, and one-off motions end drawn", async ({ mu }) => {
    // On the page's clock the frames and the pace's timer come at their times
    // however fast the machine is.
    const page = await mu.open("overlay.html", { reducedMotion: false, pauseAt: "2026-03-05T14:07:00Z" });
    await mu.emit("core-event", state("transcribing"));
    const dot = page.locator(".dots span").first();
    await expect(dot).toBeVisible();
    // The first dot's height at every frame the browser draws for a second.
    await dot.evaluate((el) => {
      (window as any).heights = new Promise<number[]>((resolve) => {
        const seen: number[] = [];
        const start = performance.now();
        const look = () => {
          seen.push(new DOMMatrix(getComputedStyle(el).transform).m42);
          if (performance.now() - start < 1000) requestAnimationFrame(look);
          else resolve(seen);
        };
        requestAnimationFrame(look);
      });
    });
    await page.clock.runFor(1100);
    const heights: number[] = await page.evaluate(() => (window as any).heights);
    const changes = heights.filter((h, i) => i > 0 && h !== heights[i - 1]).length;
    expect(heights.length).toBeGreaterThan(40);
    expect(changes).toBeGreaterThanOrEqual(14);
    expect(changes).toBeLessThanOrEqual(16);
    expect(Math.min(...heights)).toBeLessThan(-3); // it rises 4 px at 30 % of its second
    expect(await page.evaluate(() => document.getAnimations().filter((a) => a.playState === "running").length)).toBe(0);

    await mu.emit("core-event", done("pasted"));
    await mu.emit("core-event", state("idle"));
    await page.clock.runFor(2000);
    await expect(page.locator(".tick path")).toHaveCSS("stroke-dashoffset", "0px");
    expect(await page.evaluate(() => document.getAnimations().filter((a) => a.playState !== "finished").length)).toBe(0);
  });

  test("level bars follow the level, held between 0 and 1", async ({ mu }) => {
    // On the page's clock a level is drawn when the test moves the clock on
    // past the next frame, however slow the machine.
    const page = await mu.open("overlay.html", { pauseAt: "2026-03-05T14:07:00Z" });
    const nextFrame = () => page.clock.runFor(200);
    const p = await pill(mu);
    await mu.emit("core-event", state("recording"));
    const heights = () => p.locator(".meter .bar").evaluateAll((bars) => bars.map((b) => (b as HTMLElement).style.height));
    const cases: [unknown, string[]][] = [
      [0, ["5px", "5px", "5px", "5px", "5px", "5px", "5px"]],
      [1, ["13px", "19px", "23px", "19px", "15px", "20px", "12px"]],
      [4, ["13px", "19px", "23px", "19px", "15px", "20px", "12px"]],
      [0.5, ["9px", "12px", "14px", "12px", "10px", "13px", "9px"]],
      [null, ["5px", "5px", "5px", "5px", "5px", "5px", "5px"]],
      [-1, ["5px", "5px", "5px", "5px", "5px", "5px", "5px"]],
    ];
    for (const [level, expected] of cases) {
      await mu.emit("core-event", { type: "level", level });
      await nextFrame();
      expect(await heights(), String(level)).toEqual(expected);
    }
    // Levels are drawn with the next frame; a new recording in between starts silent.
    await page.evaluate(() => {
      const send = (payload: unknown) =>
        window.dispatchEvent(new CustomEvent("mu-event", { detail: { event: "core-event", payload } }));
      send({ type: "level", level: 1 });
      send({ type: "state", state: "recording" });
    });
    await nextFrame();
    expect(await heights()).toEqual(["5px", "5px", "5px", "5px", "5px", "5px", "5px"]);
  });

  test("outcome messages: upper case first, cut at 48 characters, shown as text", async ({ mu }) => {
    await mu.open("overlay.html");
    const p = await pill(mu);
    const long = "x".repeat(60);
    const cases: [unknown, string][] = [
      [{ type: "error", message: "microphone problem: device gone" }, "Microphone problem: device gone"],
      [{ type: "error", message: long }, `X${"x".repeat(46)}…`],
      [done("blocked", "<b>password</b> field"), "<b>password</b> field"],
      [{ type: "no_speech" }, "Didn't catch that"],
      [{ type: "error" }, ""],
    ];
    for (const [event, text] of cases) {
      await mu.emit("core-event", event);
      await expect(p.locator(".pill-text")).toHaveText(text);
      await expect(p).toHaveClass(/oops/);
      await expect(p.locator("b")).toHaveCount(0);
    }
    await mu.emit("core-event", { type: "error", message: "could not insert text: the window is elevated" });
    await mu.shot("overlay-oops");
  });
});

test.describe("recorder badge", () => {
  test("folds after 4 s even with the pointer on it, opens on hover, shows the time", async ({ mu }) => {
    const page = await mu.open("recorder.html", { pauseAt: "2026-03-05T14:07:00Z" });
    const badge = page.locator(".badge-rec");
    await expect(badge).toHaveClass(/open/);
    await expect(badge).toContainText("Recording 0:00");
    await badge.hover();
    await page.clock.runFor(100);
    await mu.emit("core-event", { type: "meeting_progress", meeting_id: 3, segments: 1, elapsed_ms: 61_500 });
    await expect(badge).toContainText("Recording 1:01");
    await page.clock.runFor(4000);
    await expect(badge).not.toHaveClass(/open/);
    await expect(page.getByRole("button", { name: "Stop" })).toHaveCount(0);
    await mu.shot("recorder-folded");
    await page.mouse.move(0, 0);
    await badge.hover();
    await expect(badge).toHaveClass(/open/);
    const resizes = (await mu.calls("recorder_resize")).map((c) => c.args.expanded);
    expect(resizes[0]).toBe(true);
    expect(resizes).toContain(false);
    expect(resizes.at(-1)).toBe(true);
    await badge.locator(".badge-face").hover();
    await page.mouse.down();
    await page.mouse.up();
    expect(await mu.windowOps()).toContain("startDrag");
  });

  test("folds 400 ms after the pointer leaves, unless it comes back first", async ({ mu }) => {
    const page = await mu.open("recorder.html", { pauseAt: "2026-03-05T14:07:00Z" });
    const badge = page.locator(".badge-rec");
    const resizes = async () => (await mu.calls("recorder_resize")).map((c) => c.args.expanded);
    await badge.hover();
    // Out and back within the grace: the window moving under a resting pointer.
    await page.mouse.move(0, 0);
    await page.clock.runFor(300);
    await badge.hover();
    await page.clock.runFor(1000);
    await expect(badge).toHaveClass(/open/);
    expect(await resizes()).toEqual([true, true]);
    await page.mouse.move(0, 0);
    await page.clock.runFor(399);
    await expect(badge).toHaveClass(/open/);
    await page.clock.runFor(1);
    await expect(badge).not.toHaveClass(/open/);
    expect(await resizes()).toEqual([true, true, false]);
  });

  test("Stop saves; a failed stop re-enables it", async ({ mu }) => {
    const page = await mu.open("recorder.html", { replies: { meeting_stop: { hold: true }, recorder_resize: { error: "refused" } } });
    const stop = page.getByRole("button", { name: "Stop" });
    await stop.click();
    await expect(page.getByRole("button", { name: "Saving…" })).toBeDisabled();
    await mu.release("meeting_stop", { error: "storage problem: locked" });
    await expect(stop).toBeEnabled();
    expect(await mu.calls("meeting_stop")).toHaveLength(1);
    expect(await mu.windowOps()).toEqual([]);
  });
});

test.describe("prompt bubble", () => {
  const names: [string, string][] = [
    ["", "A meeting call detected"],
    ["?app=", "A meeting call detected"],
    ["?app=%20%20", "A meeting call detected"],
    ["?app=Team%20Talk", "Team Talk call detected"],
    ["?app=100%", "100% call detected"],
    ["?app=C++%20Room", "C++ Room call detected"],
    ["?app=Q&A%20Hour", "Q&A Hour call detected"],
    ["?app=<img%20src=x%20onerror=alert(1)>", "<img src=x onerror=alert(1)> call detected"],
  ];
  for (const [query, text] of names) {
    test(`name from "${query}"`, async ({ mu }) => {
      const page = await mu.open("prompt.html", { query });
      const bubble = page.getByRole("alertdialog", { name: "Meeting detected" });
      await expect(bubble.locator(".prompt-text")).toHaveText(text);
      await expect(bubble.locator("img")).toHaveCount(1);
    });
  }

  test("Record meeting sends the name; a failure shows its text and allows another try; Not now dismisses", async ({ mu }) => {
    const page = await mu.open("prompt.html", { query: "?app=Team%20Talk", replies: { meeting_prompt_start: { hold: true } } });
    await page.getByRole("button", { name: "Record meeting" }).click();
    await expect(page.getByRole("button", { name: "Starting…" })).toBeDisabled();
    await mu.release("meeting_prompt_start", { error: "dictation engine is not running" });
    await expect(page.locator(".prompt-text")).toHaveText("dictation engine is not running");
    await expect(page.getByRole("button", { name: "Record meeting" })).toBeEnabled();
    await page.getByRole("button", { name: "Not now" }).click();
    expect(await mu.calls()).toEqual([
      { cmd: "meeting_prompt_start", args: { app: "Team Talk" } },
      { cmd: "meeting_prompt_dismiss", args: {} },
    ]);
  });
});

test("reduced motion makes every animation 1 ms and run once", async ({ mu }) => {
  for (const reduced of [true, false]) {
    await mu.open("overlay.html", { reducedMotion: reduced });
    await mu.emit("core-event", state("transcribing"));
    const dot = mu.page.locator(".dots span").first();
    const timing = await dot.evaluate((el) => {
      const s = getComputedStyle(el);
      return [s.animationDuration, s.animationIterationCount];
    });
    expect(timing).toEqual(reduced ? ["0.001s", "1"] : ["1s", "infinite"]);
    const bar = mu.page.locator(".rabbit .ear-l");
    expect(await bar.evaluate((el) => getComputedStyle(el).animationDuration)).toBe(reduced ? "0.001s" : "1.8s");
  }
});
