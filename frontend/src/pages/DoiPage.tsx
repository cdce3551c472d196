// Add Paper: one pasted reference, recognised by the back end and saved. arXiv papers and PDF
// links are saved at once; a DOI is resolved and previewed, and saved when confirmed.
import { useState, type FormEvent } from "react";
import { useMutation, useQueryClient } from "@tanstack/react-query";
import { errorText } from "../lib/backend";
import { importPdfUrl, recognize } from "../lib/api/exportImport";
import { arxivFetch, doiResolve, doiSave, type DoiMetadata } from "../lib/api/search";
import { invalidatePapers } from "../lib/cache";
import { submitFormOnCtrlEnter } from "../lib/shortcuts";
import { Button, DisplayHeading, LoadingSpinner, PulsingLogo } from "../components/ui";
import { TextInput } from "../components/forms";

export const UNRECOGNIZED = "Not a recognized paper reference. Paste an arXiv link or ID, a DOI, or a direct PDF link.";

type Outcome = { doi: string } | { title: string };

export async function recognizeAndSave(input: string): Promise<Outcome> {
  const r = await recognize(input);
  const value = r.value ?? "";
  switch (r.kind) {
    case "doi":
      return { doi: value };
    case "arxiv_id":
      return { title: (await arxivFetch(value, true)).paper?.title ?? "" };
    case "direct_pdf_url":
      return { title: (await importPdfUrl(value)).title ?? "" };
    default:
      throw new Error(UNRECOGNIZED);
  }
}

export default function DoiPage() {
  const client = useQueryClient();
  const [input, setInput] = useState("");
  const [doi, setDoi] = useState<string | null>(null);
  const [metadata, setMetadata] = useState<DoiMetadata | null>(null);
  const [saved, setSaved] = useState(false);
  const [savedTitle, setSavedTitle] = useState<string | null>(null);

  const resolve = useMutation({
    mutationFn: doiResolve,
    onSuccess: (m, d) => {
      setMetadata(m);
      setDoi(d);
      setSaved(false);
    },
  });
  const submit = useMutation({
    mutationFn: recognizeAndSave,
    onSuccess: (o) => {
      if ("doi" in o) {
        resolve.mutate(o.doi);
      } else {
        setSavedTitle(o.title);
        void invalidatePapers(client);
      }
    },
  });
  const saveDoi = useMutation({
    mutationFn: (d: string) => doiSave(d),
    onSuccess: () => {
      setSaved(true);
      void invalidatePapers(client);
    },
  });

  const busy = submit.isPending || resolve.isPending;
  const onSubmit = (e: FormEvent) => {
    e.preventDefault();
    const text = input.trim();
    if (text === "" || busy) return;
    setMetadata(null);
    setSaved(false);
    setSavedTitle(null);
    resolve.reset();
    submit.mutate(text);
  };
  const clear = () => {
    setMetadata(null);
    setSaved(false);
    setSavedTitle(null);
    setInput("");
    setDoi(null);
    submit.reset();
    resolve.reset();
    saveDoi.reset();
  };
  const error = submit.error ?? resolve.error;

  return (
    <div className="mx-auto max-w-2xl p-6">
      <DisplayHeading level={1} className="text-3xl">
        Add Paper
      </DisplayHeading>
      <p className="mt-1 text-sm text-muted">Paste an arXiv link or ID, a DOI or a DOI link, or a direct link to a PDF.</p>
      <form className="mt-4 flex gap-2" onSubmit={onSubmit} onKeyDown={submitFormOnCtrlEnter}>
        <TextInput
          aria-label="Paper link, DOI, or arXiv ID"
          placeholder="https://arxiv.org/abs/1706.03762"
          value={input}
          disabled={busy}
          onChange={(e) => setInput(e.target.value)}
        />
        <Button type="submit" disabled={busy || input.trim() === ""} className="flex shrink-0 items-center gap-1.5">
          {busy ? (
            <>
              <LoadingSpinner size={14} /> Adding…
            </>
          ) : (
            "Add"
          )}
        </Button>
      </form>
      {error && <p className="mt-2 text-sm text-danger">{errorText(error)}</p>}
      {busy && (
        <PulsingLogo size={32} className="mt-6 flex justify-center" />
      )}
      {!busy && savedTitle !== null && (
        <div className="mt-4 flex items-center gap-3 text-sm">
          <span className="text-success">
            Saved to library ✓ {savedTitle !== "" ? `"${savedTitle}"` : ""}
          </span>
          <Button size="sm" variant="muted" onClick={clear}>
            Clear
          </Button>
        </div>
      )}
      {!busy && metadata && (
        <div className="nv-card mt-4 border border-border bg-panel shadow-card">
          {metadata.title && <h2 className="font-display text-lg">{metadata.title}</h2>}
          {metadata.authors.length > 0 && <p className="text-sm text-muted">{metadata.authors.join(", ")}</p>}
          {metadata.summary && <p className="mt-2 line-clamp-3 text-sm">{metadata.summary}</p>}
          <p className="mt-2 flex flex-wrap gap-3 text-xs text-muted">
            {metadata.source && <span>Source: {metadata.source}</span>}
            {metadata.doi && <span>DOI: {metadata.doi}</span>}
            {metadata.published && <span>Published: {metadata.published.slice(0, 10)}</span>}
          </p>
          <div className="mt-3 flex items-center gap-2">
            {saved ? (
              <span className="text-sm text-success">Saved to library ✓</span>
            ) : (
              <Button disabled={saveDoi.isPending} onClick={() => doi && saveDoi.mutate(doi)} className="flex items-center gap-1.5">
                {saveDoi.isPending ? (
                  <>
                    <LoadingSpinner size={14} /> Saving…
                  </>
                ) : (
                  "Save to Library"
                )}
              </Button>
            )}
            <Button variant="muted" onClick={clear}>
              Clear
            </Button>
          </div>
          {saveDoi.error && <p className="mt-2 text-sm text-danger">{errorText(saveDoi.error)}</p>}
        </div>
      )}
    </div>
  );
}
