// What both bridge scripts leave on the page: the marker, true, and the
// invoke function, neither of which a page script can replace or delete.
import assert from "node:assert/strict";
import vm from "node:vm";

export function assertFixedGlobals(context) {
  const global = (name) => vm.runInContext(name, context);
  assert.equal(global("__TOVIK_DESKTOP__"), true);
  assert.equal(typeof global("__TOVIK_INVOKE__"), "function");
  vm.runInContext("try { __TOVIK_DESKTOP__ = false; __TOVIK_INVOKE__ = null; } catch {}", context);
  vm.runInContext("delete globalThis.__TOVIK_INVOKE__", context);
  assert.equal(global("__TOVIK_DESKTOP__"), true);
  assert.equal(typeof global("__TOVIK_INVOKE__"), "function");
  for (const name of ["__TOVIK_DESKTOP__", "__TOVIK_INVOKE__"]) {
    const kept = global(`Object.getOwnPropertyDescriptor(globalThis, "${name}")`);
    assert.equal(kept.writable || kept.configurable, false, name);
  }
}
