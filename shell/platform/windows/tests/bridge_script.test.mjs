// The page's side of the WebView2 bridge (bridge.js), run in a fresh context
// with a stand-in for window.chrome.webview: node --test bridge_script.test.mjs
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import test from "node:test";
import vm from "node:vm";
import { assertFixedGlobals } from "../../tests/globals.mjs";

const source = readFileSync(new URL("../bridge.js", import.meta.url), "utf8");

// A page with the bridge installed; `sent` holds what it posted, `reply` answers.
function page() {
  const sent = [];
  const listeners = [];
  const webview = {
    postMessage(message) {
      sent.push(structuredClone(message));
    },
    addEventListener(type, listener) {
      if (type === "message") listeners.push(listener);
    },
  };
  const context = vm.createContext({ window: { chrome: { webview } } });
  vm.runInContext(source, context);
  const reply = (data) => listeners.forEach((listener) => listener({ data }));
  return { context, sent, reply, global: (name) => vm.runInContext(name, context) };
}

test("the marker is true and neither global can be replaced", () => {
  assertFixedGlobals(page().context);
});

test("each call posts its command and arguments with a fresh id", () => {
  const { sent, global } = page();
  const invoke = global("__TOVIK_INVOKE__");
  invoke("workspace", { action: { kind: "current" } });
  invoke(7);
  assert.deepEqual(sent, [
    { id: 1, command: "workspace", args: { action: { kind: "current" } } },
    { id: 2, command: "7", args: {} },
  ]);
});

test("answers settle the call of their id, in any order, once", async () => {
  const { sent, reply, global } = page();
  const invoke = global("__TOVIK_INVOKE__");
  const first = invoke("workspace", { action: { kind: "current" } });
  const second = invoke("workspace", { action: { kind: "logout" } });
  reply({ id: sent[1].id, ok: false, error: "busy" });
  reply({ id: sent[0].id, ok: true, value: { username: "ada" } });
  reply({ id: sent[0].id, ok: true, value: "again" }); // already settled: ignored
  assert.deepEqual(await first, { username: "ada" });
  await assert.rejects(second, (error) => error === "busy");
});

test("messages that answer no call are ignored", async () => {
  const { reply, global } = page();
  const call = global("__TOVIK_INVOKE__")("workspace", {});
  for (const data of [null, "text", 1, {}, { id: 99, ok: true, value: 1 }]) reply(data);
  reply({ id: 1, ok: true, value: null });
  assert.equal(await call, null);
});

test("a page script that replaces Promise or postMessage later changes nothing", async () => {
  const { context, sent, reply, global } = page();
  vm.runInContext(
    "window.chrome.webview.postMessage = () => { throw new Error('taken'); }; Promise = null;",
    context,
  );
  const call = global("__TOVIK_INVOKE__")("workspace", {});
  assert.equal(sent.length, 1);
  reply({ id: 1, ok: true, value: 5 });
  assert.equal(await call, 5);
});

test("the theme the page shows is reported once per change, with the next start's", () => {
  const sent = [];
  const webview = { postMessage: (m) => sent.push(structuredClone(m)), addEventListener() {} };
  // A document whose root appears after the bridge runs, as at document creation.
  const document = { documentElement: null };
  const observers = [];
  class MutationObserver {
    constructor(callback) {
      this.callback = callback;
      observers.push(this);
    }
    observe(target, options) {
      this.target = target;
      this.options = options;
    }
  }
  // Storage that works, then throws, then holds nothing the page stores.
  let kept = undefined;
  const localStorage = {
    getItem: (key) => {
      if (kept instanceof Error) throw kept;
      return key === "tovik.theme" ? kept : null;
    },
  };
  const context = vm.createContext({
    window: { chrome: { webview } },
    document,
    MutationObserver,
    localStorage,
  });
  vm.runInContext(source, context);
  assert.equal(observers.length, 1);
  assert.equal(observers[0].target, document);
  assert.deepEqual([...observers[0].options.attributeFilter], ["data-theme"]);
  let theme = null;
  const show = (value, storage = value) => {
    theme = value;
    kept = storage;
    document.documentElement = { getAttribute: (name) => (name === "data-theme" ? theme : null) };
    observers[0].callback([]);
  };
  for (const value of ["dark", "dark", "light", "blue", null, "dark"]) show(value);
  show("dark", new Error("storage blocked"));
  show("light", null);
  show("light", "sepia");
  assert.deepEqual(sent, [
    { theme: "dark", next: "dark" },
    { theme: "light", next: "light" },
    { theme: "dark", next: "dark" },
    { theme: "dark", next: "system" },
    { theme: "light", next: "system" },
  ]);
});
