import { describe, expect, it } from "vitest";
import { captureAnchor, highlightAt, parseAnchor, placePopover, recolor, type Box } from "./anchor";
import { parsePosition, positionFromSlots, positionKey, restorePage } from "./position";
import { findCounter, findMatches, fold, makeTextRenderer, pageTextOf, wrapIndex } from "./find";

const rect = { x: 0.1, y: 0.1, w: 0.2, h: 0.05 };
const good = { v: 1, version: 2, page: 3, color: "#ffd400", quote: "q", rects: [rect] };
const anchorText = (patch: Record<string, unknown>) => JSON.stringify({ ...good, ...patch });

describe("anchor parse", () => {
  it.each([
    ["v 2", { v: 2 }],
    ["page 0", { page: 0 }],
    ["version -1", { version: -1 }],
    ["page 1.5", { page: 1.5 }],
    ["five hex digits", { color: "#12345" }],
    ["a colour without #", { color: "ffd400" }],
    ["a 10,001-character quote", { quote: "x".repeat(10_001) }],
    ["no boxes", { rects: [] }],
    ["501 boxes", { rects: Array(501).fill(rect) }],
    ["w 0", { rects: [{ ...rect, w: 0 }] }],
    ["x 0.6 + w 0.5", { rects: [{ ...rect, x: 0.6, w: 0.5 }] }],
    ["y 0.9 + h 0.2", { rects: [{ ...rect, y: 0.9, h: 0.2 }] }],
    ["a negative x", { rects: [{ ...rect, x: -0.1 }] }],
    ["a box field as text", { rects: [{ ...rect, h: "0.1" }] }],
  ])("%s is refused", (_name, patch) => {
    expect(parseAnchor(anchorText(patch))).toBeNull();
  });

  it.each([
    ["x 0.5 + w 0.5", { rects: [{ ...rect, x: 0.5, w: 0.5 }] }],
    ["500 boxes", { rects: Array(500).fill(rect) }],
    ["10,000 characters", { quote: "x".repeat(10_000) }],
    ["an empty stored quote", { quote: "" }],
    ["four upper-case hex digits", { color: "#ABCD" }],
  ])("%s is kept", (_name, patch) => {
    expect(parseAnchor(anchorText(patch))).not.toBeNull();
  });

  it.each([["not JSON", "{"], ["an array", "[1]"], ["null", "null"]])("%s parses to no anchor", (_n, text) => {
    expect(parseAnchor(text)).toBeNull();
  });

  it("a colour change keeps every other field, unknown ones included", () => {
    const stored = parseAnchor(anchorText({ note: { by: "peer" } }))!;
    expect(JSON.parse(recolor(stored, "#54b9f5"))).toEqual({ ...good, note: { by: "peer" }, color: "#54b9f5" });
  });
});

describe("capture", () => {
  const page: Box = { left: 100, top: 50, right: 600, bottom: 1050 };
  const at = (left: number, top: number, right: number, bottom: number): Box => ({ left, top, right, bottom });
  const capture = (rects: Box[], quote = " words ") => captureAnchor({ quote, page: 2, pageBox: page, rects, version: 3 });

  it("merges shifted boxes of one line and starts a box for the next line", () => {
    const a = capture([at(300, 151, 400, 171), at(150, 150, 290, 170), at(150, 180, 200, 200), at(0, 0, 0, 0)]);
    expect(a).toMatchObject({ v: 1, version: 3, page: 2, color: "#ffd400", quote: "words" });
    expect(a!.rects).toHaveLength(2);
    expect(a!.rects[0].x).toBeCloseTo(0.1);
    expect(a!.rects[0].w).toBeCloseTo(0.5);
    expect(a!.rects[0].y).toBeCloseTo(0.1);
    expect(a!.rects[0].h).toBeCloseTo(0.021);
    expect(a!.rects[1].y).toBeCloseTo(0.13);
    expect(parseAnchor(JSON.stringify(a))).not.toBeNull();
  });

  it("clamps boxes that stick out at the page's sides", () => {
    const a = capture([at(50, 100, 700, 120)]);
    expect(a!.rects).toEqual([{ x: 0, y: 0.05, w: 1, h: 0.02 }]);
  });

  it.each([
    ["a box on the page above", [at(150, 100, 200, 120), at(150, 10, 200, 50)], "q"],
    ["a box on the page below", [at(150, 1050, 200, 1070)], "q"],
    ["only empty boxes", [at(150, 100, 150, 120)], "q"],
    ["a blank quote", [at(150, 100, 200, 120)], "  \n "],
    ["more than 500 lines", Array.from({ length: 501 }, (_, i) => at(150, 60 + i * 1.9, 200, 61 + i * 1.9)), "q"],
  ])("refuses %s", (_name, rects, quote) => {
    expect(capture(rects, quote)).toBeNull();
  });

  it("cuts the quote at 10,000 characters", () => {
    expect(capture([at(150, 100, 200, 120)], "y".repeat(12_000))!.quote).toHaveLength(10_000);
  });

  it("finds the first highlight whose box holds the point, edges included", () => {
    const a = { id: 1, anchor: parseAnchor(anchorText({ page: 1 }))! };
    const b = { id: 2, anchor: parseAnchor(anchorText({ page: 1, rects: [{ x: 0.3, y: 0.15, w: 0.1, h: 0.1 }] }))! };
    expect(highlightAt([a, b], 1, 0.3, 0.15)?.id).toBe(1);
    expect(highlightAt([a, b], 1, 0.35, 0.2)?.id).toBe(2);
    expect(highlightAt([a, b], 2, 0.2, 0.12)).toBeUndefined();
  });

  it("keeps popovers inside the window", () => {
    expect(placePopover(990, 700, 280, 240, { w: 1000, h: 800 })).toEqual({ left: 720, top: 560 });
    expect(placePopover(-5, 2, 120, 40, { w: 1000, h: 800 })).toEqual({ left: 8, top: 8 });
  });
});

