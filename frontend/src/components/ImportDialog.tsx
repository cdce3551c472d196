// Importing local files: PDFs, BibTeX files and project archives, queued and then sent one
// after another in the background, each a job of the sidebar's import indicator.
import { useEffect, useRef, useState } from "react";
import { useQueryClient, type QueryClient } from "@tanstack/react-query";
import { commitProjectArchive, importBibtex, importPdf, previewProjectArchive, type ArchivePreview, type OnConflict } from "../lib/api/exportImport";
import { invalidateMembership, invalidatePapers, invalidateProjects } from "../lib/cache";
import { onCtrlEnter } from "../lib/shortcuts";
import { useImportJobStore } from "../stores/ui";
import { Modal } from "./Modal";
import { Button } from "./ui";

export type ImportKind = "pdf" | "bibtex" | "nvproj";
const KIND_LABEL: Record<ImportKind, string> = { pdf: "PDF", bibtex: "BibTeX", nvproj: ".nvproj" };

export function importKind(name: string): ImportKind | null {
  const n = name.toLowerCase();
  if (n.endsWith(".pdf")) return "pdf";
  if (n.endsWith(".bib")) return "bibtex";
  if (n.endsWith(".nvproj")) return "nvproj";
  return null;
}

export interface QueueEntry {
  uid: number;
  file: File;
  kind: ImportKind;
  onConflict: OnConflict;
  preview?: ArchivePreview;
}

// Never reused while the page lives.
let nextUid = 1;

const s = (n: number) => (n === 1 ? "" : "s");

function failureText(err: unknown): string {
  if (err instanceof Error) return err.message;
  return String(err);
}

// Runs the queue strictly in order; one failure does not stop it. Resolves with the project
// ids that archive imports produced, in queue order.
export async function runImports(client: QueryClient, entries: QueueEntry[], projectId?: number): Promise<number[]> {
  const jobs = useImportJobStore.getState();
  const projects: number[] = [];
  for (const e of entries) {
    const uid = String(e.uid);
    try {
      let result: string;
      if (e.kind === "pdf") {
        const answer = await importPdf(e.file, projectId);
        result = `Saved "${answer?.title || e.file.name}"`;
        await invalidatePapers(client);
        if (projectId !== undefined) await invalidateMembership(client);
      } else if (e.kind === "bibtex") {
        const answer = await importBibtex(e.file, projectId);
        result = `${answer.saved_count} paper${s(answer.saved_count)} saved`;
        await invalidatePapers(client);
        if (projectId !== undefined) await invalidateMembership(client);
      } else {
        const answer = await commitProjectArchive(e.file, e.onConflict);
        projects.push(answer.project_id);
        result = "Project imported";
        await Promise.all([invalidatePapers(client), invalidateProjects(client)]);
      }
      jobs.updateJob(uid, { status: "done", result });
    } catch (err) {
      jobs.updateJob(uid, { status: "error", error: failureText(err) });
    }
  }
  return projects;
}

function ArchivePreviewBox({ entry, onConflict }: { entry: QueueEntry; onConflict: (v: OnConflict) => void }) {
  const p = entry.preview!;
  return (
    <div className="mt-1 rounded-md border border-border bg-surface2 p-2 text-xs">
      <div className="font-medium">{p.project_name}</div>
      {p.description && <div className="text-muted">{p.description}</div>}
      <div className="text-muted">
        {p.paper_count} paper{s(p.paper_count)} · {p.note_count} note{s(p.note_count)}
        {p.has_pdfs ? " · includes PDFs" : ""}
      </div>
      <div className="mt-1 flex items-center gap-3">
        On conflict:
        {(["merge", "overwrite"] as const).map((v) => (
          <label key={v} className="flex items-center gap-1 capitalize">
            <input type="radio" name={`conflict-${entry.uid}`} checked={entry.onConflict === v} onChange={() => onConflict(v)} />
            {v}
          </label>
        ))}
      </div>
    </div>
  );
}

export interface ImportDialogProps {
  open: boolean;
  onClose: () => void;
  projectId?: number;
  onDone?: (projectIds: number[]) => void;
}

