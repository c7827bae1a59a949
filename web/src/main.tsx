import "@fontsource-variable/inter";
import "./style.css";
import { keepTheme, takeOver, takeOverWhenShown } from "./first-screen";
import { App } from "./frame";
import { desktop, Session } from "./session";
import { initialTheme } from "./theme";

const root = document.getElementById("root");
if (root) {
  // The document came with the signed-out first screen drawn in it; the page
  // takes those nodes over (first-screen.ts says how), and what this start
  // draws otherwise (the date, another page, a signed-in view) follows. It
  // waits until that screen is on screen: drawing the whole page in the
  // interpreter would hold the first paint back by a frame or two.
  keepTheme(root, initialTheme());
  takeOverWhenShown(() => takeOver(root, <App session={new Session({ desktop })} />));
}
