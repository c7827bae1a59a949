import { defineConfig } from "@playwright/test";

// Debian's chromium, never a downloaded browser.
const executablePath = process.env.CHROMIUM ?? "/usr/bin/chromium";

export default defineConfig({
  testDir: "e2e",
  testMatch: /.*\.test\.ts$/,
  outputDir: "test-results",
  fullyParallel: false,
  workers: process.env.CI ? 2 : 4,
  forbidOnly: !!process.env.CI,
  reporter: [["list"]],
  timeout: 60_000,
  use: {
    browserName: "chromium",
    launchOptions: { executablePath },
    viewport: { width: 1340, height: 880 },
    locale: "en-US",
    colorScheme: "light",
    trace: "off",
  },
});
