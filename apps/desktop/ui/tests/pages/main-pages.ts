// Opens the main window on one sidebar page, for the page tests.

import type { Page } from "@playwright/test";
import { expect, fixture, type Mu, type OpenOptions } from "./harness";

export const doc = (extra: Record<string, unknown> = {}) => ({ ...fixture("settings"), ...extra });

export async function openAt(mu: Mu, label: string, opts: OpenOptions = {}): Promise<Page> {
  const page = await mu.open("index.html", opts);
  // With a paused clock the window's start-up effects wait for a frame.
  if (opts.pauseAt !== undefined) await page.clock.runFor(100);
  await page.getByRole("navigation", { name: "Settings" }).getByRole("button", { name: label }).click();
  await expect(page.getByRole("heading", { level: 1 })).toHaveText(label);
  return page;
}

export async function go(page: Page, label: string): Promise<void> {
  await page.getByRole("navigation", { name: "Settings" }).getByRole("button", { name: label }).click();
  await expect(page.getByRole("heading", { level: 1 })).toHaveText(label);
}

export async function clipboard(page: Page): Promise<string> {
  return page.evaluate(() => navigator.clipboard.readText());
}

// A screen reader's outline of the view: one main landmark, the h1 title
// first, and no heading more than one level below the heading before it. Soft,
// so that a walk through several views names every one that is wrong.
export async function expectOutline(page: Page, view: string): Promise<void> {
  await expect.soft(page.getByRole("main"), view).toHaveCount(1);
  const headings = await page.getByRole("heading").evaluateAll((els) =>
    els.map((el) => ({ level: Number(el.getAttribute("aria-level") ?? el.tagName.slice(1)), text: el.textContent?.trim() ?? "" })),
  );
  expect.soft(headings[0]?.level, `${view}: the first heading`).toBe(1);
  const skips = headings.filter((h, i) => i > 0 && h.level > headings[i - 1].level + 1).map((h) => `h${h.level} ${h.text}`);
  expect.soft(skips, `${view}: headings below a skipped level`).toEqual([]);
}
