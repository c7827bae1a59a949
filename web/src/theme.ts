import { useLayoutEffect, useState } from "preact/hooks";

export type Theme = "light" | "dark";

const key = "tovik.theme";

/**
 * The theme the page started with. early-theme.js, a classic script in the head,
 * chose it (stored, else the system's preference) and set it before the first
 * paint; light when that script did not run.
 */
export function initialTheme(): Theme {
  return document.documentElement.getAttribute("data-theme") === "dark" ? "dark" : "light";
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

/** The page's theme: shown and stored at start and on every change. */
export function useTheme(): { theme: Theme; setTheme: (theme: Theme) => void; unsaved: boolean } {
  const [theme, setTheme] = useState<Theme>(initialTheme);
  const [unsaved, setUnsaved] = useState(false);
  // Before the browser paints, so a change never shows the old theme.
  useLayoutEffect(() => {
    setUnsaved(!applyTheme(theme));
  }, [theme]);
  return { theme, setTheme, unsaved };
}
