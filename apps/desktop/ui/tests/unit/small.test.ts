import assert from "node:assert/strict";
import { test } from "node:test";
import { barHeight, initialOverlay, messageForm, overlayReduce, overlayView, promptAppName } from "../../src/small";

test("messageForm upper-cases the first character and cuts at 48 characters", () => {
  const sixty = "a".repeat(60);
  const cases: [unknown, string][] = [
    ["microphone problem: gone", "Microphone problem: gone"],
    ["", ""],
    [undefined, ""],
    [sixty, `A${"a".repeat(46)}…`],
    ["b".repeat(48), `B${"b".repeat(47)}`],
    ["é".repeat(49), `É${"é".repeat(46)}…`],
    // Characters outside the basic plane count once and are never split.
    ["😀".repeat(50), `${"😀".repeat(47)}…`],
  ];
  for (const [input, output] of cases) {
    assert.equal(messageForm(input), output, String(input).slice(0, 10));
    assert.ok(Array.from(messageForm(input)).length <= 48);
  }
});

test("level bars", () => {
  assert.equal(barHeight(1, 1), 23);
  assert.equal(barHeight(1, 0.45), 13);
  assert.equal(barHeight(0, 1), 5);
});

test("overlay phrases follow the dictation count, each list wrapping on its own", () => {
  let s = initialOverlay;
  const seen: string[] = [];
  const dictation = (outcome: string) => {
    s = overlayReduce(s, { type: "state", state: "recording" });
    seen.push(overlayView(s)!.text);
    s = overlayReduce(s, { type: "state", state: "transcribing" });
    seen.push(overlayView(s)!.text);
    s = overlayReduce(s, { type: "done", chars: 1, outcome: { kind: outcome }, latency_ms: 1 });
    s = overlayReduce(s, { type: "state", state: "idle" });
    seen.push(overlayView(s)!.text);
  };
  dictation("pasted");
  dictation("typed");
  dictation("clipboard_only");
  assert.deepEqual(seen, [
    "Listening", "Writing it out", "Done",
    "I'm all ears", "Tidying up", "All yours",
    "Go ahead", "Polishing", "Copied. Paste it anywhere",
  ]);
  dictation("pasted");
  dictation("pasted");
  assert.equal(seen[12], "Listening", "the fifth dictation starts the list again");
});

test("overlay: no speech before any recording, meeting, unknown events", () => {
  let s = overlayReduce(initialOverlay, { type: "no_speech" });
  assert.deepEqual(overlayView(s), { pose: "oops", text: "Didn't catch that", meter: false, dots: false });
  const before = s;
  for (const e of [{ type: "teleport" }, null, { type: "meeting_progress", segments: 3 }, { type: "meeting_ended" }]) s = overlayReduce(s, e);
  assert.equal(s, before);
  s = overlayReduce(s, { type: "state", state: "meeting" });
  assert.equal(overlayView(s), null);
  s = overlayReduce(s, { type: "level", level: 7 });
  assert.equal(s.level, 1);
  s = overlayReduce(s, { type: "level", level: null });
  assert.equal(s.level, 0);
});

test("promptAppName", () => {
  const cases: [string, string][] = [
    ["murmel://app/prompt.html", "A meeting"],
    ["murmel://app/prompt.html?app=", "A meeting"],
    ["murmel://app/prompt.html?app=%20%20", "A meeting"],
    ["murmel://app/prompt.html?app=Team%20Talk", "Team Talk"],
    ["murmel://app/prompt.html?app=100%", "100%"],
    ["murmel://app/prompt.html?app=100%25%20sure", "100% sure"],
    ["murmel://app/prompt.html?app=C++%20Call", "C++ Call"],
    ["murmel://app/prompt.html?app=Q&A%20Room", "Q&A Room"],
    ["murmel://app/prompt.html?app=Room%20#4", "Room #4"],
    ["murmel://app/prompt.html?app=<b>x</b>", "<b>x</b>"],
  ];
  for (const [href, name] of cases) assert.equal(promptAppName(href), name, href);
});
