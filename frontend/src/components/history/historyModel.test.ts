import { describe, expect, it } from "vitest";
import { actorLabel, actorNamesOf, isMine, ownIdentities, scopeBase, scopeCacheName, summarizeChange, withActorName, type HistoryDiff } from "./historyModel";

const empty: HistoryDiff = {
  papers_added: [],
  papers_removed: [],
  tags_added: [],
  tags_removed: [],
  notes_added: [],
  notes_removed: [],
  notes_changed: [],
  annotations_added: [],
  annotations_removed: [],
  annotations_changed: [],
  meta: [],
};
const paper = { source_id: "s", title: "t", source_fk: null };
const item = { uuid: "u", title: "t", from: null, to: null };

describe("summarizeChange", () => {
  it.each([
    [{}, ""],
    [{ papers_added: [paper] }, "+1 paper"],
    [{ papers_added: [paper, paper], papers_removed: [paper] }, "+2 papers · \u22121 paper"],
    // Two fields of one paper are one changed paper.
    [
      {
        papers_removed: [paper],
        papers_changed: [
          { ...paper, field: "title", from: "a", to: "b" },
          { ...paper, field: "authors", from: "x", to: "y" },
          { ...paper, source_id: "s2", field: "title", from: "c", to: "d" },
        ],
      },
      "\u22121 paper · ~2 papers",
    ],
    [{ tags_removed: ["a", "b"], tags_added: ["c"] }, "+1 tag · \u22122 tags"],
    [{ notes_removed: [item], notes_changed: [item], notes_added: [item, item] }, "+2 notes · ~1 note · \u22121 note"],
    [{ annotations_changed: [item, item], annotations_removed: [item] }, "~2 annotations · \u22121 annotation"],
    [
      { meta: [{ field: "name", from: "", to: "x" }, { field: "color", from: "", to: "1" }], papers_removed: [paper] },
      "\u22121 paper · ~name, color",
    ],
  ] as Array<[Partial<HistoryDiff>, string]>)("%j", (part, want) => {
    expect(summarizeChange({ ...empty, ...part })).toBe(want);
  });
});

describe("mine and names", () => {
  const change = (actor: string, mine = false, display_name: string | null = null) => ({ actor, mine, display_name });

  it.each([
    // identities, actor, the change's own flag, mine?
    [[], "abc", true, true],
    [[], "abc", false, false],
    [["abc"], "ABC", false, true],
    [["abc"], "abd", true, false],
    [["dev", "member"], "Member", false, true],
  ] as Array<[string[], string, boolean, boolean]>)("identities %j, actor %s, flag %s", (ids, actor, flag, want) => {
    expect(isMine(change(actor, flag), ids)).toBe(want);
  });

  it("leaves out missing identities and lower-cases the rest", () => {
    expect(ownIdentities(null, undefined)).toEqual([]);
    expect(ownIdentities("AB12", "")).toEqual(["ab12"]);
    expect(ownIdentities("a", "B")).toEqual(["a", "b"]);
  });

  it.each([
    [true, {}, "From relay", "This device"],
    [false, { abcdef0123456789: "Ada" }, "From relay", "Ada"],
    [false, {}, "From relay", "From relay"],
    [false, {}, null, "ABCDEF01"],
  ] as Array<[boolean, Record<string, string>, string | null, string]>)("mine %s, names %j, display %s", (mine, names, display, want) => {
    expect(actorLabel(change("ABCDEF0123456789", false, display), mine, names)).toBe(want);
  });

  it("names an actor case-blind and clears it with an empty name", () => {
    const named = withActorName({ other: "Bo" }, "ABCD", "  Ada  ");
    expect(named).toEqual({ other: "Bo", abcd: "Ada" });
    expect(actorLabel(change("abcd"), false, named)).toBe("Ada");
    expect(actorLabel(change("ABCD"), false, named)).toBe("Ada");
    expect(withActorName(named, "AbCd", "   ")).toEqual({ other: "Bo" });
  });

  it("reads the names setting defensively", () => {
    expect(actorNamesOf(undefined)).toEqual({});
    expect(actorNamesOf({ actor_names: ["x"] })).toEqual({});
    expect(actorNamesOf({ actor_names: { a: "A", b: 3 } })).toEqual({ a: "A" });
  });
});

describe("scopes", () => {
  it.each([
    [{ kind: "library" }, "/api/history/library", "library"],
    [{ kind: "project", id: 12 }, "/api/history/project/12", "project-12"],
    [{ kind: "share", shareId: "a/b c" }, "/api/history/share/a%2Fb%20c", "share-a/b c"],
  ] as const)("%j", (scope, base, cache) => {
    expect(scopeBase(scope)).toBe(base);
    expect(scopeCacheName(scope)).toBe(cache);
  });
});
