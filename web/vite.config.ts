import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { createServer, defineConfig, type Plugin } from "vite";
import preact from "@preact/preset-vite";

// The server refuses cross-origin requests, so the dev proxy presents the
// server's own origin.
const server = "http://127.0.0.1:8080";

const earlyTheme = "src/early-theme.js";

// What the head needs before the first paint. src/early-theme.js goes right after
// the title as a classic script: a module script runs only once the document is
// parsed, after the first frame may be on screen. The build emits it as its own
// asset (with a content hash, like the others), which the hosts hash into their
// policy like every script. The Latin subset of Inter is preloaded, so that the
// frame's text is laid out once, in its own font, not first in a fallback. The
// build also draws the first screen into the root (src/first-screen.ts), with
// the style that shows its themed parts; the style is inline, which the
// policy allows for styles, not for scripts.
// The signed-out first screen, drawn by src/prerender.tsx in a DOM of its own
// (happy-dom's, the tests' too), whose window stands in for the global one
// meanwhile.
async function drawFirstScreen(): Promise<{ markup: string; style: string }> {
  const { Window } = await import("happy-dom");
  const window = new Window({ url: "http://localhost/" });
  const global = globalThis as Record<string, unknown>;
  const own = window as unknown as Record<string, unknown>;
  // Without animation frames Preact's hooks wait on plain timers, which need no
  // window once the drawing is done.
  const frames = ["requestAnimationFrame", "cancelAnimationFrame"];
  const names = new Set(
    Object.getOwnPropertyNames(window).filter((name) => !(name in globalThis) && !frames.includes(name)),
  );
  for (const name of ["window", "self", "document", "location", "localStorage", "navigator"]) names.add(name);
  const saved = new Map([...names].map((name) => [name, Object.getOwnPropertyDescriptor(globalThis, name)]));
  for (const name of names) {
    const value = name === "window" || name === "self" ? window : own[name];
    Object.defineProperty(globalThis, name, { value, configurable: true, writable: true });
  }
  const server = await createServer({
    configFile: false,
    root: fileURLToPath(new URL(".", import.meta.url)),
    logLevel: "error",
    appType: "custom",
    plugins: [preact({ prefreshEnabled: false, devToolsEnabled: false })],
    server: { middlewareMode: true, hmr: false, ws: false },
  });
  try {
    const module = await server.ssrLoadModule("/src/prerender.tsx");
    return { markup: await module.firstScreen(), style: module.firstScreenStyle };
  } finally {
    await server.close();
    for (const [name, descriptor] of saved) {
      if (descriptor) Object.defineProperty(globalThis, name, descriptor);
      else delete global[name];
    }
    await window.happyDOM.close();
  }
}

function head(): Plugin {
  let building = false;
  return {
    name: "tovik-head",
    configResolved(config) {
      building = config.command === "build";
    },
    buildStart() {
      if (!building) return;
      const source = readFileSync(fileURLToPath(new URL(earlyTheme, import.meta.url)), "utf8");
      this.emitFile({ type: "asset", name: "theme.js", source });
    },
    async transformIndexHtml(html, context) {
      const tags = [`<script src="/${earlyTheme}"></script>`];
      if (context.bundle) {
        const outputs = Object.values(context.bundle);
        const theme = outputs.find((output) => output.type === "asset" && output.names.includes("theme.js"));
        const latin = outputs.find((output) => /\/inter-latin-wght-normal-[^/]*\.woff2$/.test(output.fileName));
        if (!theme || !latin) throw new Error("the early theme script or the Latin font is missing from the build");
        tags[0] = `<script src="/${theme.fileName}"></script>`;
        tags.push(`<link rel="preload" as="font" type="font/woff2" crossorigin href="/${latin.fileName}" />`);
        // The first screen comes drawn, so the first frame waits for no script.
        const empty = '<div id="root"></div>';
        if (!html.includes(empty)) throw new Error("index.html has no empty root to draw the first screen in");
        const { markup, style } = await drawFirstScreen();
        html = html.replace(empty, `<div id="root">${markup}</div>`);
        tags.push(`<style>${style}</style>`);
      }
      return html.replace("</title>", ["</title>", ...tags].join("\n    "));
    },
  };
}

export default defineConfig({
  plugins: [preact(), head()],
  build: {
    // The CMake build names its own folder (--outDir); by hand, the release build's.
    outDir: "../build/web",
    emptyOutDir: true,
    // The hosts embed every file and hash the script for their CSP: no data URLs.
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
  },
  server: {
    host: "127.0.0.1",
    port: 5173,
    strictPort: true,
    proxy: {
      "/api": {
        target: server,
        configure: (proxy) => proxy.on("proxyReq", (req) => req.setHeader("origin", server)),
      },
    },
  },
});
