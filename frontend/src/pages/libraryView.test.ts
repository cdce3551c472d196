import { describe, expect, it } from "vitest";
import type { Paper } from "../lib/api/types";
import { countLine, visiblePapers } from "./libraryView";

const paper = (id: string, over: Partial<Paper> = {}): Paper => ({ source_id: id, source_fk: 1, title: id, authors: [], has_pdf: false, ...over });

describe("the count line", () => {
  it.each([
    [5000, 5000, "5000+ papers"],
    [12, 5000, "12 of 5000+ papers"],
    [1, 5000, "1 of 5000+ paper"],
    [3, 3, "3 papers"],
    [1, 1, "1 paper"],
    [0, 0, "0 papers"],
    [4, 3, "4+ papers"],
    [2, 3, "2 of 3 papers"],
  ])("%i shown of %i loaded: %s", (shown, loaded, text) => {
    expect(countLine(shown, loaded)).toBe(text);
  });
});

describe("the visible list", () => {
  const loaded = [
    paper("a", { title: "Graph networks", has_pdf: true }),
    paper("b", { title: "Other", summary: "about GRAPHS" }),
    paper("c", { title: "Third", authors: ["Ada Graphwright"] }),
    paper("d", { title: "Unrelated" }),
  ];
  const hits = [loaded[3], paper("x", { title: "Beyond the list" }), loaded[0]];
  const ids = (ps: Paper[]) => ps.map((p) => p.source_id);

  it.each([
    ["", "all", undefined, ["a", "b", "c", "d"]],
    ["gr", "all", hits, ["a", "b", "c"]],
    ["gra", "all", hits, ["a", "b", "c", "d", "x"]],
    ["gra", "has_pdf", hits, ["a"]],
    ["gra", "no_pdf", hits, ["b", "c", "d", "x"]],
    // A trailing blank matches locally only where the blank follows the term.
    ["graph ", "all", [], ["a"]],
  ] as const)("%j with filter %s", (typed, mode, h, expected) => {
    expect(ids(visiblePapers(loaded, typed, h as Paper[] | undefined, mode))).toEqual(expected);
  });
});
