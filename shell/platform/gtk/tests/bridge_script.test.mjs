// The page's side of the WebKitGTK bridge (bridge.js), run in a fresh context
// with a stand-in for fetch: node --test bridge_script.test.mjs
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import test from "node:test";
import vm from "node:vm";
import { assertFixedGlobals } from "../../tests/globals.mjs";

const source = readFileSync(new URL("../bridge.js", import.meta.url), "utf8");
const root = "tovik://app/";

// A page with the bridge installed as window.cpp installs it; `sent` holds the
// requests it made, each answered by calling `answer(i, reply)` or `fail(i)`.
function page() {
  const sent = [];
  class Response {
    constructor(body) {
      this.body = body;
    }
    text() {
      return Promise.resolve(this.body);
    }
  }
  const fetch = (url, init) =>
    new Promise((resolve, reject) => {
      sent.push({ url, method: init.method, body: JSON.parse(init.body), resolve, reject });
    });
  const context = vm.createContext({ fetch, Response });
  vm.runInContext(`{\nconst bridge = ${source}\nbridge(${JSON.stringify(root)});\n}\n`, context);
  const answer = (i, reply) => sent[i].resolve(new Response(JSON.stringify(reply)));
  const fail = (i) => sent[i].reject(new TypeError("Load failed"));
  return { context, sent, answer, fail, global: (name) => vm.runInContext(name, context) };
}

// Lets the bridge's awaits run.
const settle = () => new Promise((resolve) => setImmediate(resolve));

test("the marker is true, neither global can be replaced, and nothing else is left", () => {
  const { context, global } = page();
  assertFixedGlobals(context);
  assert.equal(global("typeof bridge"), "undefined");
});

test("a call is a POST of its command and arguments to the root", async () => {
  const { sent, answer, global } = page();
  const call = global("__TOVIK_INVOKE__")(7);
  await settle();
  assert.deepEqual(
    sent.map(({ url, method, body }) => ({ url, method, body })),
    [{ url: root, method: "POST", body: { command: "7", args: {} } }],
  );
  answer(0, { ok: true, value: { username: "ada" } });
  assert.deepEqual(structuredClone(await call), { username: "ada" }); // from the page's realm
});

test("each call is sent only once the one before it is answered", async () => {
  const { sent, answer, fail, global } = page();
  const invoke = global("__TOVIK_INVOKE__");
  const first = invoke("workspace", { action: { kind: "current" } });
  const second = invoke("workspace", { action: { kind: "logout" } });
  const third = invoke("workspace", { action: { kind: "me" } });
  await settle();
  assert.equal(sent.length, 1);
  answer(0, { ok: false, error: "busy" });
  await assert.rejects(first, (error) => error === "busy");
  await settle();
  assert.equal(sent.length, 2);
  assert.deepEqual(sent[1].body.args, { action: { kind: "logout" } });
  // A request that fails rejects its call and still lets the next one go.
  fail(1);
  await assert.rejects(second, TypeError);
  await settle();
  assert.equal(sent.length, 3);
  answer(2, { ok: true, value: null });
  assert.equal(await third, null);
});

test("a page script that replaces fetch, JSON or Promise later changes nothing", async () => {
  const { context, sent, answer, global } = page();
  vm.runInContext(
    "fetch = () => { throw new Error('taken'); }; JSON.parse = () => 'taken'; Promise = null;",
    context,
  );
  const call = global("__TOVIK_INVOKE__")("workspace", {});
  await settle();
  assert.equal(sent.length, 1);
  answer(0, { ok: true, value: 5 });
  assert.equal(await call, 5);
});

