// How the authors pages sort, filter and reassign: name parsing for the first- and last-name
// sort, the picker's list, and a reassignment that never leaves a paper on two authors.
import type { AuthorRow } from "../../lib/api/authors";

const PARTICLES = new Set(["van", "von", "der", "den", "de", "del", "della", "da", "di", "du", "la", "le", "los", "las", "st", "st.", "mac", "mc", "bin", "al", "ter", "ten"]);
const SUFFIXES = new Set(["jr", "jr.", "sr", "sr.", "ii", "iii", "iv", "v", "v.", "phd", "phd.", "md", "md."]);

export function parseName(full: string | null | undefined): { first: string; last: string } {
  const name = (full ?? "").trim();
  if (name === "") return { first: "", last: "" };
  const comma = name.indexOf(",");
  if (comma >= 0) return { last: name.slice(0, comma).trim(), first: name.slice(comma + 1).trim() };
  const words = name.split(/\s+/);
  if (words.length === 1) return { first: "", last: words[0] };
  let suffix = "";
  if (SUFFIXES.has(words[words.length - 1].toLowerCase())) suffix = words.pop()!;
  const withSuffix = (last: string) => (suffix ? `${last} ${suffix}` : last);
  if (words.length === 1) return { first: "", last: withSuffix(words[0]) };
  let start = words.length - 1;
  while (start - 1 >= 1 && PARTICLES.has(words[start - 1].toLowerCase())) start--;
  return { first: words.slice(0, start).join(" "), last: withSuffix(words.slice(start).join(" ")) };
}

export type NameMode = "full_name" | "first_name" | "last_name";

export function sortKey(a: AuthorRow, mode: NameMode): string {
  const full = a.full_name ?? "";
  if (mode === "full_name") return full.toLowerCase();
  const parsed = parseName(full);
  const stored = mode === "first_name" ? a.first_name : a.last_name;
  const fromName = mode === "first_name" ? parsed.first : parsed.last;
  return (stored || fromName || full).toLowerCase();
}

export function matchesFilter(a: AuthorRow, filter: string): boolean {
  const f = filter.trim().toLowerCase();
  if (f === "") return true;
  return [a.full_name, a.first_name, a.last_name, a.orcid].some((v) => (v ?? "").toLowerCase().includes(f));
}

export type AuthorSortKey = "name" | "paper_count";

export function sortAuthors(list: readonly AuthorRow[], mode: NameMode, sort: { key: AuthorSortKey; dir: "asc" | "desc" }): AuthorRow[] {
  const sign = sort.dir === "asc" ? 1 : -1;
  return [...list].sort((a, b) => {
    const ka = sortKey(a, mode);
    const kb = sortKey(b, mode);
    const primary = sort.key === "paper_count" ? (a.paper_count ?? 0) - (b.paper_count ?? 0) : ka.localeCompare(kb);
    return primary !== 0 ? sign * primary : ka.localeCompare(kb);
  });
}

export const PICKER_CAP = 50;

// Every other author matching the filter; only the first 50 while the filter is empty.
export function pickerList(all: readonly AuthorRow[], selfId: number, filter: string): { shown: AuthorRow[]; total: number } {
  const others = all.filter((a) => a.author_id !== selfId && matchesFilter(a, filter));
  const shown = filter.trim() === "" ? others.slice(0, PICKER_CAP) : others;
  return { shown, total: others.length };
}

export function pickerRows(authorCount: number): number {
  return Math.min(8, Math.max(3, authorCount - 1));
}

export interface ReassignOps {
  link: (authorId: number, paperId: number) => Promise<unknown>;
  unlink: (authorId: number, paperId: number) => Promise<unknown>;
  invalidate: () => Promise<unknown> | void;
}

// Links the paper to the other author, then unlinks it here. When the unlink fails the new link
// is taken back, so the paper is never left on both; the author group is refreshed whatever
// happened, since the first step may have changed it.
export async function reassignPaper(ops: ReassignOps, from: number, to: number, paperId: number): Promise<void> {
  try {
    await ops.link(to, paperId);
    try {
      await ops.unlink(from, paperId);
    } catch (err) {
      await ops.unlink(to, paperId).catch((undo) => console.error("undoing the new author link failed:", undo));
      throw err;
    }
  } finally {
    await ops.invalidate();
  }
}
