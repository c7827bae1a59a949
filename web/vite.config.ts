import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { defineConfig, type Plugin } from "vite";
import preact from "@preact/preset-vite";

// The server refuses cross-origin requests, so the dev proxy presents the
// server's own origin.
const server = "http://127.0.0.1:8080";

const earlyTheme = "src/early-theme.js";

// Puts src/early-theme.js first in the head as a classic script: a module script
// runs only once the document is parsed, after the first frame may be on screen.
// The build emits it as its own asset (with a content hash, like the others),
// which the hosts hash into their policy like every script.
function themeBeforePaint(): Plugin {
  let building = false;
  return {
    name: "tovik-theme-before-paint",
    configResolved(config) {
      building = config.command === "build";
    },
    buildStart() {
      if (!building) return;
      const source = readFileSync(fileURLToPath(new URL(earlyTheme, import.meta.url)), "utf8");
      this.emitFile({ type: "asset", name: "theme.js", source });
    },
    transformIndexHtml(html, context) {
      let src = `/${earlyTheme}`;
      if (context.bundle) {
        const asset = Object.values(context.bundle).find(
          (output) => output.type === "asset" && output.names.includes("theme.js"),
        );
        if (!asset) throw new Error("the early theme script was not emitted");
        src = `/${asset.fileName}`;
      }
      return html.replace("</title>", `</title>\n    <script src="${src}"></script>`);
    },
  };
}

export default defineConfig({
  plugins: [preact(), themeBeforePaint()],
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
