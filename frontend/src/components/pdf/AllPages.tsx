// Every page of an outside PDF drawn at once, for the previews: no windowing, no highlights.
// The file is read by us (loadPdf.ts) and handed over as bytes.
import { useEffect, useRef, useState, type RefObject } from "react";
import { Document, Page } from "react-pdf";
import type { PDFDocumentProxy } from "pdfjs-dist";
import { renderPixelRatio, useUiStore } from "../../stores/ui";
import { documentOptions, linkProps, pageWidth, placeholderHeight } from "./pdfOptions";
import { PdfLoading } from "./PdfViewer";
import { usePdfFile, type PdfFile } from "./loadPdf";

// The scroll area's width, followed as it changes.
export function useWidth(ref: RefObject<HTMLElement | null>): number {
  const [width, setWidth] = useState(0);
  useEffect(() => {
    const el = ref.current;
    if (!el) return;
    const ro = new ResizeObserver(([e]) => setWidth(Math.round(e.contentRect.width)));
    ro.observe(el);
    return () => ro.disconnect();
  }, [ref]);
  return width;
}

export function AllPages({
  url,
  containerWidth,
  numPages,
  onLoad,
  onError,
  error,
}: {
  url: string;
  containerWidth: number;
  numPages: number;
  onLoad: (doc: PDFDocumentProxy) => void;
  // A load that failed, whether reading the file or opening it as a PDF.
  onError: (error: Error) => void;
  // What shows instead of the pages after a failure, with a way to try again.
  error: (failure: Error, retry: () => void) => React.ReactNode;
}) {
  const zoom = useUiStore((s) => s.zoom);
  const ratio = renderPixelRatio(zoom);
  const width = containerWidth > 0 ? pageWidth(containerWidth) : undefined;
  const minHeight = placeholderHeight(containerWidth);
  const [attempt, setAttempt] = useState(0);
  const [file, failed] = usePdfFile(url, attempt);
  const reported = useRef<PdfFile | null>(null);
  useEffect(() => {
    if (file.state === "failed" && reported.current !== file) {
      reported.current = file;
      onError(file.error);
    }
  });
  if (file.state === "loading") return <PdfLoading />;
  if (file.state === "failed") return <>{error(file.error, () => setAttempt((a) => a + 1))}</>;
  return (
    <Document
      file={file.blob}
      options={documentOptions}
      {...linkProps}
      onLoadSuccess={onLoad}
      onLoadError={(e) => failed(e)}
      loading={<PdfLoading />}
    >
      {Array.from({ length: numPages }, (_, i) => (
        <div key={i} className="pdf-page-slot mx-auto my-3 bg-white shadow-lg" data-slot={i + 1} style={{ width, minHeight }}>
          <Page pageNumber={i + 1} width={width} devicePixelRatio={ratio} renderTextLayer renderAnnotationLayer />
        </div>
      ))}
    </Document>
  );
}
