import { describe, expect, it } from "vitest";
import { highlightsByPage } from "../../lib/pdf/anchor";
import { acceptPreviewState } from "../../pages/PdfPreviewPage";
import { isStale } from "./EditPopover";

const anchor = (o: Record<string, unknown> = {}) =>
  JSON.stringify({ v: 1, version: 2, page: 1, color: "#ffd400", quote: "q", rects: [{ x: 0.1, y: 0.1, w: 0.2, h: 0.05 }], ...o });

describe("drawn highlights", () => {
  it("draws only parsed anchors of the version shown, grouped by page", () => {
    const records = [
      { id: 1, anchor: anchor() },
      { id: 2, anchor: anchor({ version: 1 }) },
      { id: 3, anchor: anchor({ page: 3 }) },
      { id: 4, anchor: anchor({ rects: [] }) },
      { id: 5, anchor: "not json" },
    ];
    const pages = highlightsByPage(records, 2);
    expect([...pages.entries()].map(([p, hs]) => [p, hs.map((h) => h.id)])).toEqual([
      [1, [1]],
      [3, [3]],
    ]);
    expect(highlightsByPage(records, 1).get(1)?.map((h) => h.id)).toEqual([2]);
  });
});

describe("stale editors", () => {
  const opened = { comment: "a", color: "#ffd400" };
  it.each([
    ["unchanged", { id: 1, comment: "a", anchor: anchor() }, false],
    ["gone from the list", undefined, true],
    ["comment changed elsewhere", { id: 1, comment: "b", anchor: anchor() }, true],
    ["colour changed elsewhere", { id: 1, comment: "a", anchor: anchor({ color: "#7ac34a" }) }, true],
  ])("%s", (_n, record, stale) => {
    expect(isStale(record, opened)).toBe(stale);
  });
});

describe("preview navigation state", () => {
  const result = { source_id: "2101.00001", title: "T", paper_url: "https://arxiv.org/pdf/2101.00001" };
  it.each([
    ["a result and a saved flag", { result, isSaved: false }, true],
    ["extra result fields", { result: { ...result, version: 2, authors: [] }, isSaved: true }, true],
    ["no state", null, false],
    ["a result that is a list", { result: [result], isSaved: false }, false],
    ["a url that is not text", { result: { ...result, paper_url: null }, isSaved: false }, false],
    ["no saved flag", { result }, false],
  ])("%s", (_n, state, accepted) => {
    expect(acceptPreviewState(state) !== null).toBe(accepted);
  });
});
