import "@fontsource-variable/inter";
import "./style.css";
import { render } from "preact";
import { App } from "./frame";
import { desktop, Session } from "./session";

const root = document.getElementById("root");

function mount() {
  if (root) render(<App session={new Session({ desktop })} />, root);
}

// The outline that index.html and the style sheet draw (background, sidebar and
// header in the chosen theme) reaches the screen first; laying out the whole
// frame for its first paint takes far longer. A hidden page gets no frames, so
// it draws at once.
if (document.visibilityState === "hidden") mount();
else requestAnimationFrame(() => setTimeout(mount));