export function ImportDialog({ open, onClose, projectId, onDone }: ImportDialogProps) {
  const client = useQueryClient();
  const [queue, setQueue] = useState<QueueEntry[]>([]);
  const [skipped, setSkipped] = useState<string[]>([]);
  const chooser = useRef<HTMLInputElement>(null);
  // The queue finishes after the dialog has closed; it reports to the latest callback.
  const latestDone = useRef(onDone);
  useEffect(() => {
    latestDone.current = onDone;
  }, [onDone]);

  const close = () => {
    setQueue([]);
    setSkipped([]);
    onClose();
  };

  const choose = (files: FileList | null) => {
    const list = [...(files ?? [])];
    if (chooser.current) chooser.current.value = "";
    const unsupported = list.filter((f) => importKind(f.name) === null).map((f) => f.name);
    setSkipped(unsupported);
    const added: QueueEntry[] = list
      .filter((f) => importKind(f.name) !== null)
      .map((f) => ({ uid: nextUid++, file: f, kind: importKind(f.name)!, onConflict: "merge" }));
    setQueue((q) => [...q, ...added]);
    for (const e of added) {
      if (e.kind !== "nvproj") continue;
      previewProjectArchive(e.file)
        .then((preview) => setQueue((q) => q.map((x) => (x.uid === e.uid ? { ...x, preview } : x))))
        .catch((err) => console.warn("archive preview failed:", err));
    }
  };

  const start = () => {
    const entries = [...queue];
    if (entries.length === 0) return;
    useImportJobStore.getState().addJobs(entries.map((e) => ({ uid: String(e.uid), filename: e.file.name })));
    close();
    void runImports(client, entries, projectId).then((ids) => latestDone.current?.(ids));
  };

  return (
    <Modal open={open} onClose={close} title="Import" size="lg">
      <div onKeyDown={(e) => onCtrlEnter(start)(e)}>
        <input ref={chooser} type="file" multiple accept=".pdf,.bib,.nvproj" className="hidden" data-testid="import-files" onChange={(e) => choose(e.target.files)} />
        <Button variant="muted" onClick={() => chooser.current?.click()}>
          Add files…
        </Button>
        <p className="mt-2 text-xs text-muted">
          Accepts .pdf · .bib (BibTeX) · .nvproj. Multi-file uploads supported{projectId !== undefined ? " · files linked to this project" : ""}
        </p>
        {skipped.length > 0 && <p className="mt-2 text-xs text-danger">Unsupported format, skipped: {skipped.join(", ")}</p>}
        {queue.length > 0 && (
          <ul className="mt-3 flex flex-col gap-2 overflow-y-auto" style={{ maxHeight: 300 }}>
            {queue.map((e) => (
              <li key={e.uid} className="text-sm">
                <div className="flex items-center gap-2">
                  <span className="text-muted">○</span>
                  <span className="min-w-0 flex-1 truncate">{e.file.name}</span>
                  <span className="text-xs text-muted">{KIND_LABEL[e.kind]}</span>
                  <button type="button" aria-label={`Remove ${e.file.name}`} onClick={() => setQueue((q) => q.filter((x) => x.uid !== e.uid))}>
                    ×
                  </button>
                </div>
                {e.preview && (
                  <ArchivePreviewBox entry={e} onConflict={(v) => setQueue((q) => q.map((x) => (x.uid === e.uid ? { ...x, onConflict: v } : x)))} />
                )}
              </li>
            ))}
          </ul>
        )}
        <div className="mt-4 flex items-center justify-end gap-2">
          {queue.length > 0 && (
            <span className="mr-auto text-xs text-muted">
              {queue.length} file{s(queue.length)} queued
            </span>
          )}
          <Button variant="muted" onClick={close}>
            Cancel
          </Button>
          <Button disabled={queue.length === 0} onClick={start}>
            Import{queue.length > 0 ? ` (${queue.length})` : ""}
          </Button>
        </div>
      </div>
    </Modal>
  );
}
