import { defineConfig } from "vitest/config";
import preact from "@preact/preset-vite";

// Local-time formats are checked against fixed expectations.
process.env.TZ = "UTC";

// The time formats run again in zones far either side of UTC, where a day
// computed in UTC differs from the local one.
const zones = ["Pacific/Kiritimati", "Pacific/Pago_Pago"];

export default defineConfig({
  plugins: [preact()],
  test: {
    environment: "happy-dom",
    projects: [
      { extends: true, test: { name: "page", include: ["src/**/*.test.{ts,tsx}"] } },
      ...zones.map((zone) => ({
        extends: true as const,
        test: { name: zone, include: ["src/time.test.ts"], env: { TZ: zone } },
      })),
    ],
  },
});
