import { afterEach, describe, expect, it } from "vitest";
import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { MemoryRouter } from "react-router";
import { installFakeShell, removeFakeShell, type ApiReq } from "../../test/fakeShell";
import SearchPage, { saveResult } from "../SearchPage";
import { appendResults, buildArxivQuery, orderResults, restoreState } from "./query";
import type { SearchClause, SearchState } from "../../lib/api/search";
import type { SearchResult } from "../../lib/api/types";

afterEach(() => {
  cleanup();
  removeFakeShell();
});

const c = (operator: SearchClause["operator"], field: SearchClause["field"], value: string) => ({ operator, field, value });
const result = (id: string, published = ""): SearchResult => ({
  source_id: id,
  version: 1,
  title: id,
  summary: "",
  authors: [],
  published,
  paper_url: "",
  primary_category: "",
  entry_id: `arxiv:${id}`,
});

describe("arXiv query builder", () => {
  it.each([
    ["title then AND NOT author", [c("AND", "ti", "graph networks"), c("AND NOT", "au", "Smith")], "ti:graph networks ANDNOT au:Smith"],
    ["an empty first clause before an OR clause gives that term alone", [c("AND", "all", "  "), c("OR", "abs", "quantum")], "abs:quantum"],
    ["the first operator is never written", [c("OR", "all", " spin "), c("AND", "ti", "glass")], "spin AND ti:glass"],
    ["nothing but blanks", [c("AND", "all", ""), c("OR", "ti", " ")], ""],
  ])("%s", (_n, clauses, want) => {
    expect(buildArxivQuery(clauses)).toBe(want);
  });
});

describe("restored state", () => {
  const state = (over: Partial<SearchState>): SearchState => ({
    clauses: [{ operator: "AND", field: "all", value: "graphs", uid: "persisted" }],
    source: "arxiv",
    max_results: 50,
    results: [],
    sort_prefs: {},
    ...over,
  });
  it.each([
    ["an unknown source keeps arXiv", { source: "crossref" }, "arxiv", "relevance", "relevance"],
    ["citations falls back for arXiv, stays for OpenAlex", { source: "openalex", sort_prefs: { arxivSort: "citations", openAlexSort: "citations" } }, "openalex", "relevance", "citations"],
    ["lastUpdated stays for arXiv, falls back for OpenAlex", { source: "local", sort_prefs: { arxivSort: "lastUpdated", openAlexSort: "lastUpdated" } }, "local", "lastUpdated", "relevance"],
  ])("%s", (_n, over, source, arxivSort, openAlexSort) => {
    const r = restoreState(state(over as Partial<SearchState>), { source: "arxiv", maxResults: 25 });
    expect([r.source, r.sort.arxivSort, r.sort.openAlexSort, r.maxResults, r.query]).toEqual([source, arxivSort, openAlexSort, 50, "graphs"]);
  });

  it("local results keep their full id as the entry id", () => {
    const r = restoreState(state({ results: [{ ...result("doi:10.1/x"), entry_id: "stale" }, result("2101.00001")] }), { source: "arxiv", maxResults: 25 });
    expect(r.results.map((x) => x.entry_id)).toEqual(["doi:10.1/x", "arxiv:2101.00001"]);
  });
});

describe("saving a result", () => {
  it.each([
    ["bare arXiv id", "2101.00001v2", "/api/arxiv/fetch", { source_id: "2101.00001v2", save: true }],
    ["old-style arXiv id", "hep-th/9901001", "/api/arxiv/fetch", { source_id: "hep-th/9901001", save: true }],
    ["bare OpenAlex work", "W123", "/api/openalex/save", { source_id: "W123" }],
    ["arxiv: prefix", "arxiv:2101.00001", "/api/arxiv/fetch", { source_id: "2101.00001", save: true }],
    ["openalex: prefix", "openalex:W123", "/api/openalex/save", { source_id: "W123" }],
    ["openalex: without a work id", "openalex:A5", null, null],
    ["a DOI", "doi:10.1/x", null, null],
    ["W with letters", "W12x", null, null],
  ])("%s", async (_n, id, path, body) => {
    const { calls } = installFakeShell(() => ({}));
    await saveResult(id);
    expect(calls.map((x) => [x.path, x.body])).toEqual(path ? [[path, body]] : []);
  });
});

describe("result lists", () => {
  it("appending merges by source id", () => {
    const a = [result("1"), result("2")];
    expect(appendResults(a, [result("2"), result("3")]).map((r) => r.source_id)).toEqual(["1", "2", "3"]);
  });
  it("orders by date text, missing dates last when newest first, ties kept", () => {
    const list = [result("a", "2020-01-01"), result("b"), result("c", "2021-05-05"), result("d", "2020-01-01")];
    expect(orderResults(list, "newest").map((r) => r.source_id)).toEqual(["c", "a", "d", "b"]);
    expect(orderResults(list, "oldest").map((r) => r.source_id)).toEqual(["b", "a", "d", "c"]);
  });
});

describe("history suggestions", () => {
  it("a slow answer for an older prefix does not replace the current one", async () => {
    const held: Array<{ prefix: string; resolve: (v: unknown) => void }> = [];
    installFakeShell((req: ApiReq) => {
      if (req.path === "/api/search/state") return { state: null };
      if (req.path === "/api/settings") return { search_history_enabled: true };
      if (req.path.startsWith("/api/search/history")) {
        const prefix = new URLSearchParams(req.path.split("?")[1]).get("prefix")!;
        return new Promise((resolve) => held.push({ prefix, resolve }));
      }
      throw { status: 404, detail: "route not found" };
    });
    const client = new QueryClient({ defaultOptions: { queries: { retry: false } } });
    render(
      <QueryClientProvider client={client}>
        <MemoryRouter>
          <SearchPage />
        </MemoryRouter>
      </QueryClientProvider>,
    );
    fireEvent.click(await screen.findByRole("button", { name: /Advanced/ }));
    const term = screen.getByPlaceholderText("Search term...");
    fireEvent.change(term, { target: { value: "gr" } });
    fireEvent.change(term, { target: { value: "gra" } });
    await waitFor(() => expect(held.map((h) => h.prefix)).toEqual(["gr", "gra"]));
    held[1].resolve({ suggestions: ["graph networks"] });
    await screen.findByText("graph networks");
    held[0].resolve({ suggestions: ["green energy"] });
    await new Promise((r) => setTimeout(r, 20));
    expect(screen.queryByText("green energy")).toBeNull();
    expect(screen.getByText("graph networks")).toBeTruthy();
  });
});
