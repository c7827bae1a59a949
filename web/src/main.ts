import "./style.css";

const root = document.getElementById("root");
if (root) root.textContent = "TOVIK";
