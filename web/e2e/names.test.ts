import { expect, test } from "@playwright/test";
import { register, useServer } from "./server";

const server = useServer();

test("a name of 60 characters outside the BMP is taken whole; a 61st is refused on the page", async ({ page }) => {
  await register(page, server.url, { username: "emma", name: "Emma", workspace: "Home" });
  await page.goto(`${server.url}/#settings`);
  const requests: string[] = [];
  page.on("request", (request) => {
    if (request.url().endsWith("/api/workspace")) requests.push(request.postData() ?? "");
  });

  // 60 emoji are 120 UTF-16 code units; the core counts 60 characters.
  const name = "🦊".repeat(60);
  const field = page.getByLabel("Display name");
  await field.focus();
  await page.keyboard.press("ControlOrMeta+A");
  await page.keyboard.type(name);
  await expect(field).toHaveValue(name);
  await page.keyboard.press("Enter");
  const save = page.getByRole("button", { name: /^Save display name/ });
  await expect(save.getByRole("img", { name: "Saved" })).toBeVisible();
  await expect(field).toHaveValue(name);
  await expect(page.locator("aside .identity")).toContainText(name);

  const sent = requests.length;
  await field.focus();
  await page.keyboard.press("End");
  await page.keyboard.type("🦊");
  await page.keyboard.press("Enter");
  expect(await field.evaluate((input: HTMLInputElement) => input.validity.patternMismatch)).toBe(true);
  await expect(field).toHaveValue(`${name}🦊`);

  // A new workspace whose 60th code point is a combining mark.
  const workspace = `${"Ö".repeat(58)}e\u0301`;
  await page.getByLabel("New workspace").fill(workspace);
  await page.getByLabel("New workspace").press("Enter");
  await expect(page.getByLabel("Active workspace").locator("option")).toHaveText([
    "Home · owner",
    `${workspace} · owner`,
  ]);
  const kinds = requests.slice(sent).map((body) => (JSON.parse(body) as { kind: string }).kind);
  expect(kinds.filter((kind) => kind !== "current")).toEqual(["create"]);
});

test("a name with a control character inside is refused on the page, with nothing sent", async ({ page }) => {
  await register(page, server.url, { username: "tabitha", name: "Tabitha", workspace: "Home" });
  await page.goto(`${server.url}/#settings`);
  const requests: string[] = [];
  page.on("request", (request) => {
    if (request.url().endsWith("/api/workspace")) requests.push(request.postData() ?? "");
  });
  const field = page.getByLabel("Workspace name");
  // Pasted from a table: a tab between the words.
  await field.fill("Home\tLab");
  await field.press("Enter");
  expect(await field.evaluate((input: HTMLInputElement) => input.validity.patternMismatch)).toBe(true);
  await expect(page.getByRole("alert")).toHaveCount(0);
  // Around the name, a tab is trimmed as the core trims it.
  await field.fill("\tLab\t");
  await field.press("Enter");
  await expect(
    page.getByRole("button", { name: /^Save workspace name/ }).getByRole("img", { name: "Saved" }),
  ).toBeVisible();
  expect(requests.map((body) => JSON.parse(body).kind)).toEqual(["rename"]);
});

// Where a long name is cut with an ellipsis, what shows is its beginning, in
// either direction of writing.
test.describe("a long name cut short shows its beginning", () => {
  // The narrowest window that keeps the sidebar: a 1280 px screen at 130 %.
  test.use({ viewport: { width: 990, height: 640 } });
  const cases = [
    {
      dir: "right to left",
      username: "rania",
      name: "רות בת נעמי מבית לחם שבארץ יהודה הרחוקה מאוד",
      workspace: "مساحة العمل الخاصة بفريق التصميم والتطوير والبحث في المدينة",
    },
    {
      dir: "left to right",
      username: "leo",
      name: "Wolfeschlegelsteinhausenbergerdorff Maximiliana",
      workspace: "A workspace with a rather long name that goes on and on to 6",
    },
  ];
  for (const account of cases) {
    test(account.dir, async ({ page }) => {
      await register(page, server.url, account);
      const shown = [
        ["the breadcrumb's workspace", page.locator("header .crumb > span").first()],
        ["the identity's name", page.locator("aside .identity strong")],
        ["the identity's workspace", page.locator("aside .identity small")],
      ] as const;
      for (const [what, element] of shown) {
        const start = await element.evaluate((box) => {
          const text = box.firstChild!;
          const range = document.createRange();
          range.setStart(text, 0);
          range.setEnd(text, [...text.textContent!][0].length);
          const first = range.getBoundingClientRect();
          const edge = box.getBoundingClientRect();
          return {
            cut: box.scrollWidth > box.clientWidth,
            inside: first.left >= edge.left - 0.5 && first.right <= edge.right + 0.5,
          };
        });
        expect(start, what).toEqual({ cut: true, inside: true });
      }
    });
  }
});
