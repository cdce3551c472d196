// The DOM half of a capture: the selection's page and client rectangles, handed to the pure
// capture so its rules hold for every gesture.
import { captureAnchor, type AnnotationAnchor, type Box } from "../../lib/pdf/anchor";

export const PAGE_CLASS = "react-pdf__Page";

export function pageElementOf(node: Node | null): HTMLElement | null {
  const el = node instanceof Element ? node : node?.parentElement;
  return (el?.closest(`.${PAGE_CLASS}`) as HTMLElement | null) ?? null;
}

const box = (r: DOMRect): Box => ({ left: r.left, top: r.top, right: r.right, bottom: r.bottom });

export function captureSelection(selection: Selection | null, version: number): AnnotationAnchor | null {
  if (!selection || selection.isCollapsed || selection.rangeCount === 0) return null;
  const range = selection.getRangeAt(0);
  const page = pageElementOf(range.startContainer);
  if (!page) return null;
  const number = Number(page.getAttribute("data-page-number"));
  if (!Number.isInteger(number) || number < 1) return null;
  return captureAnchor({
    quote: selection.toString(),
    page: number,
    pageBox: box(page.getBoundingClientRect()),
    rects: Array.from(range.getClientRects(), box),
    version,
  });
}

// The caret under the pointer, through whichever lookup the web view has.
export function caretAt(x: number, y: number): { node: Node; offset: number } | null {
  const doc = document as Document & {
    caretPositionFromPoint?: (x: number, y: number) => { offsetNode: Node; offset: number } | null;
    caretRangeFromPoint?: (x: number, y: number) => Range | null;
  };
  if (doc.caretPositionFromPoint) {
    const p = doc.caretPositionFromPoint(x, y);
    return p ? { node: p.offsetNode, offset: p.offset } : null;
  }
  const r = doc.caretRangeFromPoint?.(x, y);
  return r ? { node: r.startContainer, offset: r.startOffset } : null;
}
