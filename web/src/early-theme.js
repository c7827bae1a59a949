// Runs as a classic script in the head, before the style sheet is applied and
// before the first paint, so the first frame already has the right theme. The
// stored theme wins; else the system's preference, read once.
(() => {
  let theme = null;
  try {
    const stored = localStorage.getItem("tovik.theme");
    if (stored === "dark" || stored === "light") theme = stored;
  } catch {
    console.warn("Theme storage unavailable");
  }
  if (theme === null) theme = matchMedia("(prefers-color-scheme: dark)").matches ? "dark" : "light";
  document.documentElement.setAttribute("data-theme", theme);
})();
