import { expect, test, type Page } from "@playwright/test";
import { password, register, useServer } from "./server";

// Keyboard only: every step is a real key press, and after each action the
// focus is on the control that started it or where its result is.
const server = useServer();

const focused = (page: Page) =>
  page.evaluate(() => {
    const element = document.activeElement;
    if (!element || element === document.body) return "body";
    return `${element.tagName.toLowerCase()}:${element.getAttribute("name") ?? element.textContent?.trim()}`;
  });

test("Get started takes the focus to Username; the toggle to the new form's first field; the Overview's heading after", async ({
  page,
}) => {
  await page.goto(`${server.url}/#overview`);
  await expect(page.getByRole("heading", { name: "Overview", level: 1 })).toBeVisible();
  await page.getByRole("link", { name: "Get started" }).focus();
  await page.keyboard.press("Enter");
  await expect(page.getByLabel("Username")).toBeFocused();

  // Tab to the toggle and flip it with Space.
  await page.keyboard.press("Tab");
  await page.keyboard.press("Tab");
  await page.keyboard.press("Tab");
  await expect(page.getByRole("button", { name: "Create account" }).last()).toBeFocused();
  await page.keyboard.press("Space");
  await expect(page.getByRole("heading", { name: "Create account" })).toBeVisible();
  await expect(page.getByLabel("Display name")).toBeFocused();

  await page.keyboard.type("Hedy");
  await page.keyboard.press("Tab");
  await page.keyboard.type("Frequencies");
  await page.keyboard.press("Tab");
  await page.keyboard.type("hedy");
  await page.keyboard.press("Tab");
  await page.keyboard.type(password);
  await page.keyboard.press("Enter");
  await expect(page).toHaveURL(/#overview$/);
  await expect(page.getByRole("heading", { name: "Overview", level: 1 })).toBeFocused();
  await expect(page.getByText("Welcome back, Hedy.")).toBeVisible();
});

test("the sidebar's Sign in takes the focus to Username, and Sign out leaves it there", async ({ page }) => {
  await page.goto(`${server.url}/#overview`);
  const identity = page.locator("aside .identity");
  await expect(identity).toContainText("Sign in");
  await identity.focus();
  await page.keyboard.press("Enter");
  await expect(page.getByLabel("Username")).toBeFocused();

  await register(page, server.url, { username: "katherine", name: "Katherine", workspace: "Orbits" });
  await page.goto(`${server.url}/#settings`);
  await page.getByRole("button", { name: "Sign out" }).focus();
  await page.keyboard.press("Enter");
  await expect(page.getByRole("heading", { name: "Sign in", level: 2 })).toBeVisible();
  await expect(page.getByLabel("Username")).toBeFocused();
});

test("after each save the focus stays on the control that started it", async ({ page }) => {
  await register(page, server.url, { username: "barbara", name: "Barbara", workspace: "Liskov" });
  await page.goto(`${server.url}/#settings`);

  // Display name: Enter in the field saves; the field keeps the focus.
  const name = page.getByLabel("Display name");
  await name.focus();
  await page.keyboard.press("ControlOrMeta+A");
  await page.keyboard.type("Barbara L");
  await page.keyboard.press("Enter");
  const saveName = page.getByRole("button", { name: /^Save display name/ });
  await expect(saveName.getByRole("img", { name: "Saved" })).toBeVisible();
  await expect(page.getByLabel("Display name")).toBeFocused();

  // Create workspace from its button.
  await page.getByLabel("New workspace").fill("Abstraction");
  const create = page.getByRole("button", { name: "Create workspace" });
  await create.focus();
  await page.keyboard.press("Enter");
  await expect(page.locator("header .crumb")).toContainText("Abstraction");
  await expect(create).toBeFocused();

  // Save shortcuts: Space on the button, then the next Tab goes on from there.
  await page.getByRole("checkbox", { name: "Files" }).uncheck();
  await page.getByRole("checkbox", { name: "Projects" }).check();
  const save = page.getByRole("button", { name: /^Save shortcuts/ });
  await save.focus();
  await page.keyboard.press("Space");
  await expect(save.getByRole("img", { name: "Saved" })).toBeVisible();
  await expect(save).toBeFocused();
  expect(await focused(page)).not.toBe("body");

  // Two ArrowUp presses on the workspace list: two switches, the list keeps the focus.
  const selector = page.getByLabel("Active workspace");
  await page.getByLabel("New workspace").fill("Semantics");
  await create.click();
  await expect(page.locator("header .crumb")).toContainText("Semantics");
  const names = (await selector.locator("option").allTextContents()).map((text) => text.split(" · ")[0]);
  const at = names.indexOf("Semantics");
  expect(at).toBe(2);
  await selector.focus();
  for (const expected of [names[at - 1], names[at - 2]]) {
    await page.keyboard.press("ArrowUp");
    await expect(page.locator("header .crumb")).toContainText(expected);
    await expect(selector).toBeFocused();
  }
});

test("Refresh in the notice, pressed from the keyboard, leaves the focus in the content it stood over", async ({
  page,
}) => {
  await register(page, server.url, { username: "grace", name: "Grace", workspace: "Compilers" });
  await page.goto(`${server.url}/#settings`);
  // The server is out of reach for one rename.
  await page.route("**/api/workspace", (route) => route.abort("connectionrefused"), { times: 1 });
  await page.getByLabel("Workspace name").focus();
  await page.keyboard.press("ControlOrMeta+A");
  await page.keyboard.type("Linkers");
  await page.keyboard.press("Enter");
  const notice = page.getByRole("alert");
  await expect(notice).toContainText("Workspace unavailable. Try again.");

  await notice.getByRole("button", { name: "Refresh" }).focus();
  await page.keyboard.press("Enter");
  await expect(notice).toHaveCount(0);
  await expect(page.locator("main")).toBeFocused();
  await page.keyboard.press("Tab");
  expect(await focused(page)).toBe("input:name");
  await expect(page.getByLabel("Display name")).toBeFocused();
});

/**
 * Tabs through the page and, for each control, measures the focus ring where it
 * is drawn (the control's outline, or the nearest enclosing one's) against every
 * box around it that cuts its content off. Returns the controls whose ring is cut.
 */
async function cutRings(page: Page): Promise<string[]> {
  const cut: string[] = [];
  await page.locator("body").focus();
  for (let i = 0; i < 120; i++) {
    await page.keyboard.press("Tab");
    const found = await page.evaluate(() => {
      const control = document.activeElement;
      if (!control || control === document.body) return null;
      // Round the whole page once: the first control again ends the tour.
      if (control.hasAttribute("data-toured")) return { name: "", sides: [], again: true };
      control.setAttribute("data-toured", "");
      const name = `${control.tagName.toLowerCase()}:${(control.getAttribute("aria-label") ?? control.textContent ?? "").trim()}`;
      let ring: Element | null = control;
      while (ring && getComputedStyle(ring).outlineStyle === "none") ring = ring.parentElement;
      if (!ring || ring === document.body) return { name, sides: ["no ring"], again: false };
      const style = getComputedStyle(ring);
      const reach = parseFloat(style.outlineWidth) + parseFloat(style.outlineOffset);
      const box = ring.getBoundingClientRect();
      const sides: string[] = [];
      for (let around = ring.parentElement; around; around = around.parentElement) {
        const clip = getComputedStyle(around);
        if (clip.overflowX === "visible" && clip.overflowY === "visible") continue;
        const edge = around.getBoundingClientRect();
        const left = edge.left + parseFloat(clip.borderLeftWidth);
        const top = edge.top + parseFloat(clip.borderTopWidth);
        const right = edge.right - parseFloat(clip.borderRightWidth);
        const bottom = edge.bottom - parseFloat(clip.borderBottomWidth);
        if (box.left - reach < left - 0.5) sides.push("left");
        if (box.top - reach < top - 0.5) sides.push("top");
        if (box.right + reach > right + 0.5) sides.push("right");
        if (box.bottom + reach > bottom + 0.5) sides.push("bottom");
      }
      return { name, sides, again: false };
    });
    if (!found) continue;
    if (found.again) break;
    if (found.sides.length) cut.push(`${found.name} (${[...new Set(found.sides)].join(", ")})`);
  }
  return cut;
}

test("every control reached by Tab shows its whole focus ring", async ({ page }) => {
  const pages = ["overview", "settings", "files"];
  for (const signedIn of [false, true]) {
    if (signedIn) await register(page, server.url, { username: "margaret", name: "Margaret", workspace: "Apollo" });
    for (const id of pages) {
      await page.goto(`${server.url}/#${id}`);
      await expect(page.locator("main h1")).toBeVisible();
      expect(await cutRings(page), `${id}, ${signedIn ? "signed in" : "signed out"}`).toEqual([]);
    }
  }
});

test.describe("at 125 % of a 1366 by 768 screen", () => {
  test.use({ viewport: { width: 1093, height: 614 }, deviceScaleFactor: 1.25 });

  test("with the notice shown, no control reached by Tab or Shift+Tab is under it", async ({ page }) => {
    await register(page, server.url, { username: "radia", name: "Radia", workspace: "Spanning" });
    await page.goto(`${server.url}/#settings`);
    await page.route("**/api/workspace", (route) => route.fulfill({ status: 500, json: "busy" }), { times: 1 });
    await page.getByRole("button", { name: "Save shortcuts" }).focus();
    await page.keyboard.press("Enter");
    await expect(page.getByRole("alert")).toContainText("Too many attempts. Please wait a minute.");
    const under: string[] = [];
    for (const key of ["Shift+Tab", "Tab"]) {
      for (let i = 0; i < 14; i++) {
        await page.keyboard.press(key);
        const hidden = await page.evaluate(() => {
          const control = document.activeElement!;
          const notice = document.querySelector("main > .notice")!;
          if (notice.contains(control) || !control.closest("main")) return null;
          const a = control.getBoundingClientRect();
          const b = notice.getBoundingClientRect();
          const covered = a.top < b.bottom && a.bottom > b.top && a.left < b.right && a.right > b.left;
          return covered
            ? `${control.tagName.toLowerCase()}:${control.getAttribute("name") ?? control.textContent}`
            : null;
        });
        if (hidden) under.push(`${key} ${hidden}`);
      }
    }
    expect(under).toEqual([]);
  });
});
