import { Moon, Sun } from "lucide-preact";
import type { Theme } from "./theme";

/** The Settings page's theme choice. */
export function Appearance({ theme, setTheme }: { theme: Theme; setTheme: (theme: Theme) => void }) {
  return (
    <section class="settings">
      <h2>Appearance</h2>
      <p>Choose a theme for this device.</p>
      <div class="commands">
        <button type="button" aria-pressed={theme === "light"} onClick={() => setTheme("light")}>
          <Sun />
          light
        </button>
        <button type="button" aria-pressed={theme === "dark"} onClick={() => setTheme("dark")}>
          <Moon />
          dark
        </button>
      </div>
    </section>
  );
}
