import assert from "node:assert/strict";
import { test } from "node:test";
import { defaultMeetingTitle, formatDate, formatDuration, formatSize } from "../../src/format";

// ICU may put a narrow no-break space before AM/PM; the pages show what it gives.
const plain = (s: string) => s.replace(/[\u202f\u00a0]/g, " ");

test("formatSize", () => {
  const cases: [unknown, string][] = [
    [0, "1 KB"],
    [1, "1 KB"],
    [1536, "2 KB"],
    [1535, "1 KB"],
    [1_048_575, "1024 KB"],
    [1_048_576, "1.0 MB"],
    [1_572_864, "1.5 MB"],
    [104_857_599, "100.0 MB"],
    [104_857_600, "100 MB"],
    [1_610_612_736, "1536 MB"],
    [undefined, ""],
    [Number.NaN, ""],
    ["12", ""],
  ];
  for (const [bytes, text] of cases) assert.equal(formatSize(bytes), text, String(bytes));
});

test("formatDuration", () => {
  const cases: [unknown, string][] = [
    [0, "0:00"],
    [999, "0:00"],
    [61_000, "1:01"],
    [599_999, "9:59"],
    [3_599_999, "59:59"],
    [3_600_000, "1:00:00"],
    [3_723_000, "1:02:03"],
    [36_000_000, "10:00:00"],
    [-5, "0:00"],
    [null, ""],
    [undefined, ""],
  ];
  for (const [ms, text] of cases) assert.equal(formatDuration(ms), text, String(ms));
});

test("formatDate in two locales at UTC", () => {
  const at = Date.UTC(2026, 2, 5, 14, 7) / 1000;
  const cases: [string, string][] = [
    ["en-GB", "5 Mar 2026, 14:07"],
    ["en-US", "Mar 5, 2026, 2:07 PM"],
  ];
  for (const [locale, text] of cases) assert.equal(plain(formatDate(at, { locale, timeZone: "UTC" })), text, locale);
  assert.equal(formatDate(undefined), "");
});

test("defaultMeetingTitle in two locales at UTC", () => {
  const at = new Date(Date.UTC(2026, 2, 5, 14, 7));
  const cases: [string, string][] = [
    ["en-GB", "Meeting, 5 Mar, 14:07"],
    ["en-US", "Meeting, Mar 5, 02:07 PM"],
  ];
  for (const [locale, text] of cases) assert.equal(plain(defaultMeetingTitle(at, { locale, timeZone: "UTC" })), text, locale);
});
