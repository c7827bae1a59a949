import { afterAll, afterEach, expect, it } from "vitest";
import { render } from "preact";
import type { View } from "./model";
import { App } from "./frame";
import { Session, settled } from "./session";

// Preact runs a render's effects a frame later, or after 100 ms when no frame
// comes; the last of those must run before the test environment goes.
afterAll(() => new Promise((resolve) => setTimeout(resolve, 150)));

const view: View = {
  username: "ada",
  name: "Ada",
  active: "w1",
  workspaces: [{ id: "w1", name: "Home", role: "owner" }],
  shortcuts: ["files"],
  activity: [],
};

let root: HTMLElement | undefined;

afterEach(() => {
  if (root) render(null, root);
  root?.remove();
});

// A warm connection can answer the first read before the browser's next frame;
// the frame must still draw that answer. No act(): it would run the effects early.
it("draws a first answer that arrives before the next frame", async () => {
  root = document.createElement("div");
  document.body.append(root);
  const session = new Session({ desktop: false, transport: settled(() => Promise.resolve(view)) });
  render(<App session={session} />, root);
  await new Promise((resolve) => setTimeout(resolve, 250));
  expect(session.view).toEqual(view);
  expect(root.textContent).toContain("Welcome back, Ada.");
});
