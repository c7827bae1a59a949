import { describe, expect, it } from "vitest";
import { lookup, matches } from "./pages";

describe("page lookup", () => {
  it.each([
    ["#overview", "overview"],
    ["#inbox", "inbox"],
    ["#settings", "settings"],
    ["#dashboard", "overview"],
    ["#analytics", "overview"],
    ["#customers", "business"],
    ["#tasks", "projects"],
    ["#finances", "finance"],
    ["", "overview"],
    ["#", "overview"],
    ["#nothing", "overview"],
    ["#Files", "overview"],
    ["#files ", "overview"],
    ["#toString", "overview"],
    ["#constructor", "overview"],
  ])("%j shows %s", (hash, id) => expect(lookup(hash).id).toBe(id));
});

describe("palette matching", () => {
  const names = (query: string) => matches(query).map((page) => page.name);
  it.each([
    [" in ", ["Unified Inbox", "Business", "Finance", "Settings"]],
    ["SET", ["Settings"]],
    ["xyz", []],
    ["&", ["Docs & Sheets"]],
  ])("%j", (query, expected) => expect(names(query)).toEqual(expected));

  it("an empty or blank query lists all eleven in catalog order", () => {
    expect(names("")).toHaveLength(11);
    expect(names("   ")[0]).toBe("Overview");
    expect(names("\t")[10]).toBe("Settings");
  });
});
