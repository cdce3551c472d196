// The library page's view settings and the pure rules of what it lists and how it counts.
import { create } from "zustand";
import type { Paper } from "../lib/api/types";
import type { LibrarySort } from "../lib/api/papers";

export type FilterMode = "all" | "has_pdf" | "no_pdf";

export const LIST_SIZE = 5000;
export const SEARCH_FROM = 3;

export const SORTS: Array<{ value: LibrarySort; label: string }> = [
  { value: "published_desc", label: "Newest first" },
  { value: "published_asc", label: "Oldest first" },
  { value: "added_desc", label: "Recently added" },
  { value: "added_asc", label: "First added" },
  { value: "title_asc", label: "Title A–Z" },
  { value: "title_desc", label: "Title Z–A" },
];

export const FILTERS: Array<{ value: FilterMode; label: string }> = [
  { value: "all", label: "All" },
  { value: "has_pdf", label: "Has PDF" },
  { value: "no_pdf", label: "No PDF" },
];

interface LibraryViewState {
  search: string;
  filterMode: FilterMode;
  sort: LibrarySort;
  setSearch: (s: string) => void;
  setFilterMode: (m: FilterMode) => void;
  setSort: (s: LibrarySort) => void;
}

// Lives as long as the page's web view: leaving and coming back keeps it, a restart resets it.
export const useLibraryViewStore = create<LibraryViewState>()((set) => ({
  search: "",
  filterMode: "all",
  sort: "published_desc",
  setSearch: (search) => set({ search }),
  setFilterMode: (filterMode) => set({ filterMode }),
  setSort: (sort) => set({ sort }),
}));

export function serverSearchActive(typed: string): boolean {
  return typed.trim().length >= SEARCH_FROM;
}

function passes(p: Paper, mode: FilterMode): boolean {
  return mode === "all" || (mode === "has_pdf" ? p.has_pdf : !p.has_pdf);
}

// Local matches (title, abstract or an author containing the typed text, not trimmed) and
// server hits, in list order; then the hits the loaded list lacks, in the server's order.
export function visiblePapers(loaded: Paper[], typed: string, hits: Paper[] | undefined, mode: FilterMode): Paper[] {
  const needle = typed.toLowerCase();
  const blank = typed.trim() === "";
  const hitIds = new Set((serverSearchActive(typed) ? hits ?? [] : []).map((h) => h.source_id));
  const matches = (p: Paper) =>
    blank ||
    p.title.toLowerCase().includes(needle) ||
    (p.summary ?? "").toLowerCase().includes(needle) ||
    p.authors.some((a) => a.toLowerCase().includes(needle));
  const out = loaded.filter((p) => (matches(p) || hitIds.has(p.source_id)) && passes(p, mode));
  const listed = new Set(out.map((p) => p.source_id));
  if (serverSearchActive(typed)) {
    for (const h of hits ?? []) {
      if (!listed.has(h.source_id) && passes(h, mode)) {
        out.push(h);
        listed.add(h.source_id);
      }
    }
  }
  return out;
}

export function countLine(shown: number, loaded: number): string {
  const capped = loaded >= LIST_SIZE;
  const word = shown === 1 ? "paper" : "papers";
  if (shown < loaded) return `${shown} of ${loaded}${capped ? "+" : ""} ${word}`;
  return `${shown}${shown > loaded || capped ? "+" : ""} ${word}`;
}
