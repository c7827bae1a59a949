import { spawn, type ChildProcess } from "node:child_process";
import { existsSync } from "node:fs";
import { createInterface } from "node:readline";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { expect, test, type Locator, type Page } from "@playwright/test";

const here = path.dirname(fileURLToPath(import.meta.url));
/** The build folder: the server comes from its bin/, screenshots go to its screenshots/. */
export const buildDir = process.env.TOVIK_BUILD ?? path.resolve(here, "../../build");
const binary = process.env.TOVIK_SERVER ?? path.join(buildDir, "bin", "tovik-server");

export interface Server {
  url: string;
  process: ChildProcess;
}

/** Starts a fresh temporary tovik-server and resolves once it prints its address. */
export function startServer(): Promise<Server> {
  if (!existsSync(binary)) {
    throw new Error(`no tovik-server at ${binary}: build it first, or set TOVIK_SERVER`);
  }
  return new Promise((resolve, reject) => {
    const child = spawn(binary, ["--listen", "127.0.0.1:0", "--temporary"], { stdio: ["ignore", "pipe", "inherit"] });
    child.on("error", reject);
    child.on("exit", (code) => reject(new Error(`tovik-server exited with ${code} before listening`)));
    const lines = createInterface({ input: child.stdout! });
    lines.on("line", (line) => {
      const match = /^TOVIK server listening on (http:\/\/\S+)$/.exec(line.trim());
      if (match) resolve({ url: match[1], process: child });
    });
  });
}

/** One server for the whole test file, stopped after its last test. */
export function useServer(): { readonly url: string } {
  let server: Server | undefined;
  test.beforeAll(async () => {
    server = await startServer();
  });
  test.afterAll(() => {
    server?.process.kill();
  });
  return {
    get url() {
      if (!server) throw new Error("server not started");
      return server.url;
    },
  };
}

export const password = "correct horse battery staple";

export interface Account {
  username: string;
  name: string;
  workspace: string;
}

export async function register(page: Page, base: string, account: Account): Promise<void> {
  await page.goto(`${base}/#settings`);
  await page.getByRole("button", { name: "Create account" }).click();
  await expect(page.getByRole("heading", { name: "Create account" })).toBeVisible();
  await page.getByLabel("Display name").fill(account.name);
  await page.getByLabel("Workspace name").fill(account.workspace);
  await page.getByLabel("Username").fill(account.username);
  await page.getByLabel("Password").fill(password);
  await page.getByRole("button", { name: "Create account" }).click();
  await expect(page).toHaveURL(/#overview$/);
  await expect(page.getByRole("heading", { name: account.workspace, level: 2 })).toBeVisible();
}

export async function signIn(page: Page, username: string, secret = password): Promise<void> {
  await page.getByLabel("Username").fill(username);
  await page.getByLabel("Password").fill(secret);
  await page.locator("form").getByRole("button", { name: "Sign in" }).click();
}

/** An error text: the alert icon, the ink colour and a heavier weight than helper text. */
export async function expectError(text: Locator): Promise<void> {
  const look = await text.evaluate((element) => {
    const problem = element.matches(".problem") ? element : element.querySelector(".problem");
    if (!problem) return null;
    const style = getComputedStyle(problem);
    const ink = getComputedStyle(document.documentElement).getPropertyValue("--ink").trim();
    const probe = document.createElement("span");
    probe.style.color = ink;
    document.body.append(probe);
    const inkColour = getComputedStyle(probe).color;
    probe.remove();
    return {
      icon: problem.firstElementChild?.matches("svg.lucide") === true,
      ink: style.color === inkColour,
      heavy: Number(style.fontWeight) >= 550,
    };
  });
  expect(look).toEqual({ icon: true, ink: true, heavy: true });
}
