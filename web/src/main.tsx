import "@fontsource-variable/inter";
import "./style.css";
import { render } from "preact";
import { App } from "./frame";
import { desktop, Session } from "./session";

const root = document.getElementById("root");
if (root) render(<App session={new Session({ desktop })} />, root);
