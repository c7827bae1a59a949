import { mkdirSync } from "node:fs";
import path from "node:path";
import AxeBuilder from "@axe-core/playwright";
import { expect, test, type Page } from "@playwright/test";
import { buildDir, password, register, signIn, useServer } from "./server";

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

// What a person meets at the rough edges: error texts, the palette's mark, the
// skip link, Settings side by side. Scanned and shot in both themes.
for (const theme of ["light", "dark"] as const) {
  test(`${theme}: errors, the palette's mark and the skip link, with screenshots`, async ({ browser }) => {
    const context = await browser.newContext({ colorScheme: theme, viewport: { width: 1340, height: 880 } });
    const page = await context.newPage();
    const shot = (name: string) => page.screenshot({ path: path.join(shots, `${name}-${theme}.png`) });

    await visit(page, "#settings");
    await page.keyboard.press("Tab");
    await expect(page.getByRole("link", { name: "Skip to main content" })).toBeFocused();
    await shot("skip-link");

    await register(page, server.url, { username: `edges-${theme}`, name: "Ada", workspace: "Northwind Studio" });
    await visit(page, "#settings");
    await page.setViewportSize({ width: 1600, height: 1000 });
    await shot("settings-wide");
    await page.getByRole("checkbox", { name: "Finance" }).check();
    await page.getByRole("button", { name: /^Save shortcuts/ }).click();
    await expect(page.getByRole("alert")).toHaveText("Select one to four pages.");
    await scan(page, `${theme} shortcuts alert`);
    await page.locator("section", { has: page.getByRole("heading", { name: "Quick access" }) }).screenshot({
      path: path.join(shots, `shortcuts-alert-${theme}.png`),
    });
    await page.setViewportSize({ width: 1340, height: 880 });

    await page.keyboard.press("Control+k");
    const input = page.getByRole("combobox", { name: "Find a page" });
    await input.fill("in");
    await input.press("ArrowDown");
    await scan(page, `${theme} palette with a mark`);
    await shot("palette-marked");
    await page.keyboard.press("Escape");

    await page.getByRole("button", { name: "Sign out" }).click();
    await signIn(page, `edges-${theme}`, `${password}!`);
    await expect(page.locator(".notice")).toContainText("Incorrect username or password.");
    await scan(page, `${theme} notice`);
    await shot("notice");
    await context.close();

    // Storage that refuses the theme: the alert in the content column.
    const blocked = await browser.newContext({ colorScheme: theme, viewport: { width: 1340, height: 880 } });
    await blocked.addInitScript(() => {
      Object.defineProperty(Storage.prototype, "setItem", {
        value: () => {
          throw new DOMException("blocked", "SecurityError");
        },
      });
    });
    const other = await blocked.newPage();
    await visit(other, "#overview");
    await expect(other.getByRole("alert")).toBeVisible();
    await scan(other, `${theme} storage alert`);
    await other.screenshot({ path: path.join(shots, `storage-alert-${theme}.png`) });
    await blocked.close();
  });
}
