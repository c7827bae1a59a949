import { expect, test, type Page } from "@playwright/test";
import { password, register, useServer } from "./server";

const server = useServer();

/**
 * Holds the first of the page's requests of one kind in the browser until
 * released: a slow action, as the page sees it. Every kind sent is recorded,
 * in order.
 */
async function hold(page: Page, kind: string) {
  const sent: string[] = [];
  let reached!: () => void;
  let release!: () => void;
  const arrived = new Promise<void>((resolve) => (reached = resolve));
  const released = new Promise<void>((resolve) => (release = resolve));
  let held = false;
  await page.route("**/api/workspace", async (route) => {
    const action = route.request().postDataJSON() as { kind: string };
    sent.push(action.kind);
    if (action.kind === kind && !held) {
      held = true;
      reached();
      await released;
    }
    await route.continue();
  });
  return { sent, arrived, release };
}

test("a sign-in typed and sent while the page reads its state goes out after the read", async ({ page }) => {
  await register(page, server.url, { username: "ida", name: "Ida", workspace: "Looms" });
  await page.goto(`${server.url}/#settings`);
  await page.getByRole("button", { name: "Sign out" }).click();
  await expect(page.getByRole("heading", { name: "Sign in", level: 2 })).toBeVisible();

  const read = await hold(page, "current");
  await page.reload();
  await read.arrived;
  const signIn = page.getByRole("main").getByRole("button", { name: "Sign in" });
  // A pointer meets a disabled button while the read runs.
  await expect(signIn).toBeDisabled();
  await page.getByLabel("Username").focus();
  await page.keyboard.type("ida");
  await page.keyboard.press("Tab");
  await page.keyboard.type(password);
  await page.keyboard.press("Enter");
  await expect(page.getByLabel("Password")).toHaveValue(password);
  expect(read.sent).toEqual(["current"]);

  read.release();
  await expect(page).toHaveURL(/#overview$/);
  await expect(page.getByText("Welcome back, Ida.")).toBeVisible();
  expect(read.sent.slice(0, 2)).toEqual(["current", "login"]);
});

test("a new workspace sent while a rename runs is created after it, once", async ({ page }) => {
  await register(page, server.url, { username: "ada", name: "Ada", workspace: "Home" });
  await page.goto(`${server.url}/#settings`);
  const rename = await hold(page, "rename");

  await page.getByLabel("Workspace name").focus();
  await page.keyboard.press("ControlOrMeta+A");
  await page.keyboard.type("Engine");
  await page.keyboard.press("Enter");
  await rename.arrived;
  const create = page.getByRole("button", { name: "Create workspace" });
  await expect(create).toBeDisabled();
  // The disabled save button is skipped on the way.
  await page.keyboard.press("Tab");
  await expect(page.getByLabel("New workspace")).toBeFocused();
  await page.keyboard.type("Lab");
  // Pressed twice: the same submission, sent once.
  await page.keyboard.press("Enter");
  await page.keyboard.press("Enter");
  expect(rename.sent).toEqual(["rename"]);

  rename.release();
  await expect(create.getByRole("img", { name: "Saved" })).toBeVisible();
  await expect(page.getByLabel("Active workspace").locator("option")).toHaveText(["Engine · owner", "Lab · owner"]);
  await expect(page.getByLabel("New workspace")).toHaveValue("");
  await expect(page.getByRole("alert")).toHaveCount(0);
  expect(rename.sent.slice(0, 2)).toEqual(["rename", "create"]);
});

test("a rename sent while a switch runs is not sent to the workspace it no longer shows", async ({ page }) => {
  await register(page, server.url, { username: "eve", name: "Eve", workspace: "Home" });
  await page.goto(`${server.url}/#settings`);
  await page.getByLabel("New workspace").fill("Lab");
  await page.getByRole("button", { name: "Create workspace" }).click();
  const select = page.getByLabel("Active workspace");
  await expect(select.locator("option")).toHaveText(["Home · owner", "Lab · owner"]);
  await expect(select).toBeEnabled();
  const change = await hold(page, "switch");

  // Lab is active and shown; the person moves to Home, then renames Lab.
  await select.focus();
  await page.keyboard.press("ArrowUp");
  await change.arrived;
  await expect(select).toBeDisabled();
  await page.getByLabel("Workspace name").focus();
  await page.keyboard.press("ControlOrMeta+A");
  await page.keyboard.type("Studio");
  await page.keyboard.press("Enter");

  change.release();
  await expect(page.getByRole("alert")).toContainText(
    "Not saved: the active workspace changed before your change was sent.",
  );
  await expect(select).toBeEnabled();
  await expect(select.locator("option")).toHaveText(["Home · owner", "Lab · owner"]);
  await expect(page.getByLabel("Workspace name")).toHaveValue("Home");
  // The form is drawn anew for Home, and the notice comes above it: the focus stays in the field.
  await expect(page.getByLabel("Workspace name")).toBeFocused();
  expect(change.sent).toEqual(["switch"]);
});
