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
