// The catalogue is written for every desktop the program runs on; some of its
// notes say things that are not true of this one. The one rule that decides
// which of them hold here.

import type { ModelListing } from "../types";

// This desktop: Linux, with the engines built for the processor only (no
// graphics-chip back end is compiled in).
export const THIS_DESKTOP = { platform: "Linux", graphicsChip: false };

type Desktop = typeof THIS_DESKTOP;

const RECOMMENDED = /\s*\(recommended for ([^)]*)\)/g;
const NOTES: { text: string; holds: (d: Desktop) => boolean }[] = [{ text: "Uses the graphics chip.", holds: (d) => d.graphicsChip }];

// The listing as this desktop shows it: a recommendation for another platform
// and a note that does not hold here are left out; everything else is as sent.
export function shownHere(model: ModelListing, desktop: Desktop = THIS_DESKTOP): ModelListing {
  if (typeof model !== "object" || model === null) return model;
  const out = { ...model };
  if (typeof model.name === "string") {
    out.name = model.name.replace(RECOMMENDED, (whole, platform: string) => (platform.trim() === desktop.platform ? whole : ""));
  }
  if (typeof model.note === "string") {
    const note = NOTES.find((n) => n.text === model.note.trim());
    if (note && !note.holds(desktop)) out.note = "";
  }
  return out;
}
