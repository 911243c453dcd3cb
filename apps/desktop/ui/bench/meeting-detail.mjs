// Measures how long the meeting detail takes to redraw after a new phrase, from
// the fake native reply to the frame after it, for 100, 1,000 and 5,000
// segments; the floor is the same segments put into the page once with plain
// DOM calls. Not a test: run it by hand after building the pages.
//
//   node bench/meeting-detail.mjs [--dist ../../../build/default/ui/dist] [--runs 15]

import { chromium } from "@playwright/test";
import { createReadStream, existsSync, statSync } from "node:fs";
import { createServer } from "node:http";
import { dirname, extname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const arg = (name, fallback) => {
  const i = process.argv.indexOf(name);
  return i > 0 ? process.argv[i + 1] : fallback;
};
const dist = resolve(arg("--dist", join(here, "..", "..", "..", "..", "build", "default", "ui", "dist")));
const runs = Number(arg("--runs", "15"));
const sizes = [100, 1000, 5000];

if (!existsSync(join(dist, "index.html"))) {
  console.error(`no page build in ${dist}: build the target mu_ui first`);
  process.exit(1);
}

const types = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".svg": "image/svg+xml", ".woff2": "font/woff2" };
const server = createServer((req, res) => {
  const path = new URL(req.url ?? "/", "http://x").pathname;
  const file = [join(dist, path), join(dist, "index.html")].find((f) => f.startsWith(dist) && existsSync(f) && statSync(f).isFile());
  res.setHeader("Content-Type", types[extname(file)] ?? "application/octet-stream");
  createReadStream(file).pipe(res);
});
await new Promise((ok) => server.listen(0, "127.0.0.1", ok));
const origin = `http://127.0.0.1:${server.address().port}`;

// The fake bridge: get_meeting answers with window.__detail and notes the time
// of the answer, so the page can tell when the frame after it was drawn.
function bridge() {
  const settings = {
    hotkey: "Ctrl+Win", hotkey_mode: "hold", input_device: null, meeting_device: null, meeting_computer_audio: false, meeting_detect: false,
    meeting_auto_start: false, language: null, model_id: "m", writing_model_id: "w",
    cleanup: { remove_fillers: true, auto_capitalize: true, spoken_punctuation: true, trailing_space: false }, history_enabled: true,
    model_idle_unload_secs: 300, min_recording_ms: 300, max_recording_secs: 600, theme: "light", start_with_windows: false, show_overlay: true,
    onboarding_done: true, live_transcribe: true, boost_quiet_speech: false, processing: "local",
    cloud: { base_url: "", asr_model: "", llm_model: "", send_dictionary_hints: false, summaries: false }, shortcuts: { meeting: "", note: "", snippet: "" },
  };
  const replies = {
    get_settings: () => settings,
    list_models: () => [],
    list_input_devices: () => [],
    permission_status: () => ({ hotkey_ready: true, hotkey_error: null }),
    list_meetings: () => [{ id: 1, title: "Bench", started_at: 1772719620, status: "recording", duration_ms: 0 }],
    get_meeting: () => {
      window.__answeredAt = performance.now();
      return window.__detail ?? { meeting: { id: 1, title: "Bench", status: "recording", duration_ms: 0, summary: null, action_items: null }, segments: [] };
    },
  };
  window.webkit = {
    messageHandlers: {
      mu: { postMessage: (m) => Promise.resolve(replies[m.cmd] ? replies[m.cmd]() : null) },
      muWindow: { postMessage: () => {} },
    },
  };
}

const browser = await chromium.launch({ executablePath: process.env.MU_CHROMIUM ?? "/usr/bin/chromium", args: ["--headless", "--disable-gpu"] });
const page = await browser.newPage({ viewport: { width: 1120, height: 780 } });
await page.addInitScript(bridge);
await page.goto(`${origin}/index.html`);
await page.getByRole("button", { name: "Meetings" }).click();
const emit = (event, payload) =>
  page.evaluate(([e, p]) => window.dispatchEvent(new CustomEvent("mu-event", { detail: { event: e, payload: p } })), [event, payload]);
