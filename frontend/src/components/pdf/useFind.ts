// The find state of the stored-PDF viewer: page texts extracted once per loaded document when
// the bar first opens, matches over those texts (so pages outside the drawn window are found
// too), and the text renderer that marks them in the drawn text layers.
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type RefObject } from "react";
import type { PDFDocumentProxy } from "pdfjs-dist";
import { PDF_FIND_EVENT } from "../../lib/shortcuts";
import { findMatches, makeTextRenderer, pageTextOf, wrapIndex, type PageText } from "../../lib/pdf/find";

export interface FindHost {
  doc: PDFDocumentProxy | null;
  numPages: number;
  goToPage: (page: number) => void;
  isPageDrawn: (page: number) => boolean;
}

export function useFind({ doc, numPages, goToPage, isPageDrawn }: FindHost, inputRef: RefObject<HTMLInputElement | null>) {
  const [open, setOpen] = useState(false);
  const [query, setQueryState] = useState("");
  const [index, setIndex] = useState(0);
  // Texts belong to the document they were read from; another document has none yet.
  const [extracted, setExtracted] = useState<{ doc: PDFDocumentProxy; texts: PageText[] } | null>(null);
  const pageTexts = extracted && extracted.doc === doc ? extracted.texts : null;
  const scrollPending = useRef(false);
  const host = useRef({ goToPage, isPageDrawn });
  useLayoutEffect(() => {
    host.current = { goToPage, isPageDrawn };
  });

  useEffect(() => {
    const onFind = () => {
      setOpen(true);
      requestAnimationFrame(() => {
        inputRef.current?.focus();
        inputRef.current?.select();
      });
    };
    window.addEventListener(PDF_FIND_EVENT, onFind);
    return () => window.removeEventListener(PDF_FIND_EVENT, onFind);
  }, [inputRef]);

  const hasTexts = pageTexts !== null;
  useEffect(() => {
    if (!open || hasTexts || !doc) return;
    let cut = false;
    (async () => {
      const texts: PageText[] = [];
      try {
        for (let n = 1; n <= doc.numPages && !cut; n++) {
          const page = await doc.getPage(n);
          const content = await page.getTextContent();
          texts.push(pageTextOf(content.items as Array<{ str?: unknown }>));
        }
      } catch {
        // A failing page ends the extraction; find works on the pages read before it.
      }
      if (!cut) setExtracted({ doc, texts });
    })();
    // Closing the bar or another page count before the end discards what was read.
    return () => {
      cut = true;
    };
  }, [open, hasTexts, doc, numPages]);

  const matches = useMemo(() => (open && pageTexts ? findMatches(pageTexts, query) : []), [open, pageTexts, query]);
  const current = matches.length === 0 ? 0 : Math.min(index, matches.length - 1);
  const currentMatch = matches[current];

  const centreCurrent = useCallback(() => {
    const mark = document.querySelector(".pdf-find-current");
    if (!mark) return;
    mark.scrollIntoView({ block: "center" });
    scrollPending.current = false;
  }, []);

  // A match outside the drawn window brings its page into it; the mark is centred once that
  // page's text layer has drawn.
  const reveal = useCallback(
    (page: number) => {
      scrollPending.current = true;
      if (!host.current.isPageDrawn(page)) host.current.goToPage(page);
      else centreCurrent();
    },
    [centreCurrent],
  );
  useEffect(() => {
    if (open && currentMatch) reveal(currentMatch.page);
  }, [open, currentMatch, reveal]);

  const move = (by: number) => {
    if (matches.length === 0) return;
    const target = wrapIndex(current, by, matches.length);
    if (target !== current) setIndex(target);
    else reveal(matches[target].page);
  };

  const onTextLayerDrawn = useCallback(
    (page: number) => {
      if (scrollPending.current && currentMatch?.page === page) centreCurrent();
    },
    [currentMatch, centreCurrent],
  );

  const renderer = useMemo(() => (open ? makeTextRenderer(pageTexts, matches, currentMatch) : undefined), [open, pageTexts, matches, currentMatch]);

  return {
    open,
    close: () => setOpen(false),
    query,
    setQuery: (q: string) => {
      setQueryState(q);
      setIndex(0);
    },
    extracting: open && !!doc && pageTexts === null,
    current,
    count: matches.length,
    move,
    renderer,
    onTextLayerDrawn,
  };
}

export type FindState = ReturnType<typeof useFind>;
