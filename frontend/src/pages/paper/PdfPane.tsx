// The paper page's left pane: the stored PDF (copied from a remote library first when one is
// active), a preview of the arXiv PDF with a button that stores it, or the strip with the
// paper's link and a file picker.
import { useCallback, useEffect, useRef, useState } from "react";
import { useQuery, useQueryClient } from "@tanstack/react-query";
import type { PDFDocumentProxy } from "pdfjs-dist";
import { Button, LoadingSpinner } from "../../components/ui";
import { PageNavigator, PdfFailed, PdfViewer } from "../../components/pdf/PdfViewer";
import { AllPages, useWidth } from "../../components/pdf/AllPages";
import { errorText, useBackendStore } from "../../lib/backend";
import { invalidatePapers } from "../../lib/cache";
import { shellBridge } from "../../lib/ipc";
import { remotePdf } from "../../lib/api/remote";
import { pdfProxyUrl, pdfUrl } from "../../lib/api/papers";
import { uploadPaperPdf } from "../../lib/api/exportImport";
import { nearestSlot } from "../../lib/pdf/position";
import type { Paper } from "../../lib/api/types";
import { PdfStrip } from "./PdfStrip";

export interface PdfPaneProps {
  paper: Paper;
  isViewingLatest: boolean;
  isOnline: boolean;
  projectId: number | null;
  showPreview: boolean;
  onPreview: () => void;
}

export function PdfPane({ paper, isViewingLatest, isOnline, projectId, showPreview, onPreview }: PdfPaneProps) {
  const backend = useBackendStore((s) => s.defaultBackend);
  const version = paper.version ?? 0;
  if (paper.has_pdf && backend) return <RemotePdf paper={paper} backendId={backend.id} label={backend.label} projectId={projectId} />;
  if (paper.has_pdf) return <PdfViewer file={pdfUrl(paper.source_id, version)} sourceId={paper.source_id} version={version} projectId={projectId} errorUrl={paper.url} />;
  if (paper.source === "arxiv" && isViewingLatest) {
    if (!showPreview) {
      return (
        <div className="mx-auto flex w-full max-w-[560px] flex-wrap items-center justify-center gap-2 text-sm">
          <Button variant="muted" disabled={!isOnline} onClick={onPreview}>
            Preview PDF
          </Button>
          {!isOnline && <span className="text-muted">Offline</span>}
          {paper.url && (
            <a className="text-accent" href={paper.url} target="_blank" rel="noopener noreferrer">
              View online ↗
            </a>
          )}
        </div>
      );
    }
    if (!paper.url) return <p className="p-4 text-center text-sm text-muted">No PDF URL available for preview.</p>;
    return <ArxivPreview paper={paper} url={paper.url} />;
  }
  return <PdfStrip paper={paper} />;
}

function RemotePdf({ paper, backendId, label, projectId }: { paper: Paper; backendId: string; label: string; projectId: number | null }) {
  const version = paper.version ?? 0;
  const q = useQuery({
    queryKey: ["remote-pdf", backendId, paper.source_id, version],
    queryFn: () => remotePdf(backendId, paper.source_id, version),
    staleTime: Infinity,
  });
  if (q.data) {
    const file = shellBridge()?.convertFileSrc(q.data) ?? q.data;
    return <PdfViewer file={file} sourceId={paper.source_id} version={version} projectId={projectId} errorUrl={paper.url} />;
  }
  return (
    <div className="flex h-full items-center justify-center gap-2 text-sm">
      {q.error ? (
        <span className="text-danger">{errorText(q.error, "Failed to fetch the PDF from the remote backend")}</span>
      ) : (
        <>
          <LoadingSpinner size={16} /> Fetching PDF from {label}…
        </>
      )}
    </div>
  );
}

// Stores the bytes of a loaded preview as the paper's PDF.
export async function saveLoadedPdf(sourceId: string, doc: PDFDocumentProxy | null): Promise<void> {
  if (!doc) throw new Error("PDF not loaded");
  const bytes = await doc.getData();
  await uploadPaperPdf(sourceId, new File([bytes as BlobPart], `${sourceId}.pdf`, { type: "application/pdf" }));
}

function ArxivPreview({ paper, url }: { paper: Paper; url: string }) {
  const client = useQueryClient();
  const area = useRef<HTMLDivElement>(null);
  const width = useWidth(area);
  const doc = useRef<PDFDocumentProxy | null>(null);
  const [numPages, setNumPages] = useState(0);
  const [loaded, setLoaded] = useState(false);
  const [page, setPage] = useState(1);
  const [saving, setSaving] = useState(false);
  const [saved, setSaved] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const frame = useRef<number | null>(null);

  useEffect(() => () => void (frame.current !== null && cancelAnimationFrame(frame.current)), []);

  const slotTops = () => Array.from(area.current?.querySelectorAll<HTMLElement>(".pdf-page-slot") ?? [], (s) => s.offsetTop);
  const onScroll = () => {
    if (frame.current !== null) return;
    frame.current = requestAnimationFrame(() => {
      frame.current = null;
      const tops = slotTops();
      if (tops.length && area.current) setPage(nearestSlot(tops, area.current.scrollTop));
    });
  };
  const goTo = useCallback(
    (p: number) => {
      const n = Math.min(Math.max(1, p), Math.max(1, numPages));
      setPage(n);
      const top = slotTops()[n - 1];
      if (top !== undefined && area.current) area.current.scrollTop = top;
    },
    [numPages],
  );

  const save = async () => {
    setSaving(true);
    setError(null);
    try {
      await saveLoadedPdf(paper.source_id, doc.current);
      setSaved(true);
      await invalidatePapers(client);
    } catch (err) {
      setError(errorText(err, "Save failed"));
    } finally {
      setSaving(false);
    }
  };

  return (
    <div className="relative h-full min-h-0">
      <div className="absolute inset-x-0 top-2 z-20 flex justify-center">
        <div className="flex items-center gap-2 rounded-full bg-panel px-3 py-1 text-sm shadow">
          <Button size="sm" disabled={saving || saved || !loaded} onClick={() => void save()}>
            {saving ? (
              <>
                <LoadingSpinner size={12} /> Saving…
              </>
            ) : saved ? (
              "Saved!"
            ) : (
              "Save PDF to library"
            )}
          </Button>
          {error && <span className="text-danger">{error}</span>}
        </div>
      </div>
      <div ref={area} className="relative h-full overflow-y-auto pt-10" style={{ background: "#525659" }} onScroll={onScroll}>
        <AllPages
          url={pdfProxyUrl(url)}
          containerWidth={width}
          numPages={numPages}
          onLoad={(d) => {
            doc.current = d;
            setNumPages(d.numPages);
            setLoaded(true);
          }}
          onError={() => {
            doc.current = null;
            setLoaded(false);
          }}
          error={(failure, retry) => <PdfFailed url={url} reason={failure.message} onRetry={retry} />}
        />
      </div>
      {numPages > 0 && <PageNavigator page={page} total={numPages} onGo={goTo} />}
    </div>
  );
}
