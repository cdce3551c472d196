// Find in the PDF: matching runs on the text the renderer extracts page by page, so pages that
// are not drawn are searched too; the marks are drawn through the text layer's item renderer.

export interface PageText {
  text: string;
  starts: number[];
}

export interface Match {
  page: number;
  start: number;
  end: number;
}

// Lower-casing that never changes offsets: a character whose lower form is longer stays as it is.
export function fold(text: string): string {
  let out = "";
  for (const ch of text) {
    const lower = ch.toLowerCase();
    out += lower.length === ch.length ? lower : ch;
  }
  return out;
}

export function pageTextOf(items: Array<{ str?: unknown }>): PageText {
  let text = "";
  const starts: number[] = [];
  for (const item of items) {
    starts.push(text.length);
    text += typeof item.str === "string" ? item.str : "";
  }
  return { text, starts };
}

export function findMatches(pages: PageText[], query: string): Match[] {
  const q = fold(query);
  if (q === "") return [];
  const out: Match[] = [];
  pages.forEach((p, i) => {
    const t = fold(p.text);
    for (let at = t.indexOf(q); at !== -1; at = t.indexOf(q, at + q.length)) out.push({ page: i + 1, start: at, end: at + q.length });
  });
  return out;
}

export function wrapIndex(index: number, by: number, count: number): number {
  return count === 0 ? 0 : (((index + by) % count) + count) % count;
}

const ENTITIES: Record<string, string> = { "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" };

export function escapeHtml(s: string): string {
  return s.replace(/[&<>"']/g, (c) => ENTITIES[c]);
}

// The text layer inserts what this returns as HTML, and the text comes from the PDF: every
// piece is escaped, marks are the only markup added.
export function markItem(pageMatches: Match[], current: Match | undefined, start: number | undefined, str: string): string {
  if (start === undefined || pageMatches.length === 0) return escapeHtml(str);
  const ranges: Array<[number, number, boolean]> = [];
  for (const m of pageMatches) {
    const from = Math.max(m.start - start, 0);
    const to = Math.min(m.end - start, str.length);
    if (from < to) ranges.push([from, to, m === current]);
  }
  let html = "";
  let at = 0;
  for (const [from, to, isCurrent] of ranges) {
    html += escapeHtml(str.slice(at, from));
    html += `<mark class="pdf-find-mark${isCurrent ? " pdf-find-current" : ""}">${escapeHtml(str.slice(from, to))}</mark>`;
    at = to;
  }
  return html + escapeHtml(str.slice(at));
}

export type TextRenderer = (item: { pageNumber: number; itemIndex: number; str: string }) => string;

export function makeTextRenderer(pages: PageText[] | null, matches: Match[], current: Match | undefined): TextRenderer | undefined {
  if (!pages || matches.length === 0) return undefined;
  const byPage = new Map<number, Match[]>();
  for (const m of matches) byPage.set(m.page, [...(byPage.get(m.page) ?? []), m]);
  return ({ pageNumber, itemIndex, str }) => markItem(byPage.get(pageNumber) ?? [], current, pages[pageNumber - 1]?.starts[itemIndex], str);
}

export function findCounter(query: string, extracting: boolean, index: number, count: number): string {
  if (query === "") return "";
  if (extracting) return "…";
  return count === 0 ? "0/0" : `${index + 1}/${count}`;
}
