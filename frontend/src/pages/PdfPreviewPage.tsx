// An outside PDF full page (a search or feed result, a stored PDF from the settings), with a
// button that adds the paper to the library together with the PDF being viewed. The page tries
// the PDF's own address first; most servers refuse a cross-origin read, and then the proxy
// fetches it.
import { useRef, useState } from "react";
import { useLocation, useNavigate } from "react-router";
import { useQueryClient } from "@tanstack/react-query";
import type { PDFDocumentProxy } from "pdfjs-dist";
import { Button, LoadingSpinner } from "../components/ui";
import { TexText } from "../components/TexText";
import { AllPages, useWidth } from "../components/pdf/AllPages";
import { PdfFailed } from "../components/pdf/PdfViewer";
import { errorText } from "../lib/backend";
import { invalidatePapers } from "../lib/cache";
import { isArxivId } from "../lib/paperIdentity";
import { pdfProxyUrl } from "../lib/api/papers";
import { arxivFetch } from "../lib/api/search";
import { saveLoadedPdf } from "./paper/PdfPane";

export interface PreviewResult {
  source_id: string;
  title: string;
  paper_url: string;
  [more: string]: unknown;
}

export function acceptPreviewState(state: unknown): { result: PreviewResult; isSaved: boolean } | null {
  if (state === null || typeof state !== "object") return null;
  const { result, isSaved } = state as { result?: unknown; isSaved?: unknown };
  if (result === null || typeof result !== "object" || Array.isArray(result)) return null;
  const r = result as Record<string, unknown>;
  if (typeof r.source_id !== "string" || typeof r.title !== "string" || typeof r.paper_url !== "string" || typeof isSaved !== "boolean") return null;
  return { result: r as PreviewResult, isSaved };
}

export default function PdfPreviewPage() {
  const location = useLocation();
  const navigate = useNavigate();
  const accepted = acceptPreviewState(location.state);
  if (!accepted) {
    return (
      <div className="flex flex-col items-center gap-3 p-10">
        <p>No PDF selected.</p>
        <Button onClick={() => navigate("/search")}>Go to Search</Button>
      </div>
    );
  }
  return <Preview result={accepted.result} initiallySaved={accepted.isSaved} />;
}

function Preview({ result, initiallySaved }: { result: PreviewResult; initiallySaved: boolean }) {
  const navigate = useNavigate();
  const client = useQueryClient();
  const area = useRef<HTMLDivElement>(null);
  const width = useWidth(area);
  const doc = useRef<PDFDocumentProxy | null>(null);
  const [saved, setSaved] = useState(initiallySaved);
  const [saving, setSaving] = useState(false);
  const [saveError, setSaveError] = useState<string | null>(null);
  const [numPages, setNumPages] = useState(0);
  const [viaProxy, setViaProxy] = useState(false);
  const [directFailed, setDirectFailed] = useState(false);

  const save = async () => {
    setSaving(true);
    setSaveError(null);
    try {
      const answer = await arxivFetch(result.source_id, true);
      if (doc.current) {
        try {
          await saveLoadedPdf(result.source_id, doc.current);
        } catch (err) {
          console.warn("PDF attach failed (non-fatal):", err);
        }
      }
      if (answer.saved) {
        setSaved(true);
        await invalidatePapers(client);
      }
    } catch (err) {
      setSaveError(errorText(err, "Save failed"));
    } finally {
      setSaving(false);
    }
  };

  const file = viaProxy ? pdfProxyUrl(result.paper_url) : result.paper_url;
  return (
    <div className="flex h-full flex-col">
      <header className="flex items-center gap-3 border-b border-border bg-bg px-4 py-2">
        <Button variant="ghost" onClick={() => navigate(-1)}>
          ← Back
        </Button>
        <h1 className="min-w-0 flex-1 truncate font-semibold" title={result.title}>
          <TexText>{result.title}</TexText>
        </h1>
        {isArxivId(result.source_id) &&
          (saved ? (
            <span className="rounded-full px-2 py-0.5 text-xs text-success" style={{ background: "color-mix(in srgb, var(--color-success) 15%, transparent)" }}>
              In library
            </span>
          ) : (
            <Button disabled={saving} onClick={() => void save()}>
              {saving ? (
                <>
                  <LoadingSpinner size={12} /> Saving…
                </>
              ) : (
                "Save to library"
              )}
            </Button>
          ))}
        {saveError && <span className="text-sm text-danger">{saveError}</span>}
      </header>
      {result.paper_url === "" ? (
        <p className="p-6 text-center text-muted">No PDF URL available for this paper.</p>
      ) : (
        <div ref={area} data-testid="pdf-preview-scroll" className="relative min-h-0 flex-1 overflow-y-auto" style={{ background: "#525659" }}>
          {directFailed && !viaProxy ? (
            <div className="flex flex-col items-center gap-3 p-8 text-white">
              <p>Could not load PDF directly (CORS).</p>
              <Button
                onClick={() => {
                  setNumPages(0);
                  setViaProxy(true);
                }}
              >
                Load via proxy
              </Button>
            </div>
          ) : (
            <AllPages
              url={file}
              containerWidth={width}
              numPages={numPages}
              onLoad={(d) => {
                doc.current = d;
                setNumPages(d.numPages);
              }}
              onError={() => {
                doc.current = null;
                if (!viaProxy) setDirectFailed(true);
              }}
              error={(failure, retry) => (viaProxy ? <PdfFailed url={result.paper_url} reason={failure.message} onRetry={retry} /> : null)}
            />
          )}
        </div>
      )}
    </div>
  );
}
