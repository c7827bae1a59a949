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
