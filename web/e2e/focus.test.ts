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