await emit("core-event", { type: "state", state: "meeting" });
await page.getByRole("button", { name: /Bench/ }).click();
await page.getByRole("textbox", { name: "Meeting title" }).waitFor();

await page.evaluate(() => {
  const phrase = (i) => ({ start_ms: i * 2300, speaker: i % 3 === 0 ? "You" : `Speaker ${1 + (i % 2)}`, text: `Phrase number ${i}, said in the meeting.` });
  window.__make = (n) => ({
    meeting: { id: 1, title: "Bench", status: "recording", duration_ms: 0, summary: null, action_items: null },
    segments: Array.from({ length: n }, (_, i) => phrase(i)),
  });
  // Resolves after the next frame has been drawn: a task posted from inside
  // requestAnimationFrame runs once that frame's style, layout and paint are done.
  window.__afterFrame = () =>
    new Promise((ok) =>
      requestAnimationFrame(() => {
        const channel = new MessageChannel();
        channel.port1.onmessage = () => ok(performance.now());
        channel.port2.postMessage(null);
      }),
    );
});

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const results = [];
for (const n of sizes) {
  // Bring the detail to n - 1 segments first, as during a long meeting.
  await page.evaluate((k) => (window.__detail = window.__make(k)), n - 1);
  await emit("core-event", { type: "meeting_progress", meeting_id: 1, segments: n - 1, elapsed_ms: 0 });
  await page.locator(".transcript li").nth(n - 2).waitFor({ state: "attached" });

  const redraw = [];
  for (let r = 0; r < runs; r++) {
    const count = r % 2 === 0 ? n : n - 1;
    const ms = await page.evaluate(async (k) => {
      window.__detail = window.__make(k);
      const done = new Promise((ok) => {
        const list = document.querySelector(".transcript");
        const watch = new MutationObserver(() => {
          if (list.children.length === k) {
            watch.disconnect();
            ok(window.__afterFrame());
          }
        });
        watch.observe(list, { childList: true });
      });
      window.dispatchEvent(new CustomEvent("mu-event", { detail: { event: "core-event", payload: { type: "meeting_progress", meeting_id: 1, segments: k, elapsed_ms: k } } }));
      const end = await done;
      return end - window.__answeredAt;
    }, count);
    redraw.push(ms);
  }

  const floor = [];
  for (let r = 0; r < runs; r++) {
    const ms = await page.evaluate((k) => {
      const fmt = (ms) => `${Math.floor(ms / 60000)}:${String(Math.floor(ms / 1000) % 60).padStart(2, "0")}`;
      const rows = window.__make(k).segments.map((s) => [fmt(s.start_ms), s.speaker, s.text]);
      const part = (tag, className, text) => {
        const node = document.createElement(tag);
        node.className = className;
        node.textContent = text;
        return node;
      };
      const card = document.querySelector(".meeting-detail");
      const start = performance.now();
      const list = document.createElement("ol");
      list.className = "transcript";
      for (const [at, speaker, said] of rows) {
        const item = document.createElement("li");
        const chip = part("button", "chip", speaker);
        chip.type = "button";
        item.append(part("span", "at", at), chip, part("span", "said", said));
        list.appendChild(item);
      }
      card.appendChild(list);
      return window.__afterFrame().then((end) => {
        list.remove();
        return end - start;
      });
    }, n);
    floor.push(ms);
  }
  results.push({ segments: n, redraw_ms: median(redraw), floor_ms: median(floor) });
}

for (const r of results) {
  const ratio = r.redraw_ms / r.floor_ms;
  console.log(
    `${String(r.segments).padStart(5)} segments: redraw ${r.redraw_ms.toFixed(1)} ms, static floor ${r.floor_ms.toFixed(1)} ms, ratio ${ratio.toFixed(2)}`,
  );
}
const last = results.at(-1);
console.log(`goal (within 2x the floor and under 50 ms at 5,000): ${last.redraw_ms <= 2 * last.floor_ms && last.redraw_ms < 50 ? "met" : "not met"}`);
await browser.close();
server.close();
