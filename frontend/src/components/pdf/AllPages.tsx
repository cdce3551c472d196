// Every page of an outside PDF drawn at once, for the previews: no windowing, no highlights.
import { useEffect, useState, type RefObject } from "react";
import { Document, Page } from "react-pdf";
import type { PDFDocumentProxy } from "pdfjs-dist";
import { renderPixelRatio, useUiStore } from "../../stores/ui";
import { documentOptions, linkProps, pageWidth, placeholderHeight } from "./pdfOptions";
import { PdfLoading } from "./PdfViewer";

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
  file,
  containerWidth,
  numPages,
  onLoad,
  onError,
  error,
}: {
  file: string;
  containerWidth: number;
  numPages: number;
  onLoad: (doc: PDFDocumentProxy) => void;
  onError: () => void;
  error: React.ReactNode;
}) {
  const zoom = useUiStore((s) => s.zoom);
  const ratio = renderPixelRatio(zoom);
  const width = containerWidth > 0 ? pageWidth(containerWidth) : undefined;
  const minHeight = placeholderHeight(containerWidth);
  return (
    <Document key={file} file={file} options={documentOptions} {...linkProps} onLoadSuccess={onLoad} onLoadError={onError} loading={<PdfLoading />} error={error}>
      {Array.from({ length: numPages }, (_, i) => (
        <div key={i} className="pdf-page-slot mx-auto my-3 bg-white shadow-lg" data-slot={i + 1} style={{ width, minHeight }}>
          <Page pageNumber={i + 1} width={width} devicePixelRatio={ratio} renderTextLayer renderAnnotationLayer />
        </div>
      ))}
    </Document>
  );
}
