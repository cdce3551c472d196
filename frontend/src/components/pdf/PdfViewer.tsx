// The stored PDF of one paper version: pages drawn only near the one being read, highlights
// drawn over them from the library's annotations, find, a page navigator and the reading
// position remembered per version.
import { memo, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type ReactNode, type RefObject } from "react";
import { Document, Page } from "react-pdf";
import type { PDFDocumentProxy } from "pdfjs-dist";
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { Button, LogoMark } from "../ui";
import { invalidateAnnotations } from "../../lib/cache";
import { renderPixelRatio, useUiStore } from "../../stores/ui";
import { HIGHLIGHT_COLORS, highlightAt, highlightsByPage, placePopover, recolor, type AnnotationAnchor } from "../../lib/pdf/anchor";
import { nearestSlot, PAGE_WINDOW, positionFromSlots, readPosition, restorePage, writePosition, type PdfPosition } from "../../lib/pdf/position";
import { annotationsKey, createAnnotation, deleteAnnotation, listAnnotations, updateAnnotation } from "../../lib/pdf/annotations";
import type { TextRenderer } from "../../lib/pdf/find";
import { documentOptions, linkProps, pageWidth, placeholderHeight } from "./pdfOptions";
import { captureSelection, caretAt, pageElementOf } from "./selection";
import { useFind } from "./useFind";
import { FindBar } from "./FindBar";
import { EditPopover, type EditTarget } from "./EditPopover";

export interface PdfViewerProps {
  file: string;
  sourceId: string;
  version: number;
  projectId: number | null;
  errorUrl?: string | null;
}

const RESIZE_SETTLE_MS = 120;
const SAVE_DELAY_MS = 200;

export interface Highlight {
  id: number;
  anchor: AnnotationAnchor;
}

export function PdfLoading() {
  return (
    <div className="flex flex-col items-center gap-2 p-8 text-sm text-white/80">
      <LogoMark size={32} className="animate-pulse" />
      Loading PDF…
    </div>
  );
}

export function PdfFailed({ url, reason, onRetry }: { url?: string | null; reason?: string; onRetry?: () => void }) {
  return (
    <div className="flex flex-col items-center gap-2 p-8 text-sm text-white">
      <p>Failed to load PDF.</p>
      {reason && <p className="text-white/80">{reason}</p>}
      {onRetry && <Button onClick={onRetry}>Retry</Button>}
      {url && (
        <a className="underline" href={url} target="_blank" rel="noopener noreferrer">
          Open in browser
        </a>
      )}
    </div>
  );
}

interface PageHandlers {
  rendered: (page: number) => void;
  textLayer: (page: number) => void;
}

// One page's slot. Memoised: the viewer's own re-renders reach a page only when what it draws
// changes (its width, whether it is in the window, its highlights or the find marks).
const PageSlot = memo(function PageSlot({
  pageNumber,
  drawn,
  width,
  placeholder,
  ratio,
  highlights,
  renderer,
  handlers,
  slots,
}: {
  pageNumber: number;
  drawn: boolean;
  width: number;
  placeholder: number;
  ratio: number;
  highlights: Highlight[] | undefined;
  renderer: TextRenderer | undefined;
  handlers: RefObject<PageHandlers>;
  slots: RefObject<Map<number, HTMLDivElement>>;
}) {
  // Made once per page number; they reach the viewer's current handlers through the ref.
  const [{ onRender, onTextLayer, slotRef }] = useState(() => ({
    onRender: () => handlers.current.rendered(pageNumber),
    onTextLayer: () => handlers.current.textLayer(pageNumber),
    slotRef: (el: HTMLDivElement | null) => {
      if (el) slots.current.set(pageNumber, el);
      else slots.current.delete(pageNumber);
    },
  }));
  return (
    <div ref={slotRef} className="pdf-page-slot mx-auto my-3" data-slot={pageNumber} style={{ width }}>
      {drawn ? (
        <Page
          pageNumber={pageNumber}
          width={width}
          devicePixelRatio={ratio}
          renderTextLayer
          renderAnnotationLayer
          customTextRenderer={renderer}
          onRenderSuccess={onRender}
          onRenderTextLayerSuccess={onTextLayer}
          loading={<div className="bg-white" style={{ width, height: placeholder }} />}
          className="bg-white shadow-lg"
        >
          {highlights && highlights.length > 0 && <HighlightOverlay highlights={highlights} />}
        </Page>
      ) : (
        <div style={{ width, height: placeholder }} />
      )}
    </div>
  );
});

