import { afterEach, describe, expect, it, vi } from "vitest";
import early from "./early-theme.js?raw";
import { applyTheme, initialTheme } from "./theme";

// The script that picks the theme before the first paint, run as the head runs it.
const runEarly = () => new Function(early)();

function prefers(dark: boolean) {
  vi.stubGlobal("matchMedia", (query: string) => ({ matches: dark && query === "(prefers-color-scheme: dark)" }));
}

function blocked(): Storage {
  const fail = () => {
    throw new DOMException("blocked", "SecurityError");
  };
  return { getItem: fail, setItem: fail } as unknown as Storage;
}

afterEach(() => {
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
  localStorage.clear();
  document.documentElement.removeAttribute("data-theme");
});

describe("theme at start", () => {
  it.each<[string, string | null, boolean, string]>([
    ["stored dark beats a light preference", "dark", false, "dark"],
    ["stored light beats a dark preference", "light", true, "light"],
    ["nothing stored follows a dark preference", null, true, "dark"],
    ["nothing stored follows a light preference", null, false, "light"],
    ["an unknown stored value follows the preference", "Dark", true, "dark"],
  ])("%s", (_, stored, dark, expected) => {
    if (stored !== null) localStorage.setItem("tovik.theme", stored);
    prefers(dark);
    runEarly();
    expect(document.documentElement.getAttribute("data-theme")).toBe(expected);
    expect(initialTheme()).toBe(expected);
  });

  it("unreadable storage warns and follows the preference", () => {
    vi.stubGlobal("localStorage", blocked());
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    prefers(true);
    runEarly();
    expect(initialTheme()).toBe("dark");
    expect(warn).toHaveBeenCalledWith("Theme storage unavailable");
  });

  it("is light when the early script did not run", () => {
    expect(initialTheme()).toBe("light");
  });
});

describe("applying a theme", () => {
  it("sets the root attribute and stores it", () => {
    expect(applyTheme("dark")).toBe(true);
    expect(document.documentElement.getAttribute("data-theme")).toBe("dark");
    expect(localStorage.getItem("tovik.theme")).toBe("dark");
  });

  it("still switches when storage refuses the write, and reports it", () => {
    vi.stubGlobal("localStorage", blocked());
    expect(applyTheme("light")).toBe(false);
    expect(document.documentElement.getAttribute("data-theme")).toBe("light");
    expect(applyTheme("dark")).toBe(false);
    expect(document.documentElement.getAttribute("data-theme")).toBe("dark");
  });
});
