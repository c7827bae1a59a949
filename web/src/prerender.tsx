// Draws the signed-out first screen at build time (vite.config.ts runs it in a
// DOM of its own). The frame is drawn as the page draws it once its first read
// has come back with nobody signed in, in both themes and on two dates; where
// the drawings differ, the markup is marked as first-screen.ts describes. The
// dates are fixed, so every build writes the same bytes.
import { options, render } from "preact";
import { App } from "./frame";
import { themeOnly, undated } from "./first-screen";
export { firstScreenStyle } from "./first-screen";
import { Session } from "./session";
import type { Theme } from "./theme";

const days = [Date.UTC(2024, 0, 3, 12), Date.UTC(2025, 5, 28, 12)];

/** Runs `draw` with `Date` stopped at `at`, for the frame's calendar. */
async function stopped<T>(at: number, draw: () => Promise<T>): Promise<T> {
  const Real = Date;
  class Stopped extends Real {
    constructor(...args: unknown[]) {
      // @ts-expect-error Date's overloads take no spread; these are its own arguments.
      super(...(args.length > 0 ? args : [at]));
    }
    static now(): number {
      return at;
    }
  }
  globalThis.Date = Stopped as DateConstructor;
  try {
    return await draw();
  } finally {
    globalThis.Date = Real;
  }
}

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

async function draw(theme: Theme, at: number): Promise<Element> {
  const root = document.createElement("div");
  document.body.append(root);
  const before = document.documentElement.getAttribute("data-theme");
  document.documentElement.setAttribute("data-theme", theme);
  const session = new Session({ desktop: false, transport: () => Promise.resolve({ ok: true, value: null }) });
  // Effects run on the next task rather than after a frame, so that all of
  // them, the unmounting's too, are done when the drawing is.
  const frame = options.requestAnimationFrame;
  options.requestAnimationFrame = (callback) => setTimeout(callback);
  try {
    return await stopped(at, async () => {
      render(<App session={session} />, root);
      // The first read answers and the frame draws the answer.
      for (let i = 0; i < 3; i++) await settle();
      if (session.busy) throw new Error("the first screen never settled");
      return root.cloneNode(true) as Element;
    });
  } finally {
    render(null, root);
    await settle();
    options.requestAnimationFrame = frame;
    root.remove();
    if (before === null) document.documentElement.removeAttribute("data-theme");
    else document.documentElement.setAttribute("data-theme", before);
  }
}

function sameAttributes(a: Element, b: Element): boolean {
  return (
    a.attributes.length === b.attributes.length && [...a.attributes].every((x) => b.getAttribute(x.name) === x.value)
  );
}

/** The smallest elements of `a` that differ from their places in `b`, each with its counterpart. */
function differing(a: Element, b: Element, found: [Element, Element][] = []): [Element, Element][] {
  if (a.isEqualNode(b)) return found;
  const ours = [...a.childNodes];
  const theirs = [...b.childNodes];
  const sameShell =
    a.tagName === b.tagName &&
    sameAttributes(a, b) &&
    ours.length === theirs.length &&
    ours.every((node, i) =>
      node.nodeType === Node.ELEMENT_NODE ? theirs[i].nodeType === Node.ELEMENT_NODE : node.isEqualNode(theirs[i]),
    );
  if (!sameShell) found.push([a, b]);
  else
    ours.forEach(
      (node, i) => node.nodeType === Node.ELEMENT_NODE && differing(node as Element, theirs[i] as Element, found),
    );
  return found;
}

/** The markup of the signed-out first screen, for the page's root. */
export async function firstScreen(): Promise<string> {
  const light = await draw("light", days[0]);
  const dark = await draw("dark", days[0]);
  const later = await draw("light", days[1]);
  const themed = differing(light, dark);
  const dated = differing(light, later).map(([element]) => element);
  for (const [element] of themed) {
    if (dated.some((other) => other.contains(element) || element.contains(other)))
      throw new Error("a part of the first screen changes with both the theme and the date");
  }
  for (const element of dated) element.setAttribute(undated, "");
  for (const [ours, theirs] of themed) {
    ours.setAttribute(themeOnly, "light");
    theirs.setAttribute(themeOnly, "dark");
    ours.after(theirs);
  }
  return light.innerHTML;
}
