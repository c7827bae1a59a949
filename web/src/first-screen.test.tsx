import { afterEach, expect, it } from "vitest";
import { render } from "preact";
import { App } from "./frame";
import { firstScreenStyle, keepTheme, themeOnly, undated } from "./first-screen";
import { firstScreen } from "./prerender";
import { Session, settled } from "./session";
import type { View } from "./model";

const view: View = {
  username: "ada",
  name: "Ada",
  active: "w1",
  workspaces: [{ id: "w1", name: "Home", role: "owner" }],
  shortcuts: ["files"],
  activity: [],
};

const roots: HTMLElement[] = [];

afterEach(() => {
  for (const root of roots.splice(0)) {
    render(null, root);
    root.remove();
  }
  document.documentElement.removeAttribute("data-theme");
  location.hash = "";
});

const settle = async () => {
  for (let i = 0; i < 3; i++) await new Promise((resolve) => setTimeout(resolve, 0));
};

// What the page shows after its first read, drawn into `root` as it stands.
async function drawn(root: HTMLElement, answer: View | null): Promise<string> {
  roots.push(root);
  document.body.append(root);
  render(<App session={new Session({ desktop: false, transport: settled(() => Promise.resolve(answer)) })} />, root);
  await settle();
  return root.innerHTML;
}

const markup = await firstScreen();

it("marks the parts that change with the theme and the date, and nothing else", () => {
  const root = document.createElement("div");
  root.innerHTML = markup;
  // The theme switch, once per theme; the calendar's date and each day of its week.
  expect([...root.querySelectorAll(`[${themeOnly}]`)].map((e) => e.getAttribute(themeOnly))).toEqual(["light", "dark"]);
  expect(root.querySelectorAll(`[${undated}]`).length).toBe(8);
  expect(root.querySelector("h1")?.textContent).toBe("Overview");
  expect(firstScreenStyle).toContain(`[${undated}] { visibility: hidden; }`);
});

it("is the same markup at every build", async () => {
  expect(await firstScreen()).toBe(markup);
});

// Taking the build's nodes over leaves the same document as drawing afresh,
// whatever this start draws otherwise.
it("taken over, leaves the DOM a fresh render leaves", async () => {
  const cases = [
    { theme: "light", hash: "", answer: null },
    { theme: "dark", hash: "", answer: null },
    { theme: "dark", hash: "#settings", answer: null },
    { theme: "light", hash: "", answer: view },
  ] as const;
  for (const c of cases) {
    document.documentElement.setAttribute("data-theme", c.theme);
    location.hash = c.hash;
    const fresh = await drawn(document.createElement("div"), c.answer);
    const prerendered = document.createElement("div");
    prerendered.innerHTML = markup;
    keepTheme(prerendered, c.theme);
    expect(await drawn(prerendered, c.answer), JSON.stringify(c)).toBe(fresh);
  }
});
