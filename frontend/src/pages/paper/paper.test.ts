import { describe, expect, it } from "vitest";
import { fullTextResult } from "../PaperDetailPage";
import { scopeLabel, wordCount } from "./NotesPanel";
import { cleanSelection, insertSelection, orNull, splitList } from "./editFields";
import { paneWidthForKey, parsePaneWidth } from "./paneWidth";

describe("right pane width", () => {
  it.each([
    ["299", 388],
    ["721", 388],
    ["wide", 388],
    [null, 388],
    ["", 388],
    ["300", 300],
    ["720", 720],
    ["512.5", 512.5],
  ])("stored %j gives %d", (text, width) => {
    expect(parsePaneWidth(text)).toBe(width);
  });

  it.each([
    ["ArrowLeft", 716, 720],
    ["ArrowLeft", 720, 720],
    ["ArrowRight", 310, 300],
    ["Home", 500, 300],
    ["End", 500, 720],
    ["a", 500, null],
  ])("%s at %d gives %j", (key, from, to) => {
    expect(paneWidthForKey(key, from)).toBe(to);
  });
});

describe("edit dialog fields", () => {
  it("joins a word a soft hyphen split at a line end", () => {
    expect(cleanSelection("  Atten\u00ad\n  tion is   all\nyou need ")).toBe("Attention is all you need");
  });

  it.each([
    ["", "B", "; ", "B"],
    ["A  ", "B", "; ", "A; B"],
    ["A;", "B", "; ", "A; B"],
    ["A; ", "B", "; ", "A; B"],
    ["Part one", "two", " ", "Part one two"],
    ["x, y,", "z", ", ", "x, y, z"],
  ])("inserting into %j", (field, sel, sep, expected) => {
    expect(insertSelection(field, sel, sep)).toBe(expected);
  });

  it.each([
    ["A; B; A;", ";", ["A", "B"]],
    [" ; ;", ";", []],
    ["ml, ML, ml ,", ",", ["ml", "ML"]],
  ] as const)("%j split at %s", (text, sep, list) => {
    expect(splitList(text, sep)).toEqual(list);
  });

  it.each([["  ", null], ["", null], [" cs.LG ", "cs.LG"]])("%j is sent as %j", (text, sent) => {
    expect(orNull(text)).toBe(sent);
  });
});

describe("paper page texts", () => {
  it.each([
    [{ source_id: "a", version: 0, indexed: true, chars: 12345 }, "Indexed 12,345 characters"],
    [{ source_id: "a", version: 0, indexed: true }, "No TeX source found; marked as checked"],
    [{ source_id: "a", version: 0, indexed: true, chars: 0 }, "No TeX source found; marked as checked"],
    [{ source_id: "a", version: 0, indexed: false, reason: "not an arXiv paper" }, "not an arXiv paper"],
  ])("full-text answer %j reads %j", (answer, text) => {
    expect(fullTextResult(answer as Parameters<typeof fullTextResult>[0])).toBe(text);
  });

  it.each([
    ["", 0],
    ["  \n ", 0],
    ["one", 1],
    ["three  words\there", 3],
  ])("%j has %d words", (text, n) => {
    expect(wordCount(text)).toBe(n);
  });

  it.each([
    [null, "Global"],
    [4, "Reading group"],
    [9, "Project-scoped"],
  ])("scope %j is labelled %j", (scope, label) => {
    expect(scopeLabel(scope, [{ id: 4, name: "Reading group", color_hex: "#4caf88" }]).label).toBe(label);
  });
});
