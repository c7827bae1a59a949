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
