import { expect, test } from "@playwright/test";
import { password, register, signIn, useServer } from "./server";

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
    page.getByText("Temporary server. Accounts and workspaces disappear when it stops. Provider accounts are separate."),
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
