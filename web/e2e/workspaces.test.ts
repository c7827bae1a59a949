import { expect, test } from "@playwright/test";
import { expectError, register, useServer } from "./server";

const server = useServer();

test("create, rename and switch workspaces", async ({ page }) => {
  await register(page, server.url, { username: "linus", name: "Linus", workspace: "Home" });
  await page.goto(`${server.url}/#settings`);
  const selector = page.getByLabel("Active workspace");
  await expect(selector.locator("option")).toHaveText(["Home · owner"]);

  await page.getByLabel("New workspace").fill("Kernel");
  const create = page.getByRole("button", { name: "Create workspace" });
  await create.click();
  await expect(create.getByRole("img", { name: "Saved" })).toBeVisible();
  await expect(page.getByLabel("New workspace")).toHaveValue("");
  await expect(selector.locator("option")).toHaveText(["Home · owner", "Kernel · owner"]);

  // The new workspace is the active one.
  const active = await selector.inputValue();
  await expect(page.locator("header .crumb")).toContainText("Kernel");
  const renamed = page.getByLabel("Workspace name");
  await expect(renamed).toHaveValue("Kernel");
  await renamed.fill("Kernel Team");
  const rename = page.getByRole("button", { name: /^Save workspace name/ });
  await rename.click();
  await expect(rename.getByRole("img", { name: "Saved" })).toBeVisible();
  await expect(create.getByRole("img", { name: "Saved" })).toHaveCount(0);
  await expect(page.locator("header .crumb")).toContainText("Kernel Team");
  await expect(selector).toHaveValue(active);

  // Switch to the other workspace and back.
  const home = await selector.locator("option", { hasText: "Home" }).getAttribute("value");
  await selector.selectOption(home!);
  await expect(page.locator("header .crumb")).toContainText("Home");
  await expect(page.getByLabel("Workspace name")).toHaveValue("Home");
  await expect(page.locator("aside .identity")).toContainText("Home");

  await page.goto(`${server.url}/#overview`);
  await expect(page.getByRole("heading", { name: "Home", level: 2 })).toBeVisible();
});

test("saves shortcuts and refuses a fifth", async ({ page }) => {
  await register(page, server.url, { username: "margaret", name: "Margaret", workspace: "Apollo" });
  await expect(page.locator(".metrics a")).toHaveText(["Files", "Docs & Sheets", "Unified Inbox", "Calendar"]);
  await page.goto(`${server.url}/#settings`);
  const form = page.locator("form", { has: page.getByRole("button", { name: /^Save shortcuts/ }) });
  const save = form.getByRole("button", { name: /^Save shortcuts/ });

  const requests: string[] = [];
  page.on("request", (request) => {
    if (request.url().endsWith("/api/workspace")) requests.push(request.postData() ?? "");
  });
  await form.getByLabel("Finance").check();
  await save.click();
  await expect(page.getByRole("alert")).toHaveText("Select one to four pages.");
  await expectError(page.getByRole("alert"));
  expect(requests.filter((body) => body.includes("shortcuts"))).toEqual([]);
  await form.getByLabel("Files").uncheck();
  await expect(page.getByRole("alert")).toHaveCount(0);

  await form.getByLabel("Docs & Sheets").uncheck();
  await form.getByLabel("Connected Apps").check();
  await save.click();
  await expect(save.getByRole("img", { name: "Saved" })).toBeVisible();
  expect(requests.filter((body) => body.includes("shortcuts")).map((body) => JSON.parse(body).pages)).toEqual([
    ["apps", "inbox", "calendar", "finance"],
  ]);

  await page.getByRole("link", { name: "Overview" }).first().click();
  await expect(page.locator(".metrics a")).toHaveText(["Connected Apps", "Unified Inbox", "Calendar", "Finance"]);
  // Entries of the same second come in no fixed order, so look for it anywhere.
  await expect(page.locator(".activity .event")).toContainText(["Shortcuts updated"]);
});

test("a long workspace name ends in an ellipsis", async ({ page }) => {
  const name = "An exceptionally long workspace name that keeps going on";
  await page.setViewportSize({ width: 1000, height: 800 });
  await register(page, server.url, { username: "longname", name: "Wilhelmina Longname-Exampleton", workspace: name });
  for (const selector of ["header .crumb span:first-child", "aside .identity small", "aside .identity strong"]) {
    const cut = await page.locator(selector).evaluate((element) => ({
      overflow: getComputedStyle(element).textOverflow,
      wraps: getComputedStyle(element).whiteSpace !== "nowrap",
      clipped: element.scrollWidth > element.clientWidth,
      oneLine: element.getBoundingClientRect().height < 30,
    }));
    expect(cut, selector).toEqual({ overflow: "ellipsis", wraps: false, clipped: true, oneLine: true });
  }
});
