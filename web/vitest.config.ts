import { defineConfig } from "vitest/config";
import preact from "@preact/preset-vite";

// Local-time formats are checked against fixed expectations.
process.env.TZ = "UTC";

export default defineConfig({
  plugins: [preact()],
  test: {
    environment: "happy-dom",
    include: ["src/**/*.test.{ts,tsx}"],
  },
});
