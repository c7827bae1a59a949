// The page's bridge on WebView2, added before any script of the page runs. It
// keeps its own references to the channel, so a page script that replaces
// globals later cannot intercept calls. Each call carries an id; its answer
// comes back as a message with the same id. The theme the page shows is
// reported too, so the window paints that background before the next start's
// first frame. Compiled into the program (CMakeLists.txt) and tested with node
// (tests/bridge_script.test.mjs).
(() => {
  const webview = window.chrome.webview;
  const post = webview.postMessage.bind(webview);
  const Waiting = Promise;
  const pending = Object.create(null);
  let next = 0;
  webview.addEventListener("message", (event) => {
    const reply = event.data;
    const call = reply === null || typeof reply !== "object" ? undefined : pending[reply.id];
    if (call === undefined) return;
    delete pending[reply.id];
    if (reply.ok) call.resolve(reply.value);
    else call.reject(reply.error);
  });
  const invoke = (command, args, options) => {
    void options;
    return new Waiting((resolve, reject) => {
      const id = ++next;
      pending[id] = { resolve, reject };
      post({ id, command: String(command), args: args ?? {} });
    });
  };
  const fixed = (value) => ({ value, writable: false, enumerable: false, configurable: false });
  Object.defineProperty(globalThis, "__TOVIK_DESKTOP__", fixed(true));
  Object.defineProperty(globalThis, "__TOVIK_INVOKE__", fixed(Object.freeze(invoke)));

  // The root element's data-theme, set by the page before its first paint and
  // on every change; the root does not exist yet when this runs. With it goes
  // what the page starts with next time: its stored choice (the page stores it
  // right after showing it, before this observer runs), or the system's
  // preference when it has none.
  const root = typeof document === "object" ? document : null;
  if (root === null || typeof MutationObserver !== "function") return;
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
    post({ theme, next });
  };
  new MutationObserver(report).observe(root, {
    subtree: true,
    attributes: true,
    attributeFilter: ["data-theme"],
  });
})();
