import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { defineConfig, type Plugin } from "vite";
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
// frame's text is laid out once, in its own font, not first in a fallback.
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
    transformIndexHtml(html, context) {
      const tags = [`<script src="/${earlyTheme}"></script>`];
      if (context.bundle) {
        const outputs = Object.values(context.bundle);
        const theme = outputs.find((output) => output.type === "asset" && output.names.includes("theme.js"));
        const latin = outputs.find((output) => /\/inter-latin-wght-normal-[^/]*\.woff2$/.test(output.fileName));
        if (!theme || !latin) throw new Error("the early theme script or the Latin font is missing from the build");
        tags[0] = `<script src="/${theme.fileName}"></script>`;
        tags.push(`<link rel="preload" as="font" type="font/woff2" crossorigin href="/${latin.fileName}" />`);
      }
      return html.replace("</title>", ["</title>", ...tags].join("\n    "));
    },
  };
}

export default defineConfig({
  plugins: [preact(), head()],
  build: {
    outDir: "../dist",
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