function HighlightOverlay({ highlights }: { highlights: Highlight[] }) {
  return (
    <div className="pointer-events-none absolute inset-0" style={{ zIndex: 3 }}>
      {highlights.flatMap(({ id, anchor }) =>
        anchor.rects.map((r, i) => (
          <div
            key={`${id}-${i}`}
            data-highlight={id}
            className="absolute"
            style={{
              left: `${r.x * 100}%`,
              top: `${r.y * 100}%`,
              width: `${r.w * 100}%`,
              height: `${r.h * 100}%`,
              background: anchor.color,
              opacity: 0.4,
              mixBlendMode: "multiply",
              borderRadius: 1,
            }}
          />
        )),
      )}
    </div>
  );
}

// Another file, paper or version starts a viewer afresh: its position is read anew, and the one
// being left is saved as the old viewer goes.
export function PdfViewer(props: PdfViewerProps) {
  return <Viewer key={`${props.file}\n${props.sourceId}\n${props.version}`} {...props} />;
}

function Viewer({ file, sourceId, version, projectId, errorUrl }: PdfViewerProps) {
  const client = useQueryClient();
  const zoom = useUiStore((s) => s.zoom);
  const area = useRef<HTMLDivElement>(null);
  const wrapper = useRef<HTMLDivElement>(null);
  const slots = useRef(new Map<number, HTMLDivElement>());
  const [doc, setDoc] = useState<PDFDocumentProxy | null>(null);
  const [numPages, setNumPages] = useState(0);
  const [stored] = useState(() => readPosition(sourceId, version));
  const [currentPage, setCurrentPage] = useState(stored?.page ?? 1);
  const [containerWidth, setContainerWidth] = useState(0);
  const [selectionPopover, setSelectionPopover] = useState<{ top: number; left: number; anchor: AnnotationAnchor } | null>(null);
  const [edit, setEdit] = useState<EditTarget | null>(null);
  const [captureFailed, setCaptureFailed] = useState(false);
  const [createError, setCreateError] = useState(false);
  const [updateError, setUpdateError] = useState(false);
  const [deleteError, setDeleteError] = useState(false);
  const [busy, setBusy] = useState<"update" | "delete" | null>(null);
  const popovers = useRef<HTMLDivElement>(null);

  const annotationsQ = useQuery({ queryKey: annotationsKey(sourceId), queryFn: () => listAnnotations(sourceId) });
  const annotations = annotationsQ.data;
  const byPage = useMemo(() => highlightsByPage(annotations ?? [], version), [annotations, version]);

  // Position memory: what is being read and whether scrolling may overwrite what is stored.
  const memory = useRef<{ armed: boolean; pending: PdfPosition | null; latest: PdfPosition | null }>({
    armed: stored === null,
    pending: stored,
    latest: null,
  });
  const saveTimer = useRef<number | null>(null);
  const scrollFrame = useRef<number | null>(null);
  const restoreFrame = useRef<number | null>(null);

  const measure = useCallback((): PdfPosition | null => {
    const el = area.current;
    if (!el || slots.current.size === 0) return null;
    const list = [...slots.current.entries()].sort((a, b) => a[0] - b[0]).map(([, s]) => ({ top: s.offsetTop, height: s.offsetHeight }));
    return positionFromSlots(list, el.scrollTop);
  }, []);

  const saveNow = useCallback(() => {
    const m = memory.current;
    if (saveTimer.current !== null) {
      clearTimeout(saveTimer.current);
      saveTimer.current = null;
    }
    if (!m.armed) return;
    const p = measure() ?? m.latest;
    if (p) writePosition(sourceId, version, p);
  }, [measure, sourceId, version]);

  useLayoutEffect(() => {
    const onHide = () => saveNow();
    window.addEventListener("pagehide", onHide);
    return () => {
      window.removeEventListener("pagehide", onHide);
      saveNow();
      for (const f of [scrollFrame, restoreFrame]) {
        if (f.current !== null) cancelAnimationFrame(f.current);
        f.current = null;
      }
    };
  }, [saveNow]);

  const onLoad = (pdf: PDFDocumentProxy) => {
    setDoc(pdf);
    setNumPages(pdf.numPages);
    const m = memory.current;
    if (!m.pending) m.armed = true;
    else setCurrentPage(restorePage(m.pending, pdf.numPages));
  };

  // Width: the first measurement is taken as it is; later changes are shown at once with a
  // transform and drawn again only once the resizing has stopped.
  const settled = useRef(0);
  useEffect(() => {
    const el = area.current;
    if (!el) return;
    let timer: number | null = null;
    const ro = new ResizeObserver(([entry]) => {
      const w = Math.round(entry.contentRect.width);
      if (settled.current === 0) {
        settled.current = w;
        setContainerWidth(w);
        return;
      }
      if (w === settled.current) return;
      if (settled.current > 32 && wrapper.current) {
        wrapper.current.style.transformOrigin = "top center";
        wrapper.current.style.transform = `scaleX(${(w - 32) / (settled.current - 32)})`;
      }
      if (timer !== null) clearTimeout(timer);
      timer = window.setTimeout(() => {
        timer = null;
        if (wrapper.current) wrapper.current.style.transform = "";
        settled.current = w;
        setContainerWidth(w);
      }, RESIZE_SETTLE_MS);
    });
    ro.observe(el);
    const stretched = wrapper.current;
    return () => {
      ro.disconnect();
      if (timer !== null) clearTimeout(timer);
      if (stretched) stretched.style.transform = "";
    };
  }, []);

  const goToPage = useCallback(
    (page: number) => {
      const p = Math.min(Math.max(1, page), Math.max(1, numPages));
      setCurrentPage(p);
      const slot = slots.current.get(p);
      if (slot && area.current) area.current.scrollTop = slot.offsetTop;
    },
    [numPages],
  );

  const findInput = useRef<HTMLInputElement>(null);
  const find = useFind({
    doc,
    numPages,
    goToPage,
    isPageDrawn: (p) => Math.abs(p - currentPage) <= PAGE_WINDOW && !!slots.current.get(p)?.querySelector(".react-pdf__Page__textContent"),
  }, findInput);

  const closePopovers = () => {
    setSelectionPopover(null);
    setEdit(null);
  };

  const onScroll = () => {
    if (saveTimer.current === null) saveTimer.current = window.setTimeout(saveNow, SAVE_DELAY_MS);
    if (scrollFrame.current === null) {
      scrollFrame.current = requestAnimationFrame(() => {
        scrollFrame.current = null;
        const el = area.current;
        if (!el) return;
        const tops = [...slots.current.entries()].sort((a, b) => a[0] - b[0]).map(([, s]) => s.offsetTop);
        if (tops.length) setCurrentPage(nearestSlot(tops, el.scrollTop));
        memory.current.latest = measure();
      });
    }
    closePopovers();
  };

  // What the pages call when they have drawn, kept current for the callbacks each page made once.
  const handlers = useRef<PageHandlers>({ rendered: () => undefined, textLayer: () => undefined });
  useLayoutEffect(() => {
    handlers.current.rendered = (page: number) => {
      const m = memory.current;
      if (!m.pending || containerWidth === 0 || restorePage(m.pending, numPages) !== page) return;
      const pending = m.pending;
      if (restoreFrame.current !== null) cancelAnimationFrame(restoreFrame.current);
      restoreFrame.current = requestAnimationFrame(() => {
        restoreFrame.current = null;
        const slot = slots.current.get(page);
        if (slot && area.current) area.current.scrollTop = slot.offsetTop + pending.offset * slot.offsetHeight;
        m.pending = null;
        m.armed = true;
      });
    };
    handlers.current.textLayer = (page: number) => find.onTextLayerDrawn(page);
  });

  // Presses outside the viewer and its popovers close the popovers.
  useEffect(() => {
    const onDown = (e: MouseEvent) => {
      const t = e.target as Node;
      if (area.current?.contains(t) || popovers.current?.contains(t)) return;
      setSelectionPopover(null);
      setEdit(null);
    };
    document.addEventListener("mousedown", onDown);
    return () => document.removeEventListener("mousedown", onDown);
  }, []);

  const openEdit = (id: number, anchor: AnnotationAnchor, comment: string, x: number, y: number) => {
    setUpdateError(false);
    setDeleteError(false);
    setEdit({ id, anchor, comment, color: anchor.color, ...placePopover(x, y, 280, 240) });
  };

  const create = async (anchor: AnnotationAnchor, x: number, y: number) => {
    setCreateError(false);
    try {
      const id = await createAnnotation(sourceId, JSON.stringify(anchor), projectId);
      await invalidateAnnotations(client);
      openEdit(id, anchor, "", x, y);
    } catch {
      setCreateError(true);
    }
  };

  // Right-button drag: the selection runs from the caret under the press to the one under the
  // pointer, and is captured as soon as the button is released.
  const rightDrag = useRef<{ node: Node; offset: number } | null>(null);

  const onMouseDown = (e: React.MouseEvent) => {
    closePopovers();
    setCaptureFailed(false);
    if (e.button === 2 && pageElementOf(e.target as Node)) {
      rightDrag.current = caretAt(e.clientX, e.clientY);
      e.preventDefault();
    }
  };

  const onMouseMove = (e: React.MouseEvent) => {
    if (!rightDrag.current || (e.buttons & 2) === 0) return;
    const to = caretAt(e.clientX, e.clientY);
    if (to) window.getSelection()?.setBaseAndExtent(rightDrag.current.node, rightDrag.current.offset, to.node, to.offset);
  };

  const onMouseUp = (e: React.MouseEvent) => {
    const selection = window.getSelection();
    if (e.button === 2) {
      if (!rightDrag.current) return;
      rightDrag.current = null;
      const anchor = captureSelection(selection, version);
      selection?.removeAllRanges();
      if (!anchor) return setCaptureFailed(true);
      void create(anchor, e.clientX, e.clientY + 6);
      return;
    }
    if (e.button !== 0 || !selection || selection.isCollapsed || selection.rangeCount === 0) return;
    if (!pageElementOf(selection.getRangeAt(0).startContainer)) return;
    const anchor = captureSelection(selection, version);
    if (!anchor) {
      console.error("[norvex] selection capture failed", { page: currentPage, text: selection.toString().slice(0, 80) });
      return setCaptureFailed(true);
    }
    setCaptureFailed(false);
    const rects = selection.getRangeAt(0).getClientRects();
    const last = rects[rects.length - 1];
    setSelectionPopover({ anchor, ...placePopover(last?.left ?? e.clientX, (last?.bottom ?? e.clientY) + 6, 120, 40) });
  };

  const onClick = (e: React.MouseEvent) => {
    const selection = window.getSelection();
    if (selection && !selection.isCollapsed) return;
    const pageEl = pageElementOf(e.target as Node);
    if (!pageEl) return;
    const page = Number(pageEl.getAttribute("data-page-number"));
    const r = pageEl.getBoundingClientRect();
    if (!(r.width > 0 && r.height > 0)) return;
    const hit = highlightAt(byPage.get(page) ?? [], page, (e.clientX - r.left) / r.width, (e.clientY - r.top) / r.height);
    if (!hit) return;
    const record = annotations?.find((a) => a.id === hit.id);
    openEdit(hit.id, hit.anchor, record?.comment ?? "", e.clientX, e.clientY + 6);
  };

  const runUpdate = async (target: EditTarget, comment: string, color: string) => {
    setBusy("update");
    setUpdateError(false);
    try {
      await updateAnnotation(target.id, comment, color === target.color ? null : recolor(target.anchor, color));
      await invalidateAnnotations(client);
      setEdit((cur) => (cur?.id === target.id ? null : cur));
    } catch {
      setUpdateError(true);
    } finally {
      setBusy(null);
    }
  };

  const runDelete = async (target: EditTarget) => {
    setBusy("delete");
    setDeleteError(false);
    try {
      await deleteAnnotation(target.id);
      await invalidateAnnotations(client);
      setEdit((cur) => (cur?.id === target.id ? null : cur));
    } catch {
      setDeleteError(true);
    } finally {
      setBusy(null);
    }
  };

  const message = captureFailed
    ? "Couldn't capture that selection. Try selecting the text again."
    : createError
      ? "Couldn't save highlight. Try again."
      : updateError
        ? "Couldn't save annotation. Try again."
        : deleteError
          ? "Couldn't delete highlight. Try again."
          : null;

  const width = containerWidth > 0 ? pageWidth(containerWidth) : 0;
  const placeholder = placeholderHeight(containerWidth);
  const ratio = renderPixelRatio(zoom);
  const pages: ReactNode[] = [];
  for (let n = 1; n <= numPages; n++) {
    const drawn = Math.abs(n - currentPage) <= PAGE_WINDOW;
    pages.push(
      <PageSlot
        key={n}
        pageNumber={n}
        drawn={drawn}
        width={width}
        placeholder={placeholder}
        ratio={ratio}
        highlights={drawn ? byPage.get(n) : undefined}
        renderer={drawn ? find.renderer : undefined}
        handlers={handlers}
        slots={slots}
      />,
    );
  }

  return (
    <div className="relative h-full min-h-0">
      <div
        ref={area}
        data-testid="pdf-viewer"
        className="relative h-full overflow-y-auto"
        style={{ background: "#525659" }}
        onScroll={onScroll}
        onMouseDown={onMouseDown}
        onMouseMove={onMouseMove}
        onMouseUp={onMouseUp}
        onClick={onClick}
        onContextMenu={(e) => e.preventDefault()}
      >
        <div ref={wrapper} className="relative">
          {containerWidth > 0 && (
            <Document
              key={file}
              file={file}
              options={documentOptions}
              {...linkProps}
              onLoadSuccess={onLoad}
              loading={<PdfLoading />}
              error={<PdfFailed url={errorUrl} />}
            >
              {pages}
            </Document>
          )}
        </div>
      </div>
      <FindBar find={find} inputRef={findInput} />
      {numPages > 0 && <PageNavigator page={currentPage} total={numPages} onGo={goToPage} message={message} />}
      <div ref={popovers}>
        {selectionPopover && (
          <div className="fixed z-50 rounded-md border border-border bg-panel p-1 shadow-lg" style={{ top: selectionPopover.top, left: selectionPopover.left }}>
            <button
              type="button"
              className="flex items-center gap-2 rounded px-2 py-1 text-sm hover:bg-surface2"
              onMouseDown={(e) => e.preventDefault()}
              onClick={() => {
                const { anchor, left, top } = selectionPopover;
                setSelectionPopover(null);
                window.getSelection()?.removeAllRanges();
                void create(anchor, left, top);
              }}
            >
              <span className="h-2.5 w-2.5 rounded-full" style={{ background: HIGHLIGHT_COLORS[0] }} />
              Highlight
            </button>
          </div>
        )}
        {edit && (
          <EditPopover
            key={edit.id}
            target={edit}
            annotations={annotations}
            busy={busy}
            onSave={(comment, color) => void runUpdate(edit, comment, color)}
            onDelete={() => void runDelete(edit)}
          />
        )}
      </div>
    </div>
  );
}

// The pill at the bottom centre: previous, "{page} / {total}", next; a message above it.
export function PageNavigator({ page, total, onGo, message = null }: { page: number; total: number; onGo: (p: number) => void; message?: string | null }) {
  return (
    <div className="pointer-events-none absolute inset-x-0 bottom-3 z-20 flex flex-col items-center gap-2">
      {message && <p className="pointer-events-auto rounded bg-panel px-3 py-1 text-sm text-danger shadow">{message}</p>}
      <div className="pointer-events-auto flex items-center gap-2 rounded-full bg-panel/95 px-3 py-1 text-sm shadow">
        <button type="button" aria-label="Previous page" disabled={page <= 1} className="px-1 disabled:opacity-40" onClick={() => onGo(page - 1)}>
          ‹
        </button>
        <span className="font-mono text-xs" data-testid="page-indicator">
          {page} / {total}
        </span>
        <button type="button" aria-label="Next page" disabled={page >= total} className="px-1 disabled:opacity-40" onClick={() => onGo(page + 1)}>
          ›
        </button>
      </div>
    </div>
  );
}
