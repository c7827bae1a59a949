import { hydrate, options, render, type VNode } from "preact";
import { lookup } from "./pages";
import type { Theme } from "./theme";

/**
 * The build draws the signed-out first screen into index.html (prerender.tsx),
 * so that the first frame waits for no script; the page's first render then
 * takes those nodes over. What the build cannot know is marked: the parts that
 * change with the theme come in both forms, each marked with its theme, and the
 * parts that change with the date are held out of sight until that render.
 */
export const themeOnly = "data-theme-only";
export const undated = "data-undated";

/** Shows only the form of each themed part that the started theme draws. */
export const firstScreenStyle =
  `:root[data-theme="dark"] [${themeOnly}="light"], :root:not([data-theme="dark"]) [${themeOnly}="dark"]` +
  ` { display: none !important; } [${undated}] { visibility: hidden; }`;

/** Keeps, in the build's markup under `root`, the forms of `theme` alone, ready to be taken over. */
export function keepTheme(root: Element, theme: Theme): void {
  for (const element of root.querySelectorAll(`[${themeOnly}]`)) {
    if (element.getAttribute(themeOnly) === theme) element.removeAttribute(themeOnly);
    else element.remove();
  }
}

/** What the user does first on the drawn screen: each takes the page over before it reaches the page. */
export const firstActs = ["pointerdown", "mousedown", "keydown", "click", "submit"] as const;

/** A page that is shown no frame (a hidden tab) is taken over after this many milliseconds all the same. */
export const frameless = 100;

/**
 * Calls `takeOver` once, when the drawn first screen is on screen: a task after
 * the next frame, so that the first paint waits for no script. An act of the
 * user's before then (a press, a key) takes the page over at once, before the
 * act reaches the page, so that its handlers are in place for it; the effects
 * that drawing schedules then run before the next task, not a frame later, so
 * that they are in place for what the act brings (a link's hash change).
 */
export function takeOverWhenShown(takeOver: () => void, target: EventTarget = window): void {
  let done = false;
  let fallback: ReturnType<typeof setTimeout> | undefined;
  const now = (early: boolean) => {
    if (done) return;
    done = true;
    clearTimeout(fallback);
    for (const type of firstActs) target.removeEventListener(type, onAct, true);
    if (!early) return takeOver();
    const frame = options.requestAnimationFrame;
    options.requestAnimationFrame = (callback) => queueMicrotask(callback);
    try {
      takeOver();
    } finally {
      options.requestAnimationFrame = frame;
    }
  };
  const onAct = () => now(true);
  for (const type of firstActs) target.addEventListener(type, onAct, true);
  fallback = setTimeout(() => now(false), frameless);
  requestAnimationFrame(() => setTimeout(() => now(false)));
}

/**
 * Draws `app` into `root`, which holds the drawn first screen (its theme kept).
 * On the page the build drew, the nodes are adopted as they stand (hydrated):
 * their attributes are the build's, drawn by the same code, so only the
 * handlers are added, and the parts that change with the date are drawn
 * afresh. Any other page is rendered into the nodes, which corrects every
 * attribute, and an empty root is drawn into.
 */
export function takeOver(root: Element, app: VNode): void {
  // The development server's document comes with nothing drawn.
  if (root.firstElementChild === null || lookup(location.hash).id !== "overview") return render(app, root);
  for (const element of root.querySelectorAll(`[${undated}]`)) element.remove();
  hydrate(app, root);
}
