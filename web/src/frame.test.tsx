import { afterEach, expect, it } from "vitest";
import { render } from "preact";
import { App } from "./frame";
import { Session, settled } from "./session";
import { settleEffectsAtTheEnd, signedInView } from "./test-support";

settleEffectsAtTheEnd();

const view = signedInView;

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
