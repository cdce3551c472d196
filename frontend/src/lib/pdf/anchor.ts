// A highlight's anchor: where its text lies on one page of one paper version, in page-relative
// units so it holds at any zoom. Anchors come from the store and from peers, so every one passes
// the strict parse before it is drawn; a capture that would break a rule is refused before sending.

export interface AnchorRect {
  x: number;
  y: number;
  w: number;
  h: number;
}

export interface AnnotationAnchor {
  v: 1;
  version: number;
  page: number;
  color: string;
  quote: string;
  rects: AnchorRect[];
  [extra: string]: unknown;
}

export const HIGHLIGHT_COLORS = ["#ffd400", "#7ac34a", "#54b9f5", "#ff8ac4", "#ff6b5e"] as const;
export const MAX_QUOTE = 10_000;
export const MAX_RECTS = 500;
const EDGE = 1 + 1e-9;
const COLOR = /^#(?:[0-9a-f]{3}|[0-9a-f]{4}|[0-9a-f]{6}|[0-9a-f]{8})$/i;

const isNum = (v: unknown): v is number => typeof v === "number" && Number.isFinite(v);
const isCount = (v: unknown, min: number) => isNum(v) && Number.isInteger(v) && v >= min;

function validRect(r: unknown): r is AnchorRect {
  if (r === null || typeof r !== "object") return false;
  const { x, y, w, h } = r as Record<string, unknown>;
  if (![x, y, w, h].every((n) => isNum(n) && n >= 0 && n <= 1)) return false;
  const [nx, ny, nw, nh] = [x, y, w, h] as number[];
  return nw > 0 && nh > 0 && nx + nw <= EDGE && ny + nh <= EDGE;
}

export function parseAnchor(text: string | null | undefined): AnnotationAnchor | null {
  if (typeof text !== "string") return null;
  let o: unknown;
  try {
    o = JSON.parse(text);
  } catch {
    return null;
  }
  if (o === null || typeof o !== "object" || Array.isArray(o)) return null;
  const a = o as Record<string, unknown>;
  if (a.v !== 1 || !isCount(a.version, 0) || !isCount(a.page, 1)) return null;
  if (typeof a.color !== "string" || !COLOR.test(a.color)) return null;
  if (typeof a.quote !== "string" || a.quote.length > MAX_QUOTE) return null;
  if (!Array.isArray(a.rects) || a.rects.length < 1 || a.rects.length > MAX_RECTS || !a.rects.every(validRect)) return null;
  return a as AnnotationAnchor;
}

// Only the colour changes; whatever else the stored object holds is kept.
export function recolor(anchor: AnnotationAnchor, color: string): string {
  return JSON.stringify({ ...anchor, color });
}

export interface Box {
  left: number;
  top: number;
  right: number;
  bottom: number;
}

export interface CaptureInput {
  quote: string;
  page: number;
  pageBox: Box;
  rects: Box[];
  version: number;
  color?: string;
}

export const clamp01 = (n: number) => Math.min(1, Math.max(0, n));

// The geometric half of a capture: client rectangles of a range on one page to an anchor.
export function captureAnchor({ quote, page, pageBox, rects, version, color = HIGHLIGHT_COLORS[0] }: CaptureInput): AnnotationAnchor | null {
  const text = quote.trim().slice(0, MAX_QUOTE);
  if (text === "" || !(page >= 1)) return null;
  const pw = pageBox.right - pageBox.left;
  const ph = pageBox.bottom - pageBox.top;
  if (!(pw > 0) || !(ph > 0)) return null;
  const sized = rects.filter((r) => r.right - r.left > 0 && r.bottom - r.top > 0);
  if (sized.some((r) => r.bottom <= pageBox.top || r.top >= pageBox.bottom)) return null;
  const sorted = [...sized].sort((a, b) => a.top - b.top || a.left - b.left);
  const lines: Box[] = [];
  for (const r of sorted) {
    const last = lines[lines.length - 1];
    const mid = (r.top + r.bottom) / 2;
    if (last && mid >= last.top && mid <= last.bottom) {
      last.left = Math.min(last.left, r.left);
      last.top = Math.min(last.top, r.top);
      last.right = Math.max(last.right, r.right);
      last.bottom = Math.max(last.bottom, r.bottom);
    } else {
      lines.push({ ...r });
    }
  }
  const boxes: AnchorRect[] = [];
  for (const l of lines) {
    const x = clamp01((l.left - pageBox.left) / pw);
    const y = clamp01((l.top - pageBox.top) / ph);
    const w = Math.min(clamp01((l.right - l.left) / pw), 1 - x);
    const h = Math.min(clamp01((l.bottom - l.top) / ph), 1 - y);
    if (w > 0 && h > 0) boxes.push({ x, y, w, h });
  }
  if (boxes.length === 0 || boxes.length > MAX_RECTS) return null;
  return { v: 1, version, page, color, quote: text, rects: boxes };
}

// The first highlight of a page with a box holding the point, edges included.
export function highlightAt<T extends { anchor: AnnotationAnchor }>(items: T[], page: number, px: number, py: number): T | undefined {
  return items.find(
    ({ anchor }) => anchor.page === page && anchor.rects.some((r) => px >= r.x && px <= r.x + r.w && py >= r.y && py <= r.y + r.h),
  );
}

// Popovers are fixed-positioned and kept inside the window with an 8 px margin.
export function placePopover(x: number, y: number, width: number, height: number, win = { w: window.innerWidth, h: window.innerHeight }) {
  return { left: Math.max(8, Math.min(x, win.w - width)), top: Math.max(8, Math.min(y, win.h - height)) };
}

// What a view of one version draws, page by page: only anchors that parse and were made on
// that version; the rest stay listed on the paper page, never drawn.
export function highlightsByPage(records: Array<{ id: number; anchor: string }>, version: number): Map<number, Array<{ id: number; anchor: AnnotationAnchor }>> {
  const pages = new Map<number, Array<{ id: number; anchor: AnnotationAnchor }>>();
  for (const r of records) {
    const anchor = parseAnchor(r.anchor);
    if (!anchor || anchor.version !== version) continue;
    pages.set(anchor.page, [...(pages.get(anchor.page) ?? []), { id: r.id, anchor }]);
  }
  return pages;
}
