// The metadata-source searches and saves (all on the active backend).
import { callApi } from "../backend";
import type { Paper, SearchResult } from "./types";

export type ArxivSort = "relevance" | "newest" | "oldest" | "lastUpdated";
export type OpenAlexSort = "relevance" | "newest" | "oldest" | "citations";

export async function arxivSearch(query: string, maxResults = 25, sort: ArxivSort = "relevance", save = false): Promise<SearchResult[]> {
  const body = { query, max_results: maxResults, save, sort };
  return (await callApi<{ results: SearchResult[] }>("/api/arxiv/search", { method: "POST", body: JSON.stringify(body) })).results;
}

// `sourceId` is a bare arXiv identifier, with or without its version.
export function arxivFetch(sourceId: string, save = true): Promise<{ paper: Paper; saved: boolean }> {
  return callApi("/api/arxiv/fetch", { method: "POST", body: JSON.stringify({ source_id: sourceId, save }) });
}

export interface DoiMetadata {
  title: string | null;
  authors: string[];
  summary: string | null;
  source: string | null;
  doi: string | null;
  published: string | null;
}

export async function doiResolve(doi: string): Promise<DoiMetadata> {
  return (await callApi<{ metadata: DoiMetadata }>("/api/doi/resolve", { method: "POST", body: JSON.stringify({ doi }) })).metadata;
}

export function doiSave(doi: string): Promise<unknown> {
  return callApi("/api/doi/save", { method: "POST", body: JSON.stringify({ doi }) });
}

export async function openAlexSearch(query: string, maxResults = 25, sort: OpenAlexSort = "relevance"): Promise<SearchResult[]> {
  const body = { query, max_results: maxResults, sort };
  return (await callApi<{ results: SearchResult[] }>("/api/openalex/search", { method: "POST", body: JSON.stringify(body) })).results;
}

// `sourceId` is a bare OpenAlex work id.
export function openAlexSave(sourceId: string): Promise<unknown> {
  return callApi("/api/openalex/save", { method: "POST", body: JSON.stringify({ source_id: sourceId }) });
}

export interface SearchClause {
  operator: "AND" | "OR" | "AND NOT";
  field: "all" | "ti" | "au" | "abs";
  value: string;
  uid: string;
}

export interface SortPrefs {
  arxivSort: ArxivSort;
  openAlexSort: OpenAlexSort;
}

export interface SearchState {
  clauses: SearchClause[];
  source: string;
  max_results: number;
  results: SearchResult[];
  sort_prefs: Partial<Record<keyof SortPrefs, string>>;
}

export async function getSearchState(): Promise<SearchState | null> {
  return (await callApi<{ state: SearchState | null }>("/api/search/state")).state ?? null;
}

export function saveSearchState(state: SearchState): Promise<unknown> {
  return callApi("/api/search/state", { method: "POST", body: JSON.stringify(state) });
}

export async function searchHistory(prefix: string, limit = 10): Promise<string[]> {
  const q = `prefix=${encodeURIComponent(prefix)}&limit=${limit}`;
  return (await callApi<{ suggestions: string[] }>(`/api/search/history?${q}`)).suggestions ?? [];
}
