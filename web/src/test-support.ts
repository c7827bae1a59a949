// What the page's tests share: a signed-in view, and the wait that lets the
// last render's effects run before the test environment goes.
import { afterAll } from "vitest";
import type { View } from "./model";

export const signedInView: View = {
  username: "ada",
  name: "Ada",
  active: "w1",
  workspaces: [{ id: "w1", name: "Home", role: "owner" }],
  shortcuts: ["files"],
  activity: [],
};

// Preact runs a render's effects a frame later, or after 100 ms when no frame
// comes; the last of those must run before the test environment goes.
export function settleEffectsAtTheEnd() {
  afterAll(() => new Promise((resolve) => setTimeout(resolve, 150)));
}
