import { afterEach, expect, it, onTestFinished, vi } from "vitest";
import { render } from "preact";
import { App } from "./frame";
import {
  firstScreenStyle,
  frameless,
  keepTheme,
  takeOver,
  takeOverWhenShown,
  themeOnly,
  undated,
} from "./first-screen";
import { firstScreen } from "./prerender";
import { Session, settled } from "./session";
import type { View } from "./model";
import { settleEffectsAtTheEnd, signedInView } from "./test-support";

settleEffectsAtTheEnd();

const view = signedInView;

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

// The same, taken over from the drawn first screen in `root`.
async function taken(root: HTMLElement, answer: View | null): Promise<string> {
  roots.push(root);
  document.body.append(root);
  takeOver(root, <App session={new Session({ desktop: false, transport: settled(() => Promise.resolve(answer)) })} />);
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
    expect(await taken(prerendered, c.answer), JSON.stringify(c)).toBe(fresh);
  }
});

// The drawn screen in the document, waiting to be taken over after its first frame.
function waiting(theme: "light" | "dark"): { root: HTMLElement; taken: () => number } {
  document.documentElement.setAttribute("data-theme", theme);
  const root = document.createElement("div");
  root.innerHTML = markup;
  keepTheme(root, theme);
  roots.push(root);
  document.body.append(root);
  let taken = 0;
  const session = new Session({ desktop: false, transport: settled(() => Promise.resolve(null)) });
  takeOverWhenShown(() => {
    taken += 1;
    takeOver(root, <App session={session} />);
  });
  return { root, taken: () => taken };
}

it("takes the drawn screen over after its first frame, once", async () => {
  const { root, taken } = waiting("light");
  expect(taken()).toBe(0);
  await new Promise((resolve) => requestAnimationFrame(resolve));
  await settle();
  expect(taken()).toBe(1);
  expect(root.querySelector(`[${undated}]`)).toBeNull();
  // Neither the bound for a page shown no frame nor a later act takes it over again.
  await new Promise((resolve) => setTimeout(resolve, frameless + 10));
  root.querySelector("header button")!.dispatchEvent(new MouseEvent("pointerdown", { bubbles: true }));
  expect(taken()).toBe(1);
});

// What the user does before that frame is not lost: the act takes the page over first.
it("an act on the drawn screen before it is taken over reaches the page", async () => {
  // No frame comes while the acts do.
  vi.stubGlobal("requestAnimationFrame", () => 0);
  onTestFinished(() => void vi.unstubAllGlobals());
  const acts = [
    {
      name: "a press on the theme switch",
      act: (root: HTMLElement) => {
        const button = root.querySelector<HTMLElement>("header button[aria-label='Switch to light theme']")!;
        for (const type of ["pointerdown", "mousedown", "click"])
          button.dispatchEvent(new MouseEvent(type, { bubbles: true, cancelable: true }));
      },
      shown: (root: HTMLElement) => root.querySelector("header button[aria-label='Switch to dark theme']") !== null,
    },
    {
      name: "a press on a link to another page",
      // The link's hash change comes a task later, before the next frame.
      act: async (root: HTMLElement) => {
        root
          .querySelector("aside a[href='#settings']")!
          .dispatchEvent(new MouseEvent("pointerdown", { bubbles: true }));
        await Promise.resolve();
        history.replaceState(null, "", "#settings");
        window.dispatchEvent(new HashChangeEvent("hashchange"));
      },
      shown: (root: HTMLElement) => root.querySelector("main h1")?.textContent === "Settings",
    },
  ];
  for (const { name, act, shown } of acts) {
    const { root, taken } = waiting("dark");
    await act(root);
    expect(taken(), name).toBe(1);
    await settle();
    expect(shown(root), name).toBe(true);
    for (const old of roots.splice(0)) {
      render(null, old);
      old.remove();
    }
    history.replaceState(null, "", "#");
  }
});
