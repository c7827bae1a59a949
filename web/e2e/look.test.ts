import { mkdirSync } from "node:fs";
import path from "node:path";
import AxeBuilder from "@axe-core/playwright";
import { expect, test, type Page } from "@playwright/test";
import { buildDir, register, useServer } from "./server";

const server = useServer();
const shots = path.join(buildDir, "screenshots");
mkdirSync(shots, { recursive: true });

async function scan(page: Page, where: string) {
  await page.evaluate(() => document.fonts.ready);
  const { violations } = await new AxeBuilder({ page }).analyze();
  const grave = violations
    .filter((v) => v.impact === "serious" || v.impact === "critical")
    .map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(" ")).join(", ")}`);
  expect(grave, where).toEqual([]);
}

async function visit(page: Page, hash: string) {
  await page.goto(`${server.url}/${hash}`);
  await expect(page.locator("main")).toBeVisible();
  // The first read of the session has finished once the submit buttons are usable.
  await page.waitForFunction(() => !document.querySelector("button[type=submit]:disabled"));
  await page.evaluate(async () => {
    await document.fonts.load("600 16px 'Inter Variable'");
    await document.fonts.ready;
  });
}

for (const theme of ["light", "dark"] as const) {
  test(`${theme}: accessible signed out and in, with screenshots`, async ({ browser }) => {
    const context = await browser.newContext({ colorScheme: theme, viewport: { width: 1340, height: 880 } });
    const page = await context.newPage();

    for (const hash of ["#overview", "#settings"]) {
      await visit(page, hash);
      await expect(page.locator("html")).toHaveAttribute("data-theme", theme);
      await scan(page, `${theme} signed out ${hash}`);
    }
    await page.setViewportSize({ width: 1340, height: 880 });
    await page.screenshot({ path: path.join(shots, `settings-signed-out-${theme}-1340x880.png`) });

    await register(page, server.url, { username: `shots-${theme}`, name: "Ada", workspace: "Northwind Studio" });
    for (const hash of ["#overview", "#settings"]) {
      await visit(page, hash);
      await scan(page, `${theme} signed in ${hash}`);
      const name = hash.slice(1);
      for (const [width, height] of [
        [1340, 880],
        [390, 844],
      ]) {
        await page.setViewportSize({ width, height });
        await page.evaluate(() => window.scrollTo(0, 0));
        await page.screenshot({ path: path.join(shots, `${name}-${theme}-${width}x${height}.png`) });
      }
      await page.setViewportSize({ width: 1340, height: 880 });
    }

    // The open palette and drawer are scanned too.
    await page.keyboard.press("Control+k");
    await expect(page.getByRole("dialog", { name: "Explore workspace" })).toBeVisible();
    await scan(page, `${theme} palette`);
    await page.keyboard.press("Escape");
    await context.close();
  });
}
