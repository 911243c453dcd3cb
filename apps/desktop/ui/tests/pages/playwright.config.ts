import { defineConfig } from "@playwright/test";

// Debian's Chromium, headless; Playwright adds --no-sandbox itself (needed as root).
export default defineConfig({
  testDir: ".",
  testMatch: "*.spec.ts",
  outputDir: process.env.MU_UI_TEST_OUT ?? "../../test-output/results",
  fullyParallel: true,
  // A test.only left in would quietly drop every other page test.
  forbidOnly: true,
  workers: Number(process.env.MU_UI_WORKERS ?? 3),
  retries: 0,
  timeout: 30_000,
  expect: { timeout: 5_000 },
  reporter: [["list"]],
  use: {
    browserName: "chromium",
    headless: true,
    viewport: { width: 1120, height: 780 },
    locale: "en-GB",
    timezoneId: "UTC",
    launchOptions: {
      executablePath: process.env.MU_CHROMIUM ?? "/usr/bin/chromium",
      args: [
        "--headless",
        "--disable-gpu",
        "--disable-quic",
        "--no-first-run",
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
      ],
    },
  },
});
