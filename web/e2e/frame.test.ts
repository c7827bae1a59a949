import { expect, test } from "@playwright/test";
import { expectError, register, useServer } from "./server";

const server = useServer();

// However it is opened, typing goes to the palette's input: from the search
// button, from Overview's Explore, and again while it is open with the focus
// on one of its links.
test("the palette focuses its input whenever it opens", async ({ page }) => {
  await register(page, server.url, { username: "finder", name: "Finder", workspace: "Search" });
  const palette = page.getByRole("dialog", { name: "Explore workspace" });
  const input = palette.getByRole("combobox", { name: "Find a page" });
  const openers = [
    page
      .getByRole("navigation")
      .getByRole("button", { name: /search/i })
      .first(),
    page
      .getByRole("main")
      .getByRole("button", { name: /explore/i })
      .first(),
  ];
  for (const opener of openers) {
    await opener.click();
    await expect(palette).toBeVisible();
    await expect(input).toBeFocused();
    await input.press("Escape");
    await expect(palette).toBeHidden();
  }
  await page.keyboard.press("Control+k");
  await palette.getByRole("link", { name: "Files" }).focus();
  await expect(input).not.toBeFocused();
  await page.keyboard.press("Control+k");
  await expect(input).toBeFocused();
  await page.keyboard.type("set");
  await expect(input).toHaveValue("set");
});

