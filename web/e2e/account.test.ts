import { expect, test, type Page } from "@playwright/test";
import { expectError, password, register, signIn, useServer } from "./server";

const server = useServer();

test("a new account lands on Overview, signs out and back in", async ({ page }) => {
  await register(page, server.url, { username: "ada", name: "Ada", workspace: "Analytical Engine" });
  await expect(page.getByText("Welcome back, Ada.")).toBeVisible();
  await expect(page).toHaveTitle("Overview · TOVIK");
  const sidebar = page.locator("aside");
  await expect(sidebar.locator(".identity")).toContainText("Ada");
  await expect(sidebar.locator(".identity")).toContainText("Analytical Engine");
  await expect(page.getByRole("link", { name: "Workspace settings" })).toHaveText("A");
  await expect(page.locator(".activity .event")).toContainText(["Workspace created"]);

  await page.getByRole("link", { name: "Workspace settings" }).click();
  await expect(page.getByText("@ada · Temporary server account")).toBeVisible();
  await page.getByRole("button", { name: "Sign out" }).click();
  await expect(page.getByRole("heading", { name: "Sign in", level: 2 })).toBeVisible();
  await expect(
    page.getByText(
      "Temporary server. Accounts and workspaces disappear when it stops. Provider accounts are separate.",
    ),
  ).toBeVisible();
  await expect(sidebar.locator(".identity")).toContainText("Sign in");
  await expect(page.getByRole("alert")).toHaveCount(0);

  await signIn(page, "ada");
  await expect(page).toHaveURL(/#overview$/);
  await expect(page.getByText("Welcome back, Ada.")).toBeVisible();

  // The session is a cookie: a reload stays signed in.
  await page.reload();
  await expect(page.getByText("Welcome back, Ada.")).toBeVisible();
});

test("a wrong password shows its message in the notice and keeps the form", async ({ page }) => {
  await register(page, server.url, { username: "grace", name: "Grace", workspace: "Compilers" });
  await page.goto(`${server.url}/#settings`);
  await page.getByRole("button", { name: "Sign out" }).click();
  await signIn(page, "grace", `${password}!`);
  const notice = page.locator(".notice");
  await expect(notice).toHaveAttribute("role", "alert");
  await expect(notice).toContainText("Incorrect username or password.");
  await expectError(notice);
  await expect(page).toHaveURL(/#settings$/);
  await expect(page.getByLabel("Username")).toHaveValue("grace");

  // A taken username has its own wording.
  await page.getByRole("button", { name: "Create account" }).click();
  await page.getByLabel("Display name").fill("Another");
  await page.getByLabel("Workspace name").fill("Elsewhere");
  await page.getByLabel("Username").fill("grace");
  await page.getByLabel("Password").fill(password);
  await page.getByRole("button", { name: "Create account" }).click();
  await expect(notice).toContainText("That username is unavailable.");

  // Refresh re-reads the session and clears the message.
  await notice.getByRole("button", { name: "Refresh" }).click();
  await expect(notice).toHaveCount(0);
});

test("fields that break their rules keep the form from being sent", async ({ page }) => {
  await page.goto(`${server.url}/#settings`);
  const requests: string[] = [];
  page.on("request", (request) => {
    if (request.url().endsWith("/api/workspace")) requests.push(request.postData() ?? "");
  });
  await expect(page.locator("form").getByRole("button", { name: "Sign in" })).toBeEnabled();
  for (const [username, secret] of [
    ["ab", password],
    ["has space", password],
    ["ada", "fourteen chars"],
  ]) {
    await signIn(page, username, secret);
  }
  expect(requests.filter((body) => !body.includes('"current"'))).toEqual([]);
});

test("Sign out stands apart from the display-name form", async ({ page }) => {
  await register(page, server.url, { username: "apart", name: "Apart", workspace: "Away" });
  await page.goto(`${server.url}/#settings`);
  const signOut = page.getByRole("button", { name: "Sign out" });
  const form = page.locator("form", { has: page.getByLabel("Display name") });
  expect(await signOut.evaluate((button) => button.closest("form"))).toBeNull();
  const row = await signOut.evaluate((button) => {
    const row = button.parentElement!;
    return { border: getComputedStyle(row).borderTopStyle, top: row.getBoundingClientRect().top };
  });
  const formBottom = (await form.boundingBox())!.y + (await form.boundingBox())!.height;
  expect(row.border).toBe("solid");
  expect(row.top - formBottom).toBeGreaterThanOrEqual(20);
});

// The name of the focused element as a keyboard user meets it.
function focusedName(page: Page): Promise<string> {
  return page.evaluate(() => {
    const element = document.activeElement as HTMLElement | null;
    if (!element || element === document.body) return "";
    const label = element.getAttribute("aria-label");
    if (label) return label;
    const labels = (element as HTMLInputElement).labels;
    if (labels && labels.length > 0) return labels[0].textContent!.trim();
    return element.textContent!.trim();
  });
}

/** Presses Tab until the element named `name` has the focus. */
async function tabTo(page: Page, name: string): Promise<void> {
  for (let i = 0; i < 40; i++) {
    await page.keyboard.press("Tab");
    if ((await focusedName(page)).startsWith(name)) return;
  }
  throw new Error(`Tab never reached ${name}`);
}

/** Through the palette, as a keyboard user goes to a page. */
async function goTo(page: Page, name: string): Promise<void> {
  await page.keyboard.press("Control+k");
  await page.keyboard.type(name);
  await page.keyboard.press("Enter");
  await expect(page.getByRole("heading", { name, level: 1 })).toBeVisible();
}

test("a keyboard alone registers, signs out, signs in and changes the theme", async ({ page }) => {
  await page.goto(`${server.url}/`);
  await expect(page.getByRole("heading", { name: "The Connected Workspace" })).toBeVisible();
  // Any pointer use would be a mistake here.
  await page.evaluate(() => {
    for (const type of ["pointerdown", "mousedown", "click"])
      document.addEventListener(
        type,
        (event) => {
          if ((event as MouseEvent).detail > 0) (window as { pointerUsed?: boolean }).pointerUsed = true;
        },
        true,
      );
  });

  await goTo(page, "Settings");
  await tabTo(page, "Skip to main content");
  await page.keyboard.press("Enter");
  await tabTo(page, "Create account");
  await page.keyboard.press("Enter");
  await expect(page.getByRole("heading", { name: "Create account", level: 2 })).toBeVisible();
  // The new form's first field takes the focus by itself; Tab from there
  // before it moved would race it.
  await expect(page.getByLabel("Display name")).toBeFocused();
  for (const text of ["Kay", "Keys", "kay", password]) {
    await page.keyboard.type(text);
    await page.keyboard.press("Tab");
  }
  await page.keyboard.press("Shift+Tab");
  await page.keyboard.press("Enter");
  await expect(page).toHaveURL(/#overview$/);
  await expect(page.getByText("Welcome back, Kay.")).toBeVisible();

  await goTo(page, "Settings");
  await tabTo(page, "Sign out");
  await page.keyboard.press("Enter");
  await expect(page.getByRole("heading", { name: "Sign in", level: 2 })).toBeVisible();
  await expect(page.getByLabel("Username")).toBeFocused();

  await tabTo(page, "Skip to main content");
  await page.keyboard.press("Enter");
  await tabTo(page, "Username");
  await page.keyboard.type("kay");
  await page.keyboard.press("Tab");
  await page.keyboard.type(password);
  // The page reads the signed-out state once more after the sign-out, and
  // its form takes no submission while a read runs, as a person sees.
  await expect(page.getByRole("main").getByRole("button", { name: "Sign in" })).toBeEnabled();
  await page.keyboard.press("Enter");
  await expect(page).toHaveURL(/#overview$/);
  await expect(page.getByText("Welcome back, Kay.")).toBeVisible();

  await tabTo(page, "Switch to dark theme");
  await page.keyboard.press("Enter");
  await expect(page.locator("html")).toHaveAttribute("data-theme", "dark");
  await goTo(page, "Settings");
  await tabTo(page, "light");
  await page.keyboard.press("Enter");
  await expect(page.locator("html")).toHaveAttribute("data-theme", "light");
  await expect(page.getByRole("button", { name: "light", exact: true })).toHaveAttribute("aria-pressed", "true");

  expect(await page.evaluate(() => (window as { pointerUsed?: boolean }).pointerUsed ?? false)).toBe(false);
});
