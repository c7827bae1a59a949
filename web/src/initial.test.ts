import { describe, expect, it } from "vitest";
import { initial } from "./initial";

describe("initial", () => {
  it.each<[string, string | undefined, string]>([
    ["nobody signed in", undefined, "T"],
    ["an empty name", "", "T"],
    ["a plain letter", "ada", "A"],
    ["a precomposed accent", "élodie", "É"],
    ["an accent typed as a combining mark", "e\u0301lodie", "E\u0301"],
    ["two combining marks", "a\u0308\u0301x", "A\u0308\u0301"],
    ["a family of four joined emoji", "👩‍👩‍👧‍👦 Home", "👩‍👩‍👧‍👦"],
    ["a flag", "🏳️‍🌈 Pride", "🏳️‍🌈"],
    ["a skin tone", "👋🏽 hi", "👋🏽"],
    ["a Hebrew letter", "רות", "ר"],
    ["Devanagari with a vowel sign", "किरण", "कि"],
  ])("%s", (_, name, expected) => expect(initial(name)).toBe(expected));
});
