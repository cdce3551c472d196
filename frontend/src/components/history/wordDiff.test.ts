import { describe, expect, it } from "vitest";
import { tokenize, wordDiff, type DiffPiece } from "./wordDiff";

const apply = (pieces: DiffPiece[], keep: "del" | "add") =>
  pieces
    .filter((p) => p.kind === "same" || p.kind === keep)
    .map((p) => p.text)
    .join("");

describe("wordDiff", () => {
  it.each([
    ["", "", []],
    ["a", "a", [{ kind: "same", text: "a" }]],
    ["", "new text", [{ kind: "add", text: "new text" }]],
    ["old text", "", [{ kind: "del", text: "old text" }]],
    [
      "the quick fox",
      "the slow fox",
      [
        { kind: "same", text: "the " },
        { kind: "del", text: "quick" },
        { kind: "add", text: "slow" },
        { kind: "same", text: " fox" },
      ],
    ],
    [
      "a b",
      "a  b c",
      [
        { kind: "same", text: "a" },
        { kind: "del", text: " " },
        { kind: "add", text: "  " },
        { kind: "same", text: "b" },
        { kind: "add", text: " c" },
      ],
    ],
  ] as Array<[string, string, DiffPiece[]]>)("%j → %j", (before, after, want) => {
    expect(wordDiff(before, after)).toEqual(want);
  });

  it("splits into runs of white space and of other characters", () => {
    expect(tokenize("  a\tb\n\nc  ")).toEqual(["  ", "a", "\t", "b", "\n\n", "c", "  "]);
    expect(tokenize("")).toEqual([]);
  });

  it("gives back both texts and keeps the longest common part", () => {
    const before = "one two three four five six seven";
    const after = "zero one three four six seven eight";
    const d = wordDiff(before, after);
    expect(apply(d, "del")).toBe(before);
    expect(apply(d, "add")).toBe(after);
    // White space counts as tokens, and a tie drops the old token first.
    expect(d).toEqual([
      { kind: "del", text: "one" },
      { kind: "add", text: "zero" },
      { kind: "same", text: " " },
      { kind: "del", text: "two" },
      { kind: "add", text: "one" },
      { kind: "same", text: " three four " },
      { kind: "del", text: "five " },
      { kind: "same", text: "six seven" },
      { kind: "add", text: " eight" },
    ]);
    // Neighbours of one kind are merged.
    for (let i = 1; i < d.length; i++) expect(d[i].kind).not.toBe(d[i - 1].kind);
  });

  it("shows texts past a million table cells as one removal and one addition", () => {
    const before = Array.from({ length: 501 }, (_, i) => `w${i}`).join(" "); // 1,001 tokens
    const after = Array.from({ length: 500 }, (_, i) => `w${i}`).join(" ") + " "; // 1,000 tokens
    expect(tokenize(before)).toHaveLength(1001);
    expect(tokenize(after)).toHaveLength(1000);
    expect(wordDiff(before, after)).toEqual([
      { kind: "del", text: before },
      { kind: "add", text: after },
    ]);
    // At exactly a million cells the word-level difference is still made.
    const thousand = Array.from({ length: 500 }, (_, i) => `w${i}`).join(" ") + " ";
    expect(wordDiff(thousand, thousand)).toEqual([{ kind: "same", text: thousand }]);
  });
});
