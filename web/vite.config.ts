import { defineConfig } from "vite";
import preact from "@preact/preset-vite";

// The server refuses cross-origin requests, so the dev proxy presents the
// server's own origin.
const server = "http://127.0.0.1:8080";

export default defineConfig({
  plugins: [preact()],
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