describe("position memory", () => {
  it("keys each version of a paper apart", () => {
    expect(positionKey("arxiv:2401.01234", 2)).toBe("norvex-pdf-position:arxiv%3A2401.01234:v2");
  });

  it.each([
    ['{"page":40,"offset":0.5}', { page: 40, offset: 0.5 }],
    ['{"page":3.7,"offset":2}', { page: 3, offset: 1 }],
    ['{"page":0,"offset":0.5}', null],
    ['{"page":"2","offset":0.5}', null],
    ['{"page":2}', null],
    ["nope", null],
    [null, null],
  ])("%s reads as %j", (text, expected) => {
    expect(parsePosition(text)).toEqual(expected);
  });

  it("a page beyond the end restores to the last page", () => {
    expect(restorePage(parsePosition('{"page":40,"offset":0.5}')!, 12)).toBe(12);
  });

  it("takes the last slot starting at or above the view's top", () => {
    const slots = [0, 1000, 2000].map((top) => ({ top, height: 990 }));
    expect(positionFromSlots(slots, 1495)).toEqual({ page: 2, offset: 0.5 });
    expect(positionFromSlots(slots, 999)).toEqual({ page: 2, offset: 0 });
  });
});

describe("find", () => {
  it("folds without changing offsets", () => {
    expect(fold("ÄB\u0130c")).toBe("äb\u0130c");
    expect(findMatches([{ text: "Ärger über ä", starts: [0] }], "Ä").map((m) => m.start)).toEqual([0, 11]);
    expect(findMatches([{ text: "x\u0130y", starts: [0] }], "i\u0307")).toEqual([]);
  });

  it.each([
    ["aa", ["aaaa"], [[1, 0, 2], [1, 2, 4]]],
    ["word", ["A Word.", "", "word, WORD"], [[1, 2, 6], [3, 0, 4], [3, 6, 10]]],
    ["", ["aaaa"], []],
  ])("%s in %j", (query, texts, expected) => {
    const pages = texts.map((t) => ({ text: t, starts: [0] }));
    expect(findMatches(pages, query).map((m) => [m.page, m.start, m.end])).toEqual(expected);
  });

  it("wraps at both ends", () => {
    expect(wrapIndex(2, 1, 3)).toBe(0);
    expect(wrapIndex(0, -1, 3)).toBe(2);
    expect(wrapIndex(0, 1, 0)).toBe(0);
  });

  it("marks a match across two items in each, and escapes every piece", () => {
    const page = pageTextOf([{ str: 'x<b>&"' }, { str: "'y z" }, {}]);
    expect(page).toEqual({ text: "x<b>&\"'y z", starts: [0, 6, 10] });
    const matches = findMatches([page], '&"\'y');
    const render = makeTextRenderer([page], matches, matches[0])!;
    expect(render({ pageNumber: 1, itemIndex: 0, str: 'x<b>&"' })).toBe('x&lt;b&gt;<mark class="pdf-find-mark pdf-find-current">&amp;&quot;</mark>');
    expect(render({ pageNumber: 1, itemIndex: 1, str: "'y z" })).toBe('<mark class="pdf-find-mark pdf-find-current">&#39;y</mark> z');
    expect(render({ pageNumber: 2, itemIndex: 0, str: "<i>" })).toBe("&lt;i&gt;");
    expect(render({ pageNumber: 1, itemIndex: 9, str: "<i>" })).toBe("&lt;i&gt;");
    expect(makeTextRenderer([page], [], undefined)).toBeUndefined();
  });

  it.each([
    ["", false, 0, 0, ""],
    ["a", true, 0, 0, "…"],
    ["a", false, 0, 0, "0/0"],
    ["a", false, 0, 3, "1/3"],
  ])("counter for %j (extracting %s, %i of %i) reads %j", (q, extracting, i, n, text) => {
    expect(findCounter(q, extracting, i, n)).toBe(text);
  });
});
