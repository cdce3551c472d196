// The search page's rules that do not need the page: the arXiv query text of the builder, the
// saved state read back, which request saves a result, and how results are merged and ordered.
import type { ArxivSort, OpenAlexSort, SearchClause, SearchState, SortPrefs } from "../../lib/api/search";
import type { Paper, SearchResult } from "../../lib/api/types";
import { isArxivId } from "../../lib/paperIdentity";

export type Source = "arxiv" | "openalex" | "local";
export const SOURCES: readonly Source[] = ["arxiv", "openalex", "local"];
const ARXIV_SORTS: readonly ArxivSort[] = ["relevance", "newest", "oldest", "lastUpdated"];
const OPENALEX_SORTS: readonly OpenAlexSort[] = ["relevance", "newest", "oldest", "citations"];
export const DEFAULT_SORT: SortPrefs = { arxivSort: "relevance", openAlexSort: "relevance" };

export function buildArxivQuery(clauses: readonly Pick<SearchClause, "operator" | "field" | "value">[]): string {
  const kept = clauses.filter((c) => c.value.trim() !== "");
  return kept
    .map((c, i) => {
      const v = c.value.trim();
      const term = c.field === "all" ? v : `${c.field}:${v}`;
      if (i === 0) return term;
      return `${c.operator === "AND NOT" ? "ANDNOT" : c.operator} ${term}`;
    })
    .join(" ");
}

export interface Restored {
  query: string | null;
  source: Source;
  maxResults: number;
  results: SearchResult[];
  sort: SortPrefs;
}

export function restoreState(s: SearchState, current: { source: Source; maxResults: number }): Restored {
  const first = s.clauses?.[0]?.value;
  const source = (SOURCES as readonly string[]).includes(s.source) ? (s.source as Source) : current.source;
  const a = s.sort_prefs?.arxivSort;
  const o = s.sort_prefs?.openAlexSort;
  return {
    query: first ? first : null,
    source,
    maxResults: typeof s.max_results === "number" ? s.max_results : current.maxResults,
    results: (s.results ?? []).map((r) => (r.source_id.includes(":") ? { ...r, entry_id: r.source_id } : r)),
    sort: {
      arxivSort: (ARXIV_SORTS as readonly string[]).includes(a ?? "") ? (a as ArxivSort) : "relevance",
      openAlexSort: (OPENALEX_SORTS as readonly string[]).includes(o ?? "") ? (o as OpenAlexSort) : "relevance",
    },
  };
}

export type SaveRequest = { kind: "arxiv"; id: string } | { kind: "openalex"; id: string } | null;

export function saveRequestFor(sourceId: string): SaveRequest {
  if (isArxivId(sourceId)) return { kind: "arxiv", id: sourceId };
  if (/^W\d+$/.test(sourceId)) return { kind: "openalex", id: sourceId };
  if (sourceId.startsWith("arxiv:")) return { kind: "arxiv", id: sourceId.slice("arxiv:".length) };
  if (/^openalex:W\d+$/.test(sourceId)) return { kind: "openalex", id: sourceId.slice("openalex:".length) };
  return null;
}

export function appendResults(current: readonly SearchResult[], more: readonly SearchResult[]): SearchResult[] {
  const seen = new Set(current.map((r) => r.source_id));
  const out = [...current];
  for (const r of more) {
    if (seen.has(r.source_id)) continue;
    seen.add(r.source_id);
    out.push(r);
  }
  return out;
}

export type DisplayOrder = "default" | "newest" | "oldest";

export function orderResults(results: readonly SearchResult[], order: DisplayOrder): SearchResult[] {
  if (order === "default") return [...results];
  const key = (r: SearchResult) => r.published || "0000-00-00";
  const sign = order === "newest" ? -1 : 1;
  return results
    .map((r, i) => ({ r, i }))
    .sort((a, b) => {
      const ka = key(a.r);
      const kb = key(b.r);
      return ka === kb ? a.i - b.i : ka < kb ? -sign : sign;
    })
    .map((x) => x.r);
}

export function localResults(papers: readonly Paper[], query: string): SearchResult[] {
  const q = query.trim().toLowerCase();
  return papers
    .filter((p) => (p.title ?? "").toLowerCase().includes(q) || (p.summary ?? "").toLowerCase().includes(q) || (p.authors ?? []).join(" ").toLowerCase().includes(q))
    .map((p) => ({
      source_id: p.source_id,
      entry_id: p.source_id,
      version: p.version ?? null,
      title: p.title ?? "",
      summary: p.summary ?? "",
      authors: p.authors ?? [],
      published: p.published ?? "",
      paper_url: p.url ?? "",
      primary_category: p.category ?? "",
    }));
}

// Suggestion answers for a clause may arrive out of order; one is applied only while the
// field still holds the text it was asked for, so an old slow answer never replaces the list
// of what the user is typing now.
export class SuggestionGate {
  private texts = new Map<string, string>();
  typed(uid: string, text: string): void {
    this.texts.set(uid, text);
  }
  current(uid: string, prefix: string): boolean {
    return this.texts.get(uid) === prefix;
  }
}
