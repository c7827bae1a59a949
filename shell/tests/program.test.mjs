// The desktop program end to end under a display: WebKitGTK's WebDriver drives
// tovik-automation, which this test starts itself so that it sees the exit status.
// node program.test.mjs --driver WebKitWebDriver --program tovik-automation
//   --shipped tovik [--dev tovik-dev --web web/] [--screenshot file.png]
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import test from "node:test";
import { parseArgs } from "node:util";

const { values: options } = parseArgs({
  options: {
    driver: { type: "string" },
    program: { type: "string" },
    shipped: { type: "string" },
    dev: { type: "string" },
    web: { type: "string" },
    screenshot: { type: "string" },
  },
});
for (const name of ["driver", "program", "shipped"])
  if (!options[name]) throw new Error(`--${name} is required`);

const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function freePort() {
  const server = net.createServer();
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

// Every program still running; a step that timed out leaves its program behind.
const running = new Set();

// A screen of its own: an Xvfb server of the given size ("1366x768"), and with
// `manager` openbox on it, so that frames and placement are a window manager's;
// a `panel` that many pixels tall along the bottom takes its room from the work area.
async function startScreen(size, { manager = false, panel = 0 } = {}) {
  const server = spawn("Xvfb", ["-displayfd", "1", "-nolisten", "tcp", "-screen", "0", `${size}x24`], {
    stdio: ["ignore", "pipe", "ignore"],
  });
  const number = await new Promise((resolve, reject) => {
    let text = "";
    server.stdout.on("data", (chunk) => {
      text += chunk;
      if (text.includes("\n")) resolve(text.trim());
    });
    server.on("exit", (code) => reject(new Error(`Xvfb ${size} ended with ${code}`)));
  });
  const env = { ...process.env, DISPLAY: `:${number}` };
  const screen = {
    display: env.DISPLAY,
    env,
    children: [server],
    stop() {
      for (const child of this.children) child.kill();
    },
  };
  if (manager) {
    screen.children.unshift(spawn("openbox", [], { env, stdio: "ignore" }));
    // The manager is up once it names itself on the root window.
    while (!/window id/.test(x11(screen, "xprop", ["-root", "_NET_SUPPORTING_WM_CHECK"]))) await pause(50);
  }
  if (panel > 0) {
    const [width, height] = size.split("x").map(Number);
    const geometry = `${width}x${panel}+0+${height - panel}`;
    const bar = spawn("xmessage", ["-name", "panel", "-geometry", geometry, "panel"], { env, stdio: "ignore" });
    screen.children.unshift(bar);
    let id = "";
    while (!id) {
      id = x11(screen, "xdotool", ["search", "--onlyvisible", "--name", "^panel$"]).trim();
      await pause(50);
    }
    // Bottom strut across the whole width.
    const strut = [0, 0, 0, panel, 0, 0, 0, 0, 0, 0, 0, width - 1].join(",");
    const name = "_NET_WM_STRUT_PARTIAL";
    x11(screen, "xprop", ["-id", id, "-f", name, "32c", "-set", name, strut]);
    while (workArea(screen)[3] !== height - panel) await pause(50);
  }
  return screen;
}

// The first desktop's work area as [x, y, width, height], or the screen's size
// when no manager gives one.
function workArea(screen) {
  const given = /=\s*([\d, ]+)/.exec(x11(screen, "xprop", ["-root", "_NET_WORKAREA"]));
  if (given) return given[1].split(",").slice(0, 4).map(Number);
  const info = x11(screen, "xwininfo", ["-root"]);
  const length = (name) => Number(new RegExp(`${name}: (\\d+)`).exec(info)[1]);
  return [0, 0, length("Width"), length("Height")];
}

// One X client's output on `screen`; empty when it fails.
function x11(screen, file, args) {
  try {
    const stdio = ["ignore", "pipe", "ignore"];
    return execFileSync(file, args, { env: screen.env, encoding: "utf8", stdio });
  } catch {
    return "";
  }
}

// Every step runs on a large screen of its own, whatever screen the caller has.
const screen = await startScreen("1920x1200");
process.env.DISPLAY = screen.display;
process.on("exit", () => screen.stop());

// The programs' own session bus, so that a program of the user's, or another
// test's, never takes over a start (the program is one per user on its bus).
const bus = spawn("dbus-daemon", ["--session", "--nofork", "--print-address=1"], {
  stdio: ["ignore", "pipe", "ignore"],
});
const busAddress = await new Promise((resolve, reject) => {
  let text = "";
  bus.stdout.on("data", (chunk) => {
    text += chunk;
    if (text.includes("\n")) resolve(text.trim());
  });
  bus.on("exit", (code) => reject(new Error(`dbus-daemon ended with ${code}`)));
});
process.on("exit", () => bus.kill());

// Runs a program; `exited` settles with its status and everything it wrote to
// stderr. A variable given as null is taken out of its environment.
function launch(file, env, cwd = undefined) {
  const merged = { ...process.env, DBUS_SESSION_BUS_ADDRESS: busAddress, ...env };
  for (const [name, value] of Object.entries(merged)) if (value === null) delete merged[name];
  const child = spawn(file, [], { env: merged, cwd, stdio: ["ignore", "ignore", "pipe"] });
  let stderr = "";
  child.stderr.on("data", (chunk) => (stderr += chunk));
  running.add(child);
  const exited = new Promise((resolve) =>
    child.on("exit", (code, signal) => {
      running.delete(child);
      resolve({ code, signal, stderr });
    }),
  );
  return { child, exited };
}

async function stopAll() {
  const left = [...running];
  for (const child of left) child.kill("SIGKILL");
  await Promise.all(left.map((child) => new Promise((resolve) => child.once("exit", resolve))));
}

class Driver {
  static async start() {
    const port = await freePort();
    const process = spawn(options.driver, [`--port=${port}`], { stdio: "ignore" });
    const driver = new Driver(`http://127.0.0.1:${port}`, process);
    for (;;) {
      try {
        if ((await fetch(`${driver.base}/status`)).ok) return driver;
      } catch {
        // not listening yet
      }
      await pause(50);
    }
  }

  constructor(base, process) {
    this.base = base;
    this.process = process;
  }

  async send(method, route, body) {
    const response = await fetch(`${this.base}${route}`, {
      method,
      headers: { "content-type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const answer = await response.json();
    if (!response.ok) throw new Error(`${method} ${route}: ${JSON.stringify(answer.value)}`);
    return answer.value;
  }

  // Attaches to a program started with WEBKIT_INSPECTOR_SERVER=<address>.
  async attach(address) {
    for (;;) {
      try {
        const { sessionId } = await this.send("POST", "/session", {
          capabilities: { alwaysMatch: { "webkitgtk:browserOptions": { targetAddress: address } } },
        });
        return new Session(this, sessionId);
      } catch (error) {
        if (!/connect|refused|Failed/i.test(String(error))) throw error;
        await pause(100);
      }
    }
  }

  stop() {
    this.process.kill();
  }
}

class Session {
  constructor(driver, id) {
    this.driver = driver;
    this.route = `/session/${id}`;
  }
  send(method, route, body) {
    return this.driver.send(method, `${this.route}${route}`, body);
  }
  run(script, ...args) {
    return this.send("POST", "/execute/sync", { script, args });
  }
  // Runs `body` as an async function and gives its result.
  async evaluate(body, ...args) {
    const script = `const done = arguments[arguments.length - 1];
      (async (...args) => { ${body} })(...Array.from(arguments).slice(0, -1))
        .then((value) => done({ value }), (error) => done({ error: String(error) }));`;
    const answer = await this.send("POST", "/execute/async", { script, args });
    if ("error" in answer) throw new Error(answer.error);
    return answer.value;
  }
  // The page's own bridge: { ok } when the promise resolves, { rejected } otherwise.
  invoke(command, args) {
    return this.evaluate(
      `try { return { ok: await __TOVIK_INVOKE__(args[0], args[1]) }; }
       catch (rejected) { return { rejected }; }`,
      command,
      args,
    );
  }
  workspace(action) {
    return this.invoke("workspace", { action });
  }
  // Polls across a reload too: a script caught by the page's unload is asked again.
  async until(condition, ...args) {
    for (;;) {
      try {
        if (await this.run(`return Boolean((() => { ${condition} })(...arguments));`, ...args)) return;
      } catch (error) {
        if (!/no such frame|unload/.test(String(error?.message ?? error))) throw error;
      }
      await pause(50);
    }
  }
  // WebKitGTK's driver cannot synthesise pointer and key input on GTK 4, so
  // these act through the DOM, as the user's click and typing would.
  async click(selector) {
    await this.run(`document.querySelector(arguments[0]).click();`, selector);
  }
  async type(selector, text) {
    await this.run(
      `const input = document.querySelector(arguments[0]);
       input.focus();
       input.value = arguments[1];
       input.dispatchEvent(new Event("input", { bubbles: true }));`,
      selector,
      text,
    );
  }
  // Closes the window as its user would, then ends the session.
  async closeWindow() {
    await this.send("DELETE", "/window");
    await this.end();
  }
  async end() {
    try {
      await this.driver.send("DELETE", this.route);
    } catch {
      // already over
    }
  }
}

// One run of tovik-automation (or another driven build) with the given user data
// folder, under a driver session.
async function startProgram(driver, home, program = options.program, env = {}) {
  const address = `127.0.0.1:${await freePort()}`;
  const run = launch(program, { ...env, XDG_DATA_HOME: home, WEBKIT_INSPECTOR_SERVER: address });
  const session = await Promise.race([
    driver.attach(address),
    run.exited.then(({ code, stderr }) => {
      throw new Error(`the program ended with ${code} before a session began: ${stderr}`);
    }),
  ]);
  // The page's script has run once its frame is drawn.
  await session.until(`return document.querySelector("h1") !== null;`);
  return { ...run, session };
}

// Runs `body` with a started program; whatever happens, the session ends and
// the program does not outlive the test.
async function withProgram(driver, home, body, file, env = {}) {
  const program = await startProgram(driver, home, file, env);
  try {
    return await body(program);
  } finally {
    await program.session.end();
    if (program.child.exitCode === null && program.child.signalCode === null) program.child.kill();
  }
}

// Reads the screen with ImageMagick's `import`. Under load Xvfb now and then
// refuses a new client for a moment, so a failed attempt is tried again.
async function readScreen(args) {
  for (let attempt = 1; ; attempt++) {
    try {
      return execFileSync("import", ["-window", "root", ...args], { encoding: "utf8", maxBuffer: 64 * 1024 * 1024 });
    } catch (error) {
      if (attempt === 20) throw error;
      await pause(250);
    }
  }
}

// How many pixels of the screen have each colour ("#rrggbb").
async function colours() {
  const text = await readScreen(["-depth", "8", "-format", "%c", "histogram:info:-"]);
  const counts = new Map();
  for (const match of text.matchAll(/^\s*(\d+):.*?(#[0-9A-F]{6})\b/gim))
    counts.set(match[2].toLowerCase(), Number(match[1]));
  return counts;
}

// The page's local storage file inside the web view's profile, once it exists.
function storageFile(home) {
  const storage = path.join(home, "app.tovik.desktop", "webview", "data", "storage");
  if (!fs.existsSync(storage)) return null;
  for (const origin of fs.readdirSync(storage)) {
    const inner = path.join(storage, origin);
    if (!fs.statSync(inner).isDirectory()) continue;
    for (const partition of fs.readdirSync(inner)) {
      const file = path.join(inner, partition, "LocalStorage", "localstorage.sqlite3");
      if (fs.existsSync(file)) return file;
    }
  }
  return null;
}

// WebKit keeps each value as UTF-16LE text.
// The web processes may still hold the file for a moment after the program ends.
const sql = (file, statement) =>
  execFileSync("sqlite3", ["-cmd", ".timeout 30000", file, statement], { encoding: "utf8" }).trim();

function storedTheme(home) {
  const file = storageFile(home);
  if (!file) return null;
  const hex = sql(file, "SELECT hex(value) FROM ItemTable WHERE key='tovik.theme'");
  return hex ? Buffer.from(hex, "hex").toString("utf16le") : null;
}

function storeTheme(home, theme) {
  const hex = Buffer.from(theme, "utf16le").toString("hex");
  sql(storageFile(home), `UPDATE ItemTable SET value=x'${hex}' WHERE key='tovik.theme'`);
}

const background = { light: "#f7f7f5", dark: "#141414" };

// Waits until the page's background covers a good part of the window in
// either theme (a web view not yet painted is white); gives the theme.
async function shownTheme() {
  for (;;) {
    const counts = await colours();
    for (const [theme, value] of Object.entries(background))
      if ((counts.get(value) ?? 0) > 100_000) return theme;
    await pause(100);
  }
}

// A step that hangs fails with its name instead of holding the whole run.
const bounded = { timeout: 90_000 };

const user = {
  name: "Ada Lovelace",
  workspace: "Analytical Engine",
  username: "ada",
  password: "correct horse battery staple",
};

// The program's windows on screen.
function windows() {
  try {
    return execFileSync("xdotool", ["search", "--onlyvisible", "--name", "^TOVIK$"], { encoding: "utf8" })
      .split("\n")
      .filter(Boolean);
  } catch {
    return []; // xdotool fails when it finds none
  }
}

const modeOf = (file) => fs.statSync(file).mode & 0o777;

// Waits until the program's page is on screen; fails if the program ends first.
async function onScreen(run) {
  await Promise.race([
    shownTheme(),
    run.exited.then(({ code, stderr }) => {
      throw new Error(`the program ended with ${code}: ${stderr}`);
    }),
  ]);
  return run;
}

async function stop(run) {
  run.child.kill();
  return run.exited;
}

test("the desktop program", async (t) => {
  // As most sessions have it: what is private must not depend on the umask.
  process.umask(0o022);
  const root = fs.mkdtempSync(path.join(os.tmpdir(), "tovik-program-"));
  const home = path.join(root, "home");
  const folder = path.join(home, "app.tovik.desktop");
  fs.mkdirSync(home);
  let driver = await Driver.start();
  // A step that timed out leaves its program and its driver session behind;
  // the next steps start afresh instead of failing for that.
  t.afterEach(async () => {
    if (running.size === 0) return;
    await stopAll();
    driver.stop();
    driver = await Driver.start();
  });
  t.after(async () => {
    driver.stop();
    await stopAll();
    bus.kill();
    screen.stop();
    fs.rmSync(root, { recursive: true, force: true });
  });

  await t.test("first start: folder, store, bridge, policy, sign-up and theme", bounded, async () => {
    assert.equal(fs.existsSync(folder), false);
    await withProgram(driver, home, async ({ session, exited }) => {

      // The folder and its store exist before the page is served.
      const header = fs.readFileSync(path.join(folder, "workspace.sqlite3")).subarray(0, 16);
      assert.equal(header.toString("latin1"), "SQLite format 3\0");
      // Other accounts on the machine read neither the store nor the web profile.
      assert.equal(modeOf(folder), 0o700);
      assert.equal(modeOf(path.join(folder, "workspace.sqlite3")), 0o600);
      assert.equal(await session.run("return location.origin + location.pathname;"), "tovik://app/");

      // The window opens at its set size and cannot be made smaller than its minimum.
      const opened = await session.send("GET", "/window/rect");
      assert.deepEqual([opened.width, opened.height], [1340, 880]);
      // A fresh window's page fits: no scroll bar.
      await session.until(`return document.querySelector(".status") !== null;`);
      await session.evaluate(`await document.fonts.ready;`);
      const [height, inner] = await session.run(
        `return [document.documentElement.scrollHeight, innerHeight];`,
      );
      assert.ok(height <= inner, `the page is ${height} px tall in a ${inner} px window`);
      const shrunk = await session.send("POST", "/window/rect", { width: 500, height: 400 });
      assert.deepEqual([shrunk.width, shrunk.height], [760, 580]);
      assert.deepEqual(await session.run("return [innerWidth, innerHeight];"), [760, 580]);
      await session.send("POST", "/window/rect", { width: 1340, height: 880 });

      // The marker is true and cannot be changed; the bridge is in place.
      assert.deepEqual(
        await session.run(`"use strict";
          const before = Object.getOwnPropertyDescriptor(globalThis, "__TOVIK_DESKTOP__");
          let refused = false;
          try { globalThis.__TOVIK_DESKTOP__ = false; } catch { refused = true; }
          try { delete globalThis.__TOVIK_DESKTOP__; } catch { refused = refused && true; }
          return [before.value, before.writable, before.configurable, refused,
                  globalThis.__TOVIK_DESKTOP__, typeof globalThis.__TOVIK_INVOKE__];`),
        [true, false, false, true, true, "function"],
      );

      // Nobody is signed in at first.
      assert.deepEqual(await session.workspace({ kind: "current" }), { ok: null });

      // Only `workspace` exists; its argument is read before anything else.
      assert.deepEqual(await session.invoke("workspaces", { action: { kind: "current" } }), {
        rejected: "command workspaces not found",
    });
    assert.deepEqual(await session.invoke("plugin:window|close", {}), {
      rejected: "command plugin:window|close not found",
    });
    assert.deepEqual(await session.invoke("workspace", {}), {
      rejected:
        "invalid args `action` for command `workspace`: command workspace missing required key action",
    });
    assert.deepEqual(await session.workspace({ kind: "profile", name: "Ada" }), {
      rejected: "unauthorized",
    });

    // Every path that names no asset gets the page; HTML carries the policy.
    const served = await session.evaluate(`
      const root = await fetch("/"), other = await fetch("/no/such/page"),
            named = await fetch("/index.html");
      return { policy: root.headers.get("content-security-policy"),
               type: root.headers.get("content-type"),
               same: (await root.text()) === (await other.text()) &&
                     (await named.text()) === (await (await fetch("/")).text()) };`);
    assert.equal(served.same, true);
    assert.match(served.type, /^text\/html/);
    assert.match(served.policy, /script-src 'self'( 'sha256-[A-Za-z0-9+/]+=*')+/);
    assert.match(served.policy, /connect-src 'self'(;|$)/);
    assert.match(served.policy, /object-src 'none'/);
    assert.match(served.policy, /base-uri 'none'/);

    // A script from another origin and an inline script are both refused.
    const blocked = await session.evaluate(`
      const violations = [];
      document.addEventListener("securitypolicyviolation",
        (event) => violations.push([event.effectiveDirective, event.blockedURI]));
      const foreign = document.createElement("script");
      foreign.src = "http://127.0.0.1:9/elsewhere.js";
      const failed = new Promise((resolve) => { foreign.onerror = () => resolve("error");
                                                foreign.onload = () => resolve("load"); });
      document.head.append(foreign);
      const inline = document.createElement("script");
      inline.textContent = "globalThis.__inlineRan = true;";
      document.head.append(inline);
      const outcome = await failed;
      while (violations.length < 2) await new Promise((r) => setTimeout(r, 20));
      return { outcome, inline: globalThis.__inlineRan === true, violations };`);
    assert.equal(blocked.outcome, "error");
    assert.equal(blocked.inline, false);
    assert.deepEqual(
      blocked.violations.map(([directive]) => directive).sort(),
      ["script-src-elem", "script-src-elem"],
    );
    assert.ok(blocked.violations.some(([, uri]) => uri.startsWith("http://127.0.0.1:9")));
    assert.ok(blocked.violations.some(([, uri]) => uri === "inline"));

    // Sign up through the Settings page; it moves on to Overview.
    await session.run(`location.hash = "settings";`);
    await session.until(
      `return [...document.querySelectorAll("h2")].some((h) => h.textContent === "Sign in");`,
    );
    await session.click("form button[type=button]");
    await session.until(`return document.querySelector("input[name=workspace]") !== null;`);
    await session.type("input[name=name]", user.name);
    await session.type("input[name=workspace]", user.workspace);
    await session.type("input[name=username]", user.username);
    await session.type("input[name=password]", user.password);
    await session.click("form button[type=submit]");
    await session.until(`return location.hash === "#overview" &&
      document.querySelector("h1")?.textContent === "Overview";`);
    const signedIn = await session.workspace({ kind: "current" });
    assert.equal(signedIn.ok.username, user.username);
    assert.equal(signedIn.ok.name, user.name);
    assert.deepEqual(signedIn.ok.workspaces.map((w) => [w.name, w.role]), [[user.workspace, "owner"]]);

    // Choose the dark theme with the frame's switch.
    await session.click(`button[aria-label="Switch to dark theme"]`);
    await session.until(`return document.documentElement.dataset.theme === "dark";`);
    assert.equal(await session.run(`return localStorage.getItem("tovik.theme");`), "dark");

    // Painted, not only set. The picture comes from the X server: WebKit's
    // driver sometimes never answers a screenshot request under load.
    assert.equal(await shownTheme(), "dark");
    // The window keeps it for the next start, which styles the page in it once.
    const kept = path.join(folder, "webview", "window-theme");
    const read = () => (fs.existsSync(kept) ? fs.readFileSync(kept, "utf8") : null);
    for (const until = Date.now() + 10_000; read() !== "dark" && Date.now() < until; )
      await new Promise((resolve) => setTimeout(resolve, 50));
    assert.equal(read(), "dark");
    if (options.screenshot) {
      fs.mkdirSync(path.dirname(options.screenshot), { recursive: true });
      await readScreen(["-crop", "1340x880+0+0", "+repage", options.screenshot]);
    }

    // Closing the window ends the program normally.
    await session.closeWindow();
    const { code, signal } = await exited;
    assert.equal(signal, null);
    assert.equal(code, 0);
    });
  });

  await t.test("restart: signed out, the account and the theme remain", bounded, async () => {
    // Left readable by an older build: start-up takes the group and other bits off.
    fs.chmodSync(folder, 0o755);
    fs.chmodSync(path.join(folder, "workspace.sqlite3"), 0o644);
    await withProgram(driver, home, async ({ session, exited }) => {
      assert.equal(modeOf(folder), 0o700);
      assert.equal(modeOf(path.join(folder, "workspace.sqlite3")), 0o600);
      // A driven web view gets a fresh web storage each time (WebKit's rule for
      // automation), so the theme's survival is shown with the shipped program below.
      assert.deepEqual(await session.workspace({ kind: "current" }), { ok: null });
      await session.until(`return document.querySelector("h1")?.textContent === "Overview";`);
      const shown = await session.run(`return document.body.textContent;`);
      assert.equal(shown.includes(user.name), false);

      const { username, password } = user;
      const again = await session.workspace({ kind: "login", username, password });
      assert.equal(again.ok?.username, user.username);
      assert.deepEqual(await session.workspace({ kind: "current" }), again);
      assert.deepEqual(await session.workspace({ kind: "logout" }), { ok: null });

      // Calls made at once run in the order they were made, each answered with
      // its own result, and a page script that replaces the globals the bridge
      // uses afterwards sees none of it.
      const burst = await session.evaluate(
        `const seen = [];
         const { fetch: send } = globalThis, { text } = Response.prototype, { parse } = JSON;
         globalThis.fetch = (...a) => (seen.push("fetch"), send(...a));
         Response.prototype.text = function () { seen.push("text"); return text.call(this); };
         JSON.parse = (...a) => (seen.push("parse"), parse(...a));
         const call = (action) => __TOVIK_INVOKE__("workspace", { action })
           .then((value) => value?.username ?? value, (rejected) => ({ rejected }));
         const answers = await Promise.all([
           call({ kind: "current" }), call({ kind: "login", username: args[0], password: args[1] }),
           call({ kind: "current" }), call({ kind: "nonsense" }), call({ kind: "logout" }),
           call({ kind: "current" })]);
         Object.assign(globalThis, { fetch: send });
         Object.assign(Response.prototype, { text });
         JSON.parse = parse;
         return { answers, seen };`,
        username,
        password,
      );
      assert.deepEqual(burst.seen, []);
      assert.equal(burst.answers[3].rejected.startsWith("invalid args `action`"), true);
      assert.deepEqual(burst.answers.filter((_, i) => i !== 3),
        [null, user.username, user.username, null, null]);

      // A page from elsewhere shown in the window cannot call.
      await session.send("POST", "/url", { url: "data:text/html,<p>elsewhere</p>" });
      assert.deepEqual(await session.workspace({ kind: "current" }), {
        rejected: "calls are accepted only from the application's page",
      });

      await session.closeWindow();
      assert.equal((await exited).code, 0);
    });
  });

  await t.test("the shipped program keeps the theme in its data folder across a restart", bounded, async () => {
    const kept = path.join(root, "kept");
    fs.mkdirSync(kept);
    const first = launch(options.shipped, { XDG_DATA_HOME: kept });
    try {
      // The page stores its initial theme (the system's, light here) on start.
      assert.equal(await shownTheme(), "light");
      while (storedTheme(kept) !== "light") await pause(100);
    } finally {
      first.child.kill();
      await first.exited;
    }
    // What choosing dark leaves behind, written while the program is stopped.
    storeTheme(kept, "dark");

    const second = launch(options.shipped, { XDG_DATA_HOME: kept });
    try {
      assert.equal(await shownTheme(), "dark");
      assert.equal(storedTheme(kept), "dark");
    } finally {
      second.child.kill();
      await second.exited;
    }
  });

  await t.test("the development build shows the page from a live npm run dev", {
    ...bounded,
    skip: options.dev ? false : "no --dev build given",
  }, async () => {
    // A port chosen now, told to both the server and the build, so that runs
    // side by side (or anything else on the built-in 5173) do not meet. The
    // port can be taken between the choice and the server's start: then
    // another is chosen. Vite refuses a second dev server in one project
    // unless told it may: each run has its own port, so it may.
    let vite;
    let output = "";
    let stopped;
    let port;
    for (let attempt = 0; ; attempt++) {
      port = await freePort();
      // Under CI=true Vite colours its output, which splits the address with
      // escape codes: ask for plain text, and strip any that still come.
      vite = spawn("npm", ["run", "dev", "--", "--port", String(port), "--strictPort", "--bypass-lock"], {
        cwd: options.web,
        detached: true,
        stdio: ["ignore", "pipe", "pipe"],
        env: { ...process.env, NO_COLOR: "1" },
      });
      output = "";
      vite.stdout.on("data", (chunk) => (output += chunk));
      vite.stderr.on("data", (chunk) => (output += chunk));
      stopped = new Promise((resolve) => vite.on("exit", resolve));
      const ready = Date.now() + 60_000;
      while (!output.replace(/\x1b\[[0-9;]*m/g, "").includes(`127.0.0.1:${port}`)) {
        if (vite.exitCode !== null) break;
        if (Date.now() > ready) {
          process.kill(-vite.pid, "SIGTERM");
          await stopped;
          throw new Error(`npm run dev did not come up: ${output}`);
        }
        await pause(50);
      }
      if (vite.exitCode === null) break;
      if (!/already in use/i.test(output) || attempt === 4) throw new Error(`npm run dev ended: ${output}`);
    }
    try {
      const home = path.join(root, "dev");
      fs.mkdirSync(home);
      await withProgram(driver, home, async ({ session, exited }) => {
        assert.equal(await session.run("return location.origin;"), `http://127.0.0.1:${port}`);
        // Vite's own client runs in the page: this is the development server's page.
        assert.equal(
          await session.run(`return [...document.scripts].some((s) => s.src.endsWith("/@vite/client"));`),
          true,
        );
        assert.equal(await session.run("return document.documentElement.dataset.theme;"), "light");
        assert.deepEqual(await session.workspace({ kind: "current" }), { ok: null });
        await session.closeWindow();
        assert.equal((await exited).code, 0);
      }, options.dev, { TOVIK_DEV_SERVER: `http://127.0.0.1:${port}/` });
    } finally {
      process.kill(-vite.pid, "SIGTERM");
      await stopped;
    }
  });

  await t.test("a second start shows the window already open and ends with 0", bounded, async () => {
    const one = path.join(root, "one");
    fs.mkdirSync(one);
    const first = await onScreen(launch(options.shipped, { XDG_DATA_HOME: one }));
    try {
      assert.equal(windows().length, 1);
      const second = await launch(options.shipped, { XDG_DATA_HOME: one }).exited;
      assert.deepEqual([second.code, second.signal], [0, null], second.stderr);
      assert.equal(first.child.exitCode, null);
      assert.equal(windows().length, 1);

      // Without a session bus (none named, none in the runtime folder) a start
      // cannot find the first: it opens its own window.
      const alone = launch(options.shipped, {
        XDG_DATA_HOME: path.join(root, "alone"),
        XDG_RUNTIME_DIR: fs.mkdtempSync(path.join(root, "runtime-")),
        DBUS_SESSION_BUS_ADDRESS: null,
      });
      try {
        while (windows().length < 2) {
          if (alone.child.exitCode !== null) throw new Error((await alone.exited).stderr);
          await pause(100);
        }
      } finally {
        await stop(alone);
      }
    } finally {
      await stop(first);
    }
  });

  // A page from elsewhere shown in the window reaches the bridge's address in
  // every way a page can: the bridge's own function, fetch, a form's post, and
  // the application's own page framed in it. None of the registrations runs.
  await t.test("a page from elsewhere cannot call through the bridge's address", bounded, async () => {
    const pages = {
      "/": "<!doctype html><p>elsewhere</p>",
      "/frame": `<!doctype html><iframe src="tovik://app/"></iframe>`,
    };
    const elsewhere = http.createServer((request, response) => {
      response.writeHead(200, { "content-type": "text/html" });
      response.end(pages[new URL(request.url, "http://x").pathname] ?? "");
    });
    await new Promise((resolve) => elsewhere.listen(0, "127.0.0.1", resolve));
    const origin = `http://127.0.0.1:${elsewhere.address().port}`;
    const call = (username) =>
      JSON.stringify({
        command: "workspace",
        args: { action: { kind: "register", username, password: user.password, name: "M", workspace: "W" } },
      });
    const foreign = path.join(root, "foreign");
    fs.mkdirSync(foreign);
    try {
      await withProgram(driver, foreign, async ({ session }) => {
        const refusal = "calls are accepted only from the application's page";
        const show = async (url) => {
          await session.send("POST", "/url", { url });
          await session.until(`return location.href === arguments[0] && document.readyState === "complete";`, url);
        };
        await show(`${origin}/`);
        assert.deepEqual(
          await session.invoke("workspace", { action: JSON.parse(call("viabridge")).args.action }),
          { rejected: refusal },
        );
        const fetched = await session.evaluate(
          `try { return await (await fetch("tovik://app/", { method: "POST", body: args[0] })).text(); }
           catch (error) { return "failed: " + error; }`,
          call("viafetch"),
        );
        assert.doesNotMatch(fetched, /"ok":true/);

        // A text/plain form's body is NAME=VALUE: a name ending in an open
        // string makes it the call's JSON.
        const body = call("viaform");
        await session.run(
          `const form = document.createElement("form");
           Object.assign(form, { method: "post", action: "tovik://app/", enctype: "text/plain" });
           const input = document.createElement("input");
           Object.assign(input, { type: "hidden", name: arguments[0], value: arguments[1] });
           form.append(input);
           document.body.append(form);
           form.submit();`,
          `${body.slice(0, -1)},"pad":"`,
          '"}',
        );
        await session.until(`return location.protocol === "tovik:" && document.readyState === "complete";`);
        const answered = await session.run(`return document.body?.textContent ?? "";`);
        assert.doesNotMatch(answered, /"ok":true/);

        // The application's own page framed in a foreign one calls from its
        // own origin, and is refused all the same.
        await show(`${origin}/frame`);
        await session.until(`return document.querySelector("iframe")?.contentDocument === null;`);
        await session.send("POST", "/frame", { id: 0 });
        await session.until(`return document.querySelector("h1") !== null;`);
        const framed = await session.evaluate(
          `try { return await (await fetch("/", { method: "POST", body: args[0] })).text(); }
           catch (error) { return "failed: " + error; }`,
          call("viaframe"),
        );
        await session.send("POST", "/frame", { id: null });
        assert.doesNotMatch(framed, /"ok":true/);

        await show("tovik://app/");
        await session.until(`return document.querySelector("h1") !== null;`);
        assert.deepEqual(await session.workspace({ kind: "current" }), { ok: null });
        for (const username of ["viabridge", "viafetch", "viaform", "viaframe"])
          assert.deepEqual(await session.workspace({ kind: "login", username, password: user.password }), {
            rejected: "credentials",
          });
      });
    } finally {
      await new Promise((resolve) => elsewhere.close(resolve));
    }
  });

  // Behind another window that has the focus, the first window gets it back
  // from the second start.
  await t.test("a second start brings the first window forward", bounded, async () => {
    const home = path.join(root, "forward");
    fs.mkdirSync(home);
    const focused = () => execFileSync("xdotool", ["getwindowfocus"], { encoding: "utf8" }).trim();
    const first = await onScreen(launch(options.shipped, { XDG_DATA_HOME: home }));
    try {
      const [window] = windows();
      // A program of its own (no bus to find the first on) opens over it.
      const other = launch(options.shipped, {
        XDG_DATA_HOME: path.join(root, "forward-other"),
        XDG_RUNTIME_DIR: fs.mkdtempSync(path.join(root, "runtime-")),
        DBUS_SESSION_BUS_ADDRESS: null,
      });
      try {
        while (windows().length < 2 || focused() === window) {
          if (other.child.exitCode !== null) throw new Error((await other.exited).stderr);
          await pause(100);
        }
        const second = await launch(options.shipped, { XDG_DATA_HOME: home }).exited;
        assert.deepEqual([second.code, second.signal], [0, null], second.stderr);
        while (focused() !== window) await pause(100);
        assert.ok(windows().includes(window));
        assert.equal(first.child.exitCode, null);
      } finally {
        await stop(other);
      }
    } finally {
      await stop(first);
    }
  });

  // WebKit's own menu there offers Back, Forward, Stop and Reload; ours only
  // edits text, so off a text field there is no menu at all.
  await t.test("the right-click menu is there only to edit text", bounded, async () => {
    const menu = path.join(root, "menu");
    fs.mkdirSync(menu);
    await withProgram(driver, menu, async ({ session }) => {
      // Menus are windows of their own on X11.
      const shown = () => execFileSync("xwininfo", ["-root", "-children"], { encoding: "utf8" })
        .split("\n").filter((line) => /^\s+0x/.test(line)).length;
      const [window] = windows();
      execFileSync("xdotool", ["windowfocus", "--sync", window]);
      const before = shown();
      const rightClick = async (x, y) => {
        execFileSync("xdotool", ["mousemove", String(x), String(y), "click", "3"]);
        await pause(700);
      };
      await rightClick(700, 700);
      assert.equal(shown(), before, "a menu opened off a text field");

      await session.run(`location.hash = "settings";`);
      await session.until(`return document.querySelector("input[name=username]") !== null;`);
      const [x, y] = await session.run(`const box = document.querySelector("input[name=username]")
        .getBoundingClientRect(); return [box.x + box.width / 2, box.y + box.height / 2];`);
      for (let tries = 0; shown() === before && tries < 20; tries++) await rightClick(Math.round(x), Math.round(y));
      assert.equal(shown(), before + 1, "no menu on a text field");
      execFileSync("xdotool", ["key", "Escape"]);
    });
  });

  // The Menu key first: nothing it opens may hold the keyboard (WebKit's hidden
  // text view had its own editing menu pop up, and Ctrl+W then went to that).
  await t.test("Ctrl+Q and Ctrl+W close the window", bounded, async (t) => {
    for (const keys of [["ctrl+q"], ["ctrl+w"], ["Menu", "ctrl+w"]]) {
      await t.test(keys.join(" then "), async () => {
        const keyed = path.join(root, `keys-${keys.join("-")}`);
        fs.mkdirSync(keyed);
        const run = await onScreen(launch(options.shipped, { XDG_DATA_HOME: keyed }));
        const [window] = windows();
        execFileSync("xdotool", ["windowfocus", "--sync", window]);
        for (const key of keys) execFileSync("xdotool", ["key", "--clearmodifiers", key]);
        const { code, signal } = await run.exited;
        assert.deepEqual([code, signal], [0, null]);
      });
    }
  });

  // Real key presses on the shipped program (a driven web view goes round by
  // itself, so it would not show the window losing the focus). What the keys
  // did is read from the store: an account made with the keyboard alone.
  await t.test("the keyboard alone: the focus never leaves the page", bounded, async () => {
    const keyed = path.join(root, "keyboard");
    fs.mkdirSync(keyed);
    const run = await onScreen(launch(options.shipped, { XDG_DATA_HOME: keyed }));
    try {
      const [window] = windows();
      execFileSync("xdotool", ["windowfocus", "--sync", window]);
      const press = async (...keys) => {
        for (const key of keys) {
          execFileSync("xdotool", ["key", "--clearmodifiers", key]);
          await pause(400);
        }
      };
      const type = async (text) => {
        execFileSync("xdotool", ["type", "--delay", "40", text]);
        await pause(400);
      };
      // The palette, closed with Escape: Tab goes on at the top (the skip
      // link); Shift+Tab there goes round to the last control, Tab back to it.
      await press("ctrl+k", "Escape", "Tab", "shift+Tab", "Tab");
      // The skip link moves to the content, whose first control is Get
      // started; that leads to the Username field.
      await press("Return", "Tab", "Return");
      // Three Tabs to the Create-account toggle; its form's first field takes the focus.
      await press("Tab", "Tab", "Tab", "space");
      for (const [text, last] of [
        [user.name, false],
        [user.workspace, false],
        [user.username, false],
        [user.password, true],
      ]) {
        await type(text);
        await press(last ? "Return" : "Tab");
      }
      const store = path.join(keyed, "app.tovik.desktop", "workspace.sqlite3");
      const made = () => sql(store, "SELECT username || '|' || display_name FROM accounts");
      while (made() === "") await pause(200);
      assert.equal(made(), `${user.username}|${user.name}`);
    } finally {
      await stop(run);
    }
  });

  // GTK's dark preference is what WebKit's colour scheme for the page follows;
  // the select's list, validation bubbles and scroll bars go with it.
  await t.test("the window follows the page's theme, at start and on every change", bounded, async () => {
    const themed = path.join(root, "themed");
    fs.mkdirSync(themed);
    await withProgram(driver, themed, async ({ session }) => {
      const dark = `return matchMedia("(prefers-color-scheme: dark)").matches;`;
      await session.until(`return document.documentElement.dataset.theme === "light";`);
      assert.equal(await session.run(dark), false);
      await session.click(`button[aria-label="Switch to dark theme"]`);
      await session.until(dark);
      await session.click(`button[aria-label="Switch to light theme"]`);
      await session.until(`return !matchMedia("(prefers-color-scheme: dark)").matches;`);
      // A start with a stored theme: the window takes it before any change.
      await session.run(`localStorage.setItem("tovik.theme", "dark"); location.reload();`);
      await session.until(`return document.documentElement.dataset.theme === "dark" &&
        document.querySelector("h1") !== null;`);
      await session.until(dark);
    });
  });

  // Sizes measured by the X server: the inner window, and the frame a manager adds.
  await t.test("the window fits the work area it opens in, at its set size where that fits", bounded, async (t) => {
    const [most, least] = [[1340, 880], [760, 580]];
    for (const { size, manager = false, panel = 0, scale = 1 } of [
      { size: "1366x768" },
      { size: "1366x768", manager: true },
      { size: "1366x768", manager: true, panel: 40 },
      { size: "1280x1024" },
      { size: "1280x1024", manager: true },
      { size: "2732x1536", manager: true, scale: 2 },
      { size: "1920x1200", manager: true },
    ]) {
      const name = [
        size,
        manager && "with a window manager",
        panel > 0 && `and a ${panel} px panel`,
        scale > 1 && `at scale ${scale}`,
      ];
      await t.test(name.filter(Boolean).join(" "), async () => {
        const own = await startScreen(size, { manager, panel });
        const home = path.join(root, `screen-${size}-${manager}-${panel}`);
        fs.mkdirSync(home);
        let over = false;
        try {
          const env = { DISPLAY: own.display, XDG_DATA_HOME: home, GDK_SCALE: String(scale) };
          const run = launch(options.shipped, env);
          const ended = run.exited.then(({ code, stderr }) => {
            throw new Error(`the program ended with ${code}: ${stderr}`);
          });
          // Shown, and framed when a manager frames it.
          const framed = async () => {
            while (!over) {
              const id = x11(own, "xdotool", ["search", "--onlyvisible", "--name", "^TOVIK$"]).trim();
              const extents = id && x11(own, "xprop", ["-id", id, "_NET_FRAME_EXTENTS"]);
              if (id && (!manager || /=/.test(extents))) return { id, extents };
              await pause(50);
            }
          };
          const { id, extents } = await Promise.race([framed(), ended]);
          const info = x11(own, "xwininfo", ["-id", id]);
          const field = (name) => Number(new RegExp(`${name}:\\s+(-?\\d+)`).exec(info)[1]);
          const [left, right, top, bottom] = (extents.split("=")[1] ?? "0,0,0,0").split(",").map(Number);
          const inner = [field("Width"), field("Height")];
          const frame = {
            x: field("Absolute upper-left X") - left,
            y: field("Absolute upper-left Y") - top,
            width: inner[0] + left + right,
            height: inner[1] + top + bottom,
          };
          const [x, y, width, height] = workArea(own);
          const shown = `a ${inner.join("x")} window framed at ${JSON.stringify(frame)} ` +
            `in the work area ${[x, y, width, height]}`;
          assert.ok(frame.x >= x && frame.y >= y, shown);
          assert.ok(frame.x + frame.width <= x + width && frame.y + frame.height <= y + height, shown);
          // Each side keeps its set length where that fits, and never goes below the minimum.
          const borders = [left + right, top + bottom];
          [width, height].forEach((length, side) => {
            const set = most[side] * scale;
            if (set + borders[side] <= length) assert.equal(inner[side], set, shown);
            assert.ok(inner[side] >= least[side] * scale, shown);
          });
          await stop(run);
        } finally {
          over = true;
          own.stop();
        }
      });
    }
  });

  // The XDG rules: an empty or relative folder counts as not given, so nothing
  // lands in the folder the program was started from.
  await t.test("an empty or relative HOME or XDG folder is not used", bounded, async (t) => {
    const elsewhere = path.join(root, "elsewhere");
    const cases = [
      {
        name: "empty HOME",
        env: {
          HOME: "",
          XDG_DATA_HOME: path.join(elsewhere, "data"),
          XDG_CACHE_HOME: path.join(elsewhere, "cache"),
          XDG_CONFIG_HOME: path.join(elsewhere, "config"),
        },
        store: path.join(elsewhere, "data", "app.tovik.desktop", "workspace.sqlite3"),
      },
      {
        name: "empty and relative XDG folders",
        env: { HOME: path.join(elsewhere, "home"), XDG_DATA_HOME: "", XDG_CACHE_HOME: ".cache", XDG_CONFIG_HOME: "config" },
        store: path.join(elsewhere, "home", ".local", "share", "app.tovik.desktop", "workspace.sqlite3"),
      },
    ];
    for (const { name, env, store } of cases) {
      await t.test(name, async () => {
        const started = fs.mkdtempSync(path.join(root, "started-"));
        const run = launch(options.shipped, env, started);
        try {
          await onScreen(run);
          assert.equal(fs.existsSync(store), true);
        } finally {
          await stop(run);
        }
        assert.deepEqual(fs.readdirSync(started), []);
      });
    }
  });

  await t.test("a store file that is not a database ends start-up with 101", bounded, async () => {
    const blocked = path.join(root, "not-a-database");
    fs.mkdirSync(path.join(blocked, "app.tovik.desktop"), { recursive: true });
    const store = path.join(blocked, "app.tovik.desktop", "workspace.sqlite3");
    const garbage = "this is not an SQLite database, just some text\n".repeat(200);
    fs.writeFileSync(store, garbage);
    const { code, stderr } = await launch(options.shipped, { XDG_DATA_HOME: blocked }).exited;
    assert.equal(code, 101);
    assert.match(stderr, /TOVIK could not start: Could not open the local workspace database/);
    assert.equal(fs.readFileSync(store, "utf8"), garbage);
  });

  await t.test("a data folder blocked by a file ends start-up with 101", bounded, async () => {
    const blocked = path.join(root, "blocked");
    fs.mkdirSync(blocked);
    fs.writeFileSync(path.join(blocked, "app.tovik.desktop"), "a file, not a folder");
    const { code, stderr } = await launch(options.shipped, { XDG_DATA_HOME: blocked }).exited;
    assert.equal(code, 101);
    assert.match(stderr, /TOVIK could not start: /);
    assert.doesNotMatch(stderr, /workspace database/);
    assert.equal(fs.statSync(path.join(blocked, "app.tovik.desktop")).isFile(), true);
  });

  // The web view's sandbox binds folders below these; one that is a file must
  // end start-up with a text, not abort the program.
  await t.test("a user folder that is a file ends start-up with 101 and a text", bounded, async (t) => {
    const file = path.join(root, "a-file");
    fs.writeFileSync(file, "not a folder");
    const fine = path.join(root, "fine");
    fs.mkdirSync(fine, { recursive: true });
    for (const [variable, text] of [
      ["XDG_DATA_HOME", /TOVIK could not start: .*a-file\/app\.tovik\.desktop: Not a directory/],
      ["XDG_CACHE_HOME", /TOVIK could not start: the web view cannot start: the user cache folder .*a-file is not a folder/],
      ["XDG_CONFIG_HOME", /TOVIK could not start: the web view cannot start: the user configuration folder .*a-file is not a folder/],
    ]) {
      await t.test(variable, async () => {
        const { code, signal, stderr } = await launch(options.shipped, {
          XDG_DATA_HOME: fine,
          [variable]: file,
        }).exited;
        assert.equal(signal, null);
        assert.equal(code, 101);
        assert.match(stderr, text);
      });
    }
    assert.equal(fs.readFileSync(file, "utf8"), "not a folder");
  });
});
