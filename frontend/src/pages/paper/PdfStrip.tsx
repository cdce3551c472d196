// The paper page's PDF strip: the paper's own link and a file picker that stores a PDF for it.
import { useRef, useState } from "react";
import { useQueryClient } from "@tanstack/react-query";
import { Button, LoadingSpinner } from "../../components/ui";
import { errorText } from "../../lib/backend";
import { invalidatePapers } from "../../lib/cache";
import { uploadPaperPdf } from "../../lib/api/exportImport";
import type { Paper } from "../../lib/api/types";

export function PdfStrip({ paper }: { paper: Paper }) {
  const client = useQueryClient();
  const input = useRef<HTMLInputElement>(null);
  const [linking, setLinking] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const link = async (file: File | undefined) => {
    if (!file) return;
    setLinking(true);
    setError(null);
    try {
      await uploadPaperPdf(paper.source_id, file);
      await invalidatePapers(client);
    } catch (err) {
      setError(errorText(err, "Link failed"));
    } finally {
      setLinking(false);
    }
  };
  return (
    <div className="mx-auto flex w-full max-w-[560px] flex-wrap items-center justify-center gap-2 text-sm">
      {paper.url && (
        <a className="rounded-md border border-border px-3 py-1.5 text-accent" href={paper.url} target="_blank" rel="noopener noreferrer">
          Open PDF ↗
        </a>
      )}
      <input
        ref={input}
        type="file"
        accept=".pdf,application/pdf"
        hidden
        onChange={(e) => {
          const file = e.target.files?.[0];
          // Emptied so that choosing the same file again fires a change.
          e.target.value = "";
          void link(file);
        }}
      />
      <Button variant="muted" disabled={linking} onClick={() => input.current?.click()}>
        {linking ? (
          <>
            <LoadingSpinner size={12} /> Linking…
          </>
        ) : (
          "Link PDF"
        )}
      </Button>
      {error && <span className="text-danger">{error}</span>}
      {!paper.url && !linking && !error && <span className="text-muted">No PDF available for this version.</span>}
    </div>
  );
}
