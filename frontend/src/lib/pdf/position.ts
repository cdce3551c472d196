// The reading position of every paper version, kept in this web view's local storage.
import { clamp01 } from "./anchor";

export interface PdfPosition {
  page: number;
  offset: number;
}

export function positionKey(sourceId: string, version: number): string {
  return `norvex-pdf-position:${encodeURIComponent(sourceId)}:v${version}`;
}

export function parsePosition(text: string | null): PdfPosition | null {
  if (text === null) return null;
  let o: unknown;
  try {
    o = JSON.parse(text);
  } catch {
    return null;
  }
  if (o === null || typeof o !== "object") return null;
  const { page, offset } = o as Record<string, unknown>;
  if (typeof page !== "number" || !Number.isFinite(page) || typeof offset !== "number" || !Number.isFinite(offset) || page < 1) return null;
  return { page: Math.floor(page), offset: clamp01(offset) };
}

// A stored page beyond the document's end restores to its last page.
export function restorePage(position: PdfPosition, numPages: number): number {
  return Math.min(Math.max(1, position.page), Math.max(1, numPages));
}

export function readPosition(sourceId: string, version: number): PdfPosition | null {
  try {
    return parsePosition(localStorage.getItem(positionKey(sourceId, version)));
  } catch {
    return null;
  }
}

export function writePosition(sourceId: string, version: number, p: PdfPosition): void {
  try {
    localStorage.setItem(positionKey(sourceId, version), JSON.stringify({ page: Math.max(1, Math.floor(p.page)), offset: clamp01(p.offset) }));
  } catch {
    // storage full or refused: position memory is off
  }
}

// Which slot the view's top lies in and how far down it; slot tops in scroll coordinates.
export function positionFromSlots(slots: Array<{ top: number; height: number }>, scrollTop: number): PdfPosition {
  let index = 0;
  for (let i = 0; i < slots.length; i++) if (slots[i].top <= scrollTop + 1) index = i;
  const slot = slots[index] ?? { top: 0, height: 1 };
  return { page: index + 1, offset: clamp01((scrollTop - slot.top) / Math.max(1, slot.height)) };
}

// The slot whose top is nearest the scroll offset; the first of equals wins.
export function nearestSlot(tops: number[], scrollTop: number): number {
  let best = 0;
  for (let i = 1; i < tops.length; i++) if (Math.abs(tops[i] - scrollTop) < Math.abs(tops[best] - scrollTop)) best = i;
  return best + 1;
}

export const PAGE_WINDOW = 4;

export function pageWidth(containerWidth: number): number {
  return containerWidth - 32;
}

export function placeholderHeight(containerWidth: number): number {
  return containerWidth > 0 ? Math.round((containerWidth - 32) * 1.3) : 800;
}
