import { afterEach, expect, it } from "vitest";
import { render } from "preact";
import { App } from "./frame";
import { Session, settled } from "./session";
import { settleEffectsAtTheEnd, signedInView } from "./test-support";

settleEffectsAtTheEnd();

const view = signedInView;

let root: HTMLElement | undefined;

afterEach(() => {
  if (root) render(null, root);
  root?.remove();
  location.hash = "";
});

const frame = () => new Promise((resolve) => setTimeout(resolve, 120));

async function drawn() {
  root = document.createElement("div");
  document.body.append(root);
  const session = new Session({ desktop: true, transport: settled(() => Promise.resolve(view)) });
  render(<App session={session} />, root);
  await frame();
  return root;
}

function press(target: EventTarget, key: string, ctrlKey = false) {
  target.dispatchEvent(new KeyboardEvent("keydown", { key, ctrlKey, bubbles: true, cancelable: true }));
}

const dialog = (within: HTMLElement) => within.querySelector<HTMLDialogElement>("dialog.palette")!;

// Ctrl+K opened from a control; each way of leaving the palette.
const cases: {
  how: string;
  leave: (palette: HTMLDialogElement) => void | Promise<void>;
  back: boolean; // else the new page's heading
}[] = [
  { how: "its close button", leave: (p) => p.querySelector<HTMLButtonElement>("button")!.click(), back: true },
  { how: "a close with nothing chosen (Escape)", leave: (p) => p.close(), back: true },
  {
    how: "Enter, which opens a page",
    leave: async (p) => {
      const input = p.querySelector("input")!;
      input.value = "sett";
      input.dispatchEvent(new Event("input", { bubbles: true }));
      await frame();
      press(input, "Enter");
    },
    back: false,
  },
];

it.each(cases)("after $how the keyboard is back where it was, or on the page opened", async ({ leave, back }) => {
  const page = await drawn();
  const control = page.querySelector<HTMLElement>("main a, main button")!;
  control.focus();
  expect(document.activeElement).toBe(control);
  press(control, "k", true);
  await frame();
  const palette = dialog(page);
  expect(palette.open).toBe(true);
  expect(palette.contains(document.activeElement)).toBe(true);
  // A page change is drawn on the frame after the hash moves.
  await leave(palette);
  await frame();
  expect(palette.open).toBe(false);
  expect(document.activeElement).toBe(back ? control : page.querySelector("main h1"));
  if (!back) expect(document.activeElement?.textContent).toBe("Settings");
});

// The drawer, opened from the header's menu button on a narrow window.
const drawerCases: { how: string; leave: (drawer: HTMLDialogElement) => void; back: boolean }[] = [
  { how: "its close button", leave: (d) => d.querySelector<HTMLButtonElement>("button.close")!.click(), back: true },
  { how: "a close with nothing chosen (Escape)", leave: (d) => d.close(), back: true },
  { how: "a page link", leave: (d) => d.querySelector<HTMLAnchorElement>('a[href="#settings"]')!.click(), back: false },
];

it.each(drawerCases)(
  "after the drawer's $how the keyboard is back on the menu button, or on the page opened",
  async ({ leave, back }) => {
    const page = await drawn();
    const menu = page.querySelector<HTMLButtonElement>('button[aria-label="Open menu"]')!;
    menu.focus();
    menu.click();
    await frame();
    const drawer = page.querySelector<HTMLDialogElement>("dialog.drawer")!;
    expect(drawer.open).toBe(true);
    drawer.querySelector<HTMLElement>("a")!.focus();
    leave(drawer);
    await frame();
    expect(drawer.open).toBe(false);
    expect(document.activeElement).toBe(back ? menu : page.querySelector("main h1"));
    if (!back) expect(document.activeElement?.textContent).toBe("Settings");
  },
);