test("the palette works from the keyboard", async ({ page }) => {
  await page.goto(`${server.url}/#files`);
  await expect(page).toHaveTitle("Files · TOVIK");
  const palette = page.getByRole("dialog", { name: "Explore workspace" });
  await expect(palette).toBeHidden();

  await page.keyboard.press("Control+k");
  await expect(palette).toBeVisible();
  const input = palette.getByRole("combobox", { name: "Find a page" });
  await expect(input).toBeFocused();
  await expect(palette.getByRole("link")).toHaveCount(11);
  await expect(palette.getByRole("link", { name: "Files" })).toHaveAttribute("aria-current", "page");

  await input.fill(" in ");
  await expect(palette.getByRole("link")).toHaveText(["Unified Inbox", "Business", "Finance", "Settings"]);
  await expect(input).toHaveAttribute("aria-activedescendant", "palette-inbox");
  await expect(palette.locator(".marked")).toHaveText("Unified Inbox");
  await input.press("Enter");
  await expect(palette).toBeHidden();
  await expect(page).toHaveURL(/#inbox$/);
  await expect(page).toHaveTitle("Unified Inbox · TOVIK");
  await expect(page.getByRole("heading", { name: "Unified Inbox", level: 1 })).toBeVisible();

  // Reopening starts with an empty query; no match makes Enter do nothing.
  await page.keyboard.press("Control+K");
  await expect(input).toHaveValue("");
  await input.fill("xyz");
  await expect(palette.getByText("No matching pages")).toBeVisible();
  await input.press("Enter");
  await expect(palette).toBeVisible();
  await input.press("Escape");
  await expect(palette).toBeHidden();
  await expect(page).toHaveURL(/#inbox$/);
});

test("the palette marks the match Enter opens, and the arrows move the mark", async ({ page }) => {
  await page.goto(`${server.url}/#overview`);
  await expect(page).toHaveTitle("Overview · TOVIK");
  await page.keyboard.press("Control+k");
  const palette = page.getByRole("dialog", { name: "Explore workspace" });
  const input = palette.getByRole("combobox", { name: "Find a page" });
  await expect(input).toHaveAttribute("aria-expanded", "true");
  const listId = await input.getAttribute("aria-controls");
  expect(await palette.locator(`#${listId}`).count()).toBe(1);

  // The marked link is the one the input names as its active descendant.
  const marked = async () => {
    const id = await input.getAttribute("aria-activedescendant");
    const link = palette.locator(`[id="${id}"]`);
    await expect(link).toHaveClass(/marked/);
    await expect(palette.locator(".marked")).toHaveCount(1);
    return link.textContent();
  };
  expect(await marked()).toBe("Overview");
  // Marked by more than the hover fill: full ink and a heavier weight.
  const look = await palette.locator(".marked").evaluate((link) => getComputedStyle(link).fontWeight);
  expect(Number(look)).toBeGreaterThan(500);

  for (const [key, name] of [
    ["ArrowDown", "Connected Apps"],
    ["ArrowDown", "Files"],
    ["ArrowUp", "Connected Apps"],
    ["ArrowUp", "Overview"],
    ["ArrowUp", "Settings"], // the mark wraps around
    ["ArrowDown", "Overview"],
  ] as const) {
    await input.press(key);
    expect(await marked(), key).toBe(name);
  }

  // Typing starts again from the first match.
  await input.press("ArrowDown");
  await input.fill("s");
  await expect(palette.getByRole("link")).toHaveText([
    "Connected Apps",
    "Files",
    "Docs & Sheets",
    "Projects",
    "Social Workspace",
    "Business",
    "Settings",
  ]);
  expect(await marked()).toBe("Connected Apps");
  await input.press("ArrowDown");
  await input.press("ArrowDown");
  expect(await marked()).toBe("Docs & Sheets");
  await input.press("Enter");
  await expect(palette).toBeHidden();
  await expect(page).toHaveURL(/#documents$/);

  // With no match nothing is marked and the arrows do nothing.
  await page.keyboard.press("Control+k");
  await input.fill("xyz");
  await input.press("ArrowDown");
  await expect(input).not.toHaveAttribute("aria-activedescendant");
  await input.press("Enter");
  await expect(palette).toBeVisible();
});

test("a skip link leads past the sidebar to the content", async ({ page }) => {
  await page.goto(`${server.url}/#settings`);
  await expect(page.getByRole("heading", { name: "Sign in", level: 2 })).toBeVisible();
  const skip = page.getByRole("link", { name: "Skip to main content" });
  await expect(skip).not.toBeInViewport();
  await page.keyboard.press("Tab");
  await expect(skip).toBeFocused();
  await expect(skip).toBeInViewport();
  await page.keyboard.press("Enter");
  await expect(page.locator("main")).toBeFocused();
  await expect(page).toHaveURL(/#settings$/);
  await page.keyboard.press("Tab");
  await expect(page.getByLabel("Username")).toBeFocused();
});

test("before the page's script runs, its first screen shows in the stored theme", async ({ page }) => {
  await page.addInitScript(() => localStorage.setItem("tovik.theme", "dark"));
  let release = () => {};
  const held = new Promise<void>((resolve) => (release = resolve));
  await page.route(/\/assets\/index-[^/]+\.js$/, async (route) => {
    await held;
    await route.continue();
  });
  await page.goto(`${server.url}/#overview`, { waitUntil: "commit" });
  const shown = () =>
    page.evaluate(() => {
      const root = document.getElementById("root");
      if (!root || !document.querySelector("main .panels")) return null; // not parsed yet
      const visible = (element: Element) => getComputedStyle(element).display !== "none";
      const date = document.querySelector("main .title time");
      return {
        theme: document.documentElement.dataset.theme,
        background: getComputedStyle(document.body).backgroundColor,
        heading: document.querySelector("main h1")?.textContent,
        links: document.querySelectorAll("aside nav a[href]").length > 0,
        switches: [...document.querySelectorAll("header button[aria-label^='Switch to']")]
          .filter(visible)
          .map((button) => button.getAttribute("aria-label")),
        date: date && getComputedStyle(date).visibility,
      };
    });
  await expect.poll(shown).toEqual({
    theme: "dark",
    background: "rgb(20, 20, 20)",
    heading: "Overview",
    links: true,
    switches: ["Switch to light theme"],
    date: "hidden",
  });
  release();
  // Taken over: one switch, and today's date in sight.
  await expect(page.locator("main .title time")).toHaveCSS("visibility", "visible");
  await expect(page.getByRole("button", { name: /^Switch to/ })).toHaveCount(1);
  await expect(page.getByRole("button", { name: "Switch to light theme" })).toBeVisible();
  const today = await page.evaluate(() => new Date().getDate());
  await expect(page.locator("main ol.week li[aria-current='date'] strong")).toHaveText(String(today));
});

test("a fresh window shows no scroll bar", async ({ page }) => {
  await page.goto(`${server.url}/`);
  await expect(page.getByText("Sign in to see workspace activity")).toBeVisible();
  await page.evaluate(() => document.fonts.ready);
  const [height, inner] = await page.evaluate(() => [document.documentElement.scrollHeight, innerHeight]);
  expect(height).toBeLessThanOrEqual(inner);
});

test("aliases and unknown hashes keep the address", async ({ page }) => {
  for (const [hash, title] of [
    ["#customers", "Business · TOVIK"],
    ["#tasks", "Projects · TOVIK"],
    ["#Files", "Overview · TOVIK"],
  ]) {
    await page.goto(`${server.url}/${hash}`);
    await expect(page).toHaveTitle(title);
    expect(new URL(page.url()).hash).toBe(hash);
  }
});

test("the theme survives a reload", async ({ page }) => {
  await page.goto(`${server.url}/#settings`);
  const root = page.locator("html");
  await expect(root).toHaveAttribute("data-theme", "light");
  await page.getByRole("button", { name: "Switch to dark theme" }).click();
  await expect(root).toHaveAttribute("data-theme", "dark");
  await expect(page.getByRole("button", { name: "dark", exact: true })).toHaveAttribute("aria-pressed", "true");
  await page.reload();
  await expect(root).toHaveAttribute("data-theme", "dark");
  await expect(page.getByRole("button", { name: "Switch to light theme" })).toBeVisible();
  await page.getByRole("button", { name: "light", exact: true }).click();
  await expect(root).toHaveAttribute("data-theme", "light");
  expect(await page.evaluate(() => localStorage.getItem("tovik.theme"))).toBe("light");
});

test("the sidebar shows down to 981 px and the menu button from 980 px", async ({ page }) => {
  await page.setViewportSize({ width: 981, height: 800 });
  await page.goto(`${server.url}/#overview`);
  const sidebar = page.locator("aside nav");
  const menu = page.getByRole("button", { name: "Open menu" });
  await expect(sidebar).toBeVisible();
  await expect(menu).toBeHidden();
  await expect(page.getByRole("button", { name: "Toggle sidebar" })).toHaveAttribute("aria-expanded", "true");

  await page.setViewportSize({ width: 980, height: 800 });
  await expect(sidebar).toBeHidden();
  await expect(page.getByRole("button", { name: "Toggle sidebar" })).toBeHidden();
  await expect(menu).toBeVisible();
  await menu.click();
  const drawer = page.getByRole("dialog", { name: "Navigation" });
  await expect(drawer).toBeVisible();

  // Control+K closes the drawer and opens the palette.
  await page.keyboard.press("Control+k");
  await expect(drawer).toBeHidden();
  await expect(page.getByRole("dialog", { name: "Explore workspace" })).toBeVisible();
  await page.keyboard.press("Escape");

  await menu.click();
  await drawer.getByRole("link", { name: "Projects" }).click();
  await expect(drawer).toBeHidden();
  await expect(page).toHaveURL(/#projects$/);
});

test("tiles take two columns at 730 px and four above", async ({ page }) => {
  const columns = () =>
    page.locator(".metrics").evaluate((grid) => getComputedStyle(grid).gridTemplateColumns.split(" ").length);
  await page.setViewportSize({ width: 731, height: 900 });
  await page.goto(`${server.url}/#overview`);
  await expect(page.locator(".metrics a")).toHaveCount(4);
  expect(await columns()).toBe(4);
  await page.setViewportSize({ width: 730, height: 900 });
  await expect.poll(columns).toBe(2);
  const tops = await page.locator(".metrics a").evaluateAll((tiles) => tiles.map((t) => t.getBoundingClientRect().top));
  expect(tops[0]).toBe(tops[1]);
  expect(tops[2]).toBeGreaterThan(tops[1]);
});

test("the sidebar toggle hides and shows the sidebar", async ({ page }) => {
  await page.goto(`${server.url}/#overview`);
  const toggle = page.getByRole("button", { name: "Toggle sidebar" });
  await toggle.click();
  await expect(page.locator("aside")).toHaveCount(0);
  await expect(toggle).toHaveAttribute("aria-expanded", "false");
  expect(await page.locator(".workspace").evaluate((e) => e.getBoundingClientRect().left)).toBe(0);
  await toggle.click();
  await expect(page.locator("aside")).toBeVisible();
});

test("signed out, Overview invites to sign in", async ({ page }) => {
  await page.goto(`${server.url}/`);
  await expect(page.getByRole("heading", { name: "The Connected Workspace" })).toBeVisible();
  await expect(page.getByText("Your tools, files and conversations in one place.")).toBeVisible();
  await expect(page.locator(".quick a")).toHaveText("Settings");
  await expect(page.locator(".metrics a")).toHaveText(["Files", "Docs & Sheets", "Unified Inbox", "Calendar"]);
  await expect(page.getByText("Sign in to see workspace activity")).toBeVisible();
  await expect(page.locator(".crumb")).toHaveText(/^Workspace.*Overview$/);
  await expect(page.locator("aside .identity")).toHaveText(/^TSign inManage workspace$/);
  await expect(page.locator(".week [aria-current=date]")).toHaveCount(1);
  await page.getByRole("link", { name: "Get started" }).click();
  await expect(page).toHaveURL(/#settings$/);
  await expect(page.getByRole("heading", { name: "Sign in", level: 2 })).toBeVisible();
});

test("with storage blocked the theme still switches and the alert stays", async ({ page }) => {
  await page.addInitScript(() => {
    const fail = () => {
      throw new DOMException("blocked", "SecurityError");
    };
    Object.defineProperty(Storage.prototype, "getItem", { value: fail });
    Object.defineProperty(Storage.prototype, "setItem", { value: fail });
  });
  const warnings: string[] = [];
  page.on("console", (message) => {
    if (message.type() === "warning") warnings.push(message.text());
  });
  await page.goto(`${server.url}/#overview`);
  const alert = page.getByRole("alert").filter({ hasText: "Theme changes cannot be saved on this device." });
  await expect(alert).toBeVisible();
  await page.getByRole("button", { name: "Switch to dark theme" }).click();
  await expect(page.locator("html")).toHaveAttribute("data-theme", "dark");
  await expect(alert).toBeVisible();
  expect(warnings).toContain("Theme storage unavailable");

  // It reads as an error and starts where the content column starts.
  await expectError(alert);
  const left = (selector: string) => page.locator(selector).evaluate((e) => e.getBoundingClientRect().left);
  expect(await left(".workspace > .problem")).toBe(await left("main"));
  await page.setViewportSize({ width: 700, height: 800 });
  expect(await left(".workspace > .problem")).toBe(await left("main"));
});

test("on a wide window the Settings cards stand in two columns, in their order", async ({ page }) => {
  await register(page, server.url, { username: "wide", name: "Wide", workspace: "Broad" });
  await page.goto(`${server.url}/#settings`);
  const box = (name: string) =>
    page.getByRole("heading", { name, level: 2 }).locator("xpath=ancestor::section[1]").boundingBox();
  const [account, workspaces, quick, appearance] = await Promise.all(
    ["Account", "Workspaces", "Quick access", "Appearance"].map(box),
  );
  expect(account!.y).toBe(workspaces!.y);
  expect(workspaces!.x).toBeGreaterThan(account!.x + account!.width);
  expect(quick!.x).toBe(account!.x);
  expect(quick!.y).toBeGreaterThan(account!.y);
  expect(appearance!.y).toBe(quick!.y);

  // Where the column is narrow, one card under the other.
  await page.setViewportSize({ width: 1000, height: 800 });
  const [narrowAccount, narrowWorkspaces] = await Promise.all(["Account", "Workspaces"].map(box));
  expect(narrowWorkspaces!.x).toBe(narrowAccount!.x);
  expect(narrowWorkspaces!.y).toBeGreaterThan(narrowAccount!.y);
});
