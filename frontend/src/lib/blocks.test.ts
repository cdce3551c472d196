import { describe, expect, it } from "vitest";
import { externalLink, isArxivId, sourceLabel } from "./paperIdentity";
import { formatNoteDate, noteDisplayDate } from "./noteDate";
import { useSelectionStore } from "../stores/selection";
import { getTagsWithDraft } from "../components/tags";

describe("isArxivId", () => {
  it.each([
    ["2312.00752", true],
    ["2312.00752v2", true],
    ["0704.0001", true],
    ["hep-th/9901001", true],
    ["hep-th/9901001v3", true],
    // Old-form subject classes are two capitals, as real identifiers write them.
    ["math.GT/0309136", true],
    ["cs.AI/0101001v1", true],
    ["2312.752", false],
    ["HEP-TH/9901001", false],
    ["MATH.GT/0309136", false],
    ["math.gt/0309136", false],
    ["math.GTX/0309136", false],
    ["hep-th/990100", false],
    ["2312.00752v", false],
    ["arXiv:2312.00752", false],
    [" 2312.00752", false],
  ])("%s → %s", (id, expected) => {
    expect(isArxivId(id)).toBe(expected);
  });
});

describe("formatNoteDate", () => {
  it.each([
    ["2024-02-30T10:00:00", "2024-02-30T10:00:00"],
    ["2023-13-01", "2023-13-01"],
    ["2024-xx-01", "2024-xx-01"],
    ["", ""],
    [null, ""],
  ])("%s stays %s", (input, expected) => {
    expect(formatNoteDate(input)).toBe(expected);
  });

  it("formats a real date in the locale", () => {
    expect(formatNoteDate("2024-02-03 08:00:00")).toBe(new Date(2024, 1, 3).toLocaleDateString(undefined, { year: "numeric", month: "short", day: "numeric" }));
  });

  it("shows the update time only when the note was edited", () => {
    expect(noteDisplayDate({ created_at: "2024-01-01 10:00:00", updated_at: "2024-01-02 10:00:00" })).toEqual({ date: "2024-01-02 10:00:00", edited: true });
    expect(noteDisplayDate({ created_at: "2024-01-01 10:00:00", updated_at: "2024-01-01 10:00:00" })).toEqual({ date: "2024-01-01 10:00:00", edited: false });
    expect(noteDisplayDate({ created_at: "2024-01-01", updated_at: "garbage" })).toEqual({ date: "2024-01-01", edited: false });
  });
});

describe("paper identity", () => {
  it.each([
    [{ source_id: "openalex:W123", source: "openalex" }, "OpenAlex:W123"],
    [{ source_id: "arxiv:2401.00001" }, "arXiv:2401.00001"],
    [{ source_id: "doi:10.1/x" }, "DOI:10.1/x"],
    [{ source_id: "local:abc" }, "Local"],
    [{ source_id: "" }, null],
  ])("sourceLabel %j", (p, expected) => {
    expect(sourceLabel(p)).toBe(expected);
  });

  // Only an address that starts as http(s) is a link: one that merely holds "http://" later on
  // is a script with a comment.
  it.each([
    [{ doi: "10.1/x", url: "https://x.org" }, "https://doi.org/10.1/x"],
    [{ url: "HTTPS://x.org" }, "HTTPS://x.org"],
    [{ url: "javascript:alert(1)" }, null],
    [{ url: "javascript:alert(1)//http://x" }, null],
  ])("externalLink %j", (p, expected) => {
    expect(externalLink({ source_id: "a", ...p })).toBe(expected);
  });
});

describe("selection and tags", () => {
  it("toggling twice leaves the selection as it was, in a new set each time", () => {
    const s = useSelectionStore.getState();
    s.selectAll(["a"]);
    const before = useSelectionStore.getState().selectedIds;
    s.toggle("b");
    s.toggle("b");
    const after = useSelectionStore.getState().selectedIds;
    expect([...after]).toEqual(["a"]);
    expect(after).not.toBe(before);
  });

  it("keeps a typed tag only when it is new in any letter case", () => {
    expect(getTagsWithDraft(["ML"], " ml ")).toEqual(["ML"]);
    expect(getTagsWithDraft(["ML"], " graphs ")).toEqual(["ML", "graphs"]);
  });
});
