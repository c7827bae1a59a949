export type Theme = "light" | "dark";

const key = "tovik.theme";

/** The stored theme, else the system's preference (read once, at start). */
export function initialTheme(): Theme {
  try {
    const stored = localStorage.getItem(key);
    if (stored === "dark" || stored === "light") return stored;
  } catch {
    console.warn("Theme storage unavailable");
  }
  return globalThis.matchMedia?.("(prefers-color-scheme: dark)").matches ? "dark" : "light";
}

/** Shows the theme and stores it; false when it could not be stored. */
export function applyTheme(theme: Theme): boolean {
  document.documentElement.setAttribute("data-theme", theme);
  try {
    localStorage.setItem(key, theme);
    return true;
  } catch {
    return false;
  }
}