// A page with a document: its root element's data-theme, its controls, and
// the listeners and timers the bridge adds.
function documentPage(controls = [], globals = {}) {
  const observers = [];
  const listeners = [];
  const timers = [];
  const focused = [];
  const body = { tagName: "BODY" };
  const document = {
    documentElement: null,
    body,
    activeElement: body,
    querySelector: (selector) => (selector === ":modal" ? null : undefined),
  };
  body.querySelectorAll = () =>
    controls.map((control) => ({
      tabIndex: control.tabIndex ?? 0,
      matches: (selector) => selector === ":disabled" && control.disabled === true,
      closest: () => null,
      getClientRects: () => (control.hidden ? [] : [{}]),
      checkVisibility: () => !control.hidden,
      focus: () => focused.push(control.name),
    }));
  class MutationObserver {
    constructor(callback) {
      observers.push({ callback });
    }
    observe(target, options) {
      observers.at(-1).options = options;
    }
  }
  const sent = [];
  const fetch = (url, init) => {
    sent.push({ url, body: JSON.parse(init.body) });
    return new Promise(() => {});
  };
  const context = vm.createContext({
    fetch,
    Response: class {},
    document,
    MutationObserver,
    addEventListener: (type, listener, capture) => listeners.push({ type, listener, capture }),
    setTimeout: (callback) => timers.push(callback),
    ...globals,
  });
  vm.runInContext(`{\nconst bridge = ${source}\nbridge(${JSON.stringify(root)});\n}\n`, context);
  const press = (event, after) => {
    for (const { type, listener } of listeners) if (type === "keydown") listener(event);
    document.activeElement = after ?? body;
    for (const timer of timers.splice(0)) timer();
  };
  return { document, observers, sent, focused, press, listeners };
}

test("the theme the page shows is reported once per change, with the next start's, not as a call", () => {
  // Storage that works, then throws, then holds nothing the page stores.
  let kept = undefined;
  const localStorage = {
    getItem: (key) => {
      if (kept instanceof Error) throw kept;
      return key === "tovik.theme" ? kept : null;
    },
  };
  const { document, observers, sent } = documentPage([], { localStorage });
  assert.equal(observers.length, 1);
  assert.deepEqual([...observers[0].options.attributeFilter], ["data-theme"]);
  let theme = null;
  const show = (value, storage = value) => {
    theme = value;
    kept = storage;
    document.documentElement = { getAttribute: (name) => (name === "data-theme" ? theme : null) };
    observers[0].callback();
  };
  for (const value of ["dark", "dark", "light", "sepia", null, "dark"]) show(value);
  show("dark", new Error("storage blocked"));
  show("light", null);
  show("light", "sepia");
  assert.deepEqual(
    sent.map(({ url, body }) => [url, body]),
    [
      [root, { theme: "dark", next: "dark" }],
      [root, { theme: "light", next: "light" }],
      [root, { theme: "dark", next: "dark" }],
      [root, { theme: "dark", next: "system" }],
      [root, { theme: "light", next: "system" }],
    ],
  );
});

test("Tab that leaves the page goes round to the control at the other end", async (t) => {
  const controls = [
    { name: "hidden", hidden: true },
    { name: "skip" },
    { name: "unreachable", tabIndex: -1 },
    { name: "search" },
    { name: "off", disabled: true },
    { name: "last" },
  ];
  const tab = { key: "Tab", code: "Tab", shiftKey: false, defaultPrevented: false };
  // Shift+Tab comes from X as ISO_Left_Tab, which WebKit names "Unidentified".
  const back = { key: "Unidentified", code: "Tab", shiftKey: true, defaultPrevented: false };
  const cases = [
    { name: "Tab past the last control", event: tab, focused: ["skip"] },
    { name: "Shift+Tab before the first", event: back, focused: ["last"] },
    { name: "a Tab that moved the focus", event: tab, after: { tagName: "A" }, focused: [] },
    { name: "a Tab the page handled", event: { ...tab, defaultPrevented: true }, focused: [] },
    { name: "Ctrl+Tab", event: { ...tab, ctrlKey: true }, focused: [] },
    { name: "another key", event: { ...tab, key: "a", code: "KeyA" }, focused: [] },
  ];
  for (const { name, event, after, focused } of cases) {
    await t.test(name, () => {
      const page = documentPage(controls);
      assert.equal(page.listeners.filter(({ type, capture }) => type === "keydown" && capture).length, 1);
      page.press(event, after);
      assert.deepEqual(page.focused, focused);
    });
  }
});
