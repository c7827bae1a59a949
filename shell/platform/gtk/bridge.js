// The page's bridge on WebKitGTK, added before any script of the page runs: a
// function of the application origin's root URL, which window.cpp calls. The
// page's calls are POST requests to that URL, each answered by the response to
// its own request. Each call waits for the one before it to be answered, so
// calls arrive in the order they were made. The script keeps its own
// references, so a page script that replaces globals later cannot intercept
// calls. The theme the page shows is reported too, so that the window's own
// parts follow it and start in it next time, and Tab goes round inside the
// page instead of leaving it for the window. Compiled into the program (shell/CMakeLists.txt) and tested
// with node (tests/bridge_script.test.mjs).
(url) => {
  const send = fetch;
  const text = Function.prototype.call.bind(Response.prototype.text);
  const parse = JSON.parse,
    stringify = JSON.stringify,
    string = String,
    Waiting = Promise;
  let previous = null;
  const invoke = async (command, args, options) => {
    void options;
    const body = stringify({ command: string(command), args: args ?? {} });
    const before = previous;
    let answered;
    previous = new Waiting((resolve) => (answered = resolve));
    try {
      if (before !== null) await before;
      const reply = parse(await text(await send(url, { method: "POST", body })));
      if (reply.ok) return reply.value;
      throw reply.error;
    } finally {
      answered();
    }
  };
  const fixed = (value) => ({ value, writable: false, enumerable: false, configurable: false });
  Object.defineProperty(globalThis, "__TOVIK_DESKTOP__", fixed(true));
  Object.defineProperty(globalThis, "__TOVIK_INVOKE__", fixed(Object.freeze(invoke)));

  const root = typeof document === "object" ? document : null;
  if (root === null || typeof MutationObserver !== "function") return;

  // The root element's data-theme, set by the page before its first paint and
  // on every change; the root element does not exist yet when this runs. With
  // it goes what the page starts with next time: its stored choice (the page
  // stores it right after showing it, before this observer runs), or the
  // system's preference when it has none. Not a call: it waits for none.
  const stored = () => {
    try {
      const kept = globalThis.localStorage?.getItem("tovik.theme");
      return kept === "dark" || kept === "light" ? kept : "system";
    } catch {
      return "system";
    }
  };
  let shown = null;
  const report = () => {
    const theme = root.documentElement?.getAttribute("data-theme");
    if (theme !== "dark" && theme !== "light") return;
    const next = stored();
    if (shown === theme + " " + next) return;
    shown = theme + " " + next;
    send(url, { method: "POST", body: stringify({ theme, next }) }).catch(() => {});
  };
  new MutationObserver(report).observe(root, {
    subtree: true,
    attributes: true,
    attributeFilter: ["data-theme"],
  });

  // WebKit hands the focus to the window when Tab leaves the last control (or
  // Shift+Tab the first), and the keyboard would be lost; the window takes it
  // back, and this moves it to the control at the other end, as a browser's
  // tab goes round. A Tab the page handled itself, or one that moved the
  // focus, is left alone. Shift+Tab comes as the key "Unidentified" (X's
  // ISO_Left_Tab), so the physical key counts too.
  const stops = () => {
    const scope = root.querySelector(":modal") ?? root.body;
    if (scope === null) return [];
    const all = [...scope.querySelectorAll("*")].filter(
      (element) =>
        element.tabIndex >= 0 &&
        !element.matches(":disabled") &&
        element.closest("[inert]") === null &&
        element.getClientRects().length > 0 &&
        (typeof element.checkVisibility !== "function" || element.checkVisibility({ visibilityProperty: true })),
    );
    const ordered = all.filter((element) => element.tabIndex > 0).sort((a, b) => a.tabIndex - b.tabIndex);
    return [...ordered, ...all.filter((element) => element.tabIndex === 0)];
  };
  const later = setTimeout;
  addEventListener(
    "keydown",
    (event) => {
      if ((event.key !== "Tab" && event.code !== "Tab") || event.altKey || event.ctrlKey || event.metaKey) return;
      later(() => {
        const active = root.activeElement;
        if (event.defaultPrevented || (active !== null && active !== root.body)) return;
        const found = stops();
        (event.shiftKey ? found[found.length - 1] : found[0])?.focus();
      }, 0);
    },
    true,
  );
};
