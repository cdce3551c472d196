// One paper of the library at "library/:sfk": the PDF pane beside its details, same-DOI
// duplicates with a merge, and the Details, Notes and Annotations tabs.
import { useEffect, useRef, useState } from "react";
import { useLocation, useNavigate, useParams } from "react-router";
import { keepPreviousData, useQuery, useQueryClient } from "@tanstack/react-query";
import * as Tabs from "@radix-ui/react-tabs";
import { Badge, Button, Eyebrow, LogoMark } from "../components/ui";
import { TagBadge } from "../components/tags";
import { TexText } from "../components/TexText";
import { callApi, callApiOn, env, errorText, useBackendStore } from "../lib/backend";
import { invalidateAnnotations, invalidateLibrary, invalidateNotes, invalidatePapers } from "../lib/cache";
import { fetchFullText, getDoiCandidates, getPaper, getPaperVersions, mergePapers, type FullTextAnswer } from "../lib/api/papers";
import { listNotes } from "../lib/api/notes";
import { openPdfInSystem } from "../lib/api/pdfs";
import { remotePdf } from "../lib/api/remote";
import { updatePresence } from "../lib/api/share";
import { settingsQuery } from "../lib/settings";
import { formatNoteDate } from "../lib/noteDate";
import { sourceLabel } from "../lib/paperIdentity";
import type { Paper, Project } from "../lib/api/types";
import { annotationsKey, listAnnotations } from "../lib/pdf/annotations";
import { AnnotationCard } from "../components/pdf/AnnotationCard";
import { EditPaperDialog } from "./paper/EditPaperDialog";
import { NotesPanel } from "./paper/NotesPanel";
import { PdfPane } from "./paper/PdfPane";
import { clampPane, PANE_MAX, PANE_MIN, PANE_WIDTH_KEY, paneWidthForKey, parsePaneWidth } from "./paper/paneWidth";

export function fullTextResult(r: FullTextAnswer & { reason?: string }): string {
  if (!r.indexed) return r.reason ?? "";
  return !r.chars ? "No TeX source found; marked as checked" : `Indexed ${r.chars.toLocaleString()} characters`;
}

function useOnline(): boolean {
  const [online, setOnline] = useState(() => navigator.onLine);
  useEffect(() => {
    const on = () => setOnline(true);
    const off = () => setOnline(false);
    window.addEventListener("online", on);
    window.addEventListener("offline", off);
    return () => {
      window.removeEventListener("online", on);
      window.removeEventListener("offline", off);
    };
  }, []);
  return online;
}

function useWide(): boolean {
  const query = "(min-width: 1024px)";
  const [wide, setWide] = useState(() => window.matchMedia(query).matches);
  useEffect(() => {
    const mq = window.matchMedia(query);
    const on = () => setWide(mq.matches);
    mq.addEventListener("change", on);
    return () => mq.removeEventListener("change", on);
  }, []);
  return wide;
}

function readPaneWidth(): number {
  try {
    return parsePaneWidth(localStorage.getItem(PANE_WIDTH_KEY));
  } catch {
    return parsePaneWidth(null);
  }
}

function storePaneWidth(w: number) {
  try {
    localStorage.setItem(PANE_WIDTH_KEY, String(w));
  } catch {
    // the width is only a convenience
  }
}

// The divider between the PDF and the details: dragged (one width per animation frame) or
// moved with the arrow, Home and End keys.
function PaneDivider({ width, setWidth, grid }: { width: number; setWidth: (w: number) => void; grid: React.RefObject<HTMLDivElement | null> }) {
  const dragging = useRef(false);
  const frame = useRef<number | null>(null);
  const pending = useRef(width);
  useEffect(() => () => void (frame.current !== null && cancelAnimationFrame(frame.current)), []);
  return (
    <div
      role="separator"
      aria-orientation="vertical"
      aria-label="Resize panels"
      aria-valuenow={width}
      aria-valuemin={PANE_MIN}
      aria-valuemax={PANE_MAX}
      tabIndex={0}
      className="cursor-col-resize bg-border/60 hover:bg-accent/50 focus:bg-accent/50 focus:outline-none"
      style={{ touchAction: "none" }}
      onPointerDown={(e) => {
        if (e.pointerType === "mouse" && e.button !== 0) return;
        e.preventDefault();
        dragging.current = true;
        e.currentTarget.setPointerCapture(e.pointerId);
      }}
      onPointerMove={(e) => {
        if (!dragging.current || !grid.current) return;
        pending.current = clampPane(grid.current.getBoundingClientRect().right - e.clientX);
        if (frame.current !== null) return;
        frame.current = requestAnimationFrame(() => {
          frame.current = null;
          setWidth(pending.current);
        });
      }}
      onPointerUp={(e) => {
        if (!dragging.current) return;
        dragging.current = false;
        e.currentTarget.releasePointerCapture(e.pointerId);
        storePaneWidth(frame.current !== null ? pending.current : width);
      }}
      onPointerCancel={(e) => {
        dragging.current = false;
        if (e.currentTarget.hasPointerCapture(e.pointerId)) e.currentTarget.releasePointerCapture(e.pointerId);
        storePaneWidth(width);
      }}
      onKeyDown={(e) => {
        const w = paneWidthForKey(e.key, width);
        if (w === null) return;
        e.preventDefault();
        setWidth(w);
        storePaneWidth(w);
      }}
    />
  );
}

function Loading({ size }: { size: number }) {
  return (
    <div role="status" aria-label="Loading" className="flex h-full items-center justify-center p-4">
      <LogoMark size={size} className="animate-pulse" />
    </div>
  );
}

export default function PaperDetailPage() {
  const { sfk: sfkParam } = useParams();
  const sfk = /^\d+$/.test(sfkParam ?? "") ? Number(sfkParam) : null;
  return sfk === null ? <p className="p-6 text-danger">Paper not found.</p> : <PaperDetail key={sfk} sfk={sfk} />;
}

function PaperDetail({ sfk }: { sfk: number }) {
  const navigate = useNavigate();
  const location = useLocation();
  const client = useQueryClient();
  const backend = useBackendStore((s) => s.defaultBackend);
  const online = useOnline();
  const [selectedVersion, setSelectedVersion] = useState<number | null>(null);
  const [editOpen, setEditOpen] = useState(false);
  const [opening, setOpening] = useState(false);
  const [openError, setOpenError] = useState<string | null>(null);
  const [armedMerge, setArmedMerge] = useState<number | null>(null);
  const [merging, setMerging] = useState<number | null>(null);
  const [mergeError, setMergeError] = useState<string | null>(null);
  const [indexing, setIndexing] = useState(false);
  const [indexResult, setIndexResult] = useState<string | null>(null);
  const [indexError, setIndexError] = useState<string | null>(null);
  const [deletingAnnotation, setDeletingAnnotation] = useState<number | null>(null);
  const [annotationError, setAnnotationError] = useState<string | null>(null);
  const [tab, setTab] = useState("details");
  const [showPdfPreview, setShowPdfPreview] = useState(false);
  const [paneWidth, setPaneWidth] = useState(readPaneWidth);
  const wide = useWide();
  const grid = useRef<HTMLDivElement>(null);
  const openAbort = useRef<AbortController | null>(null);

  const paperQ = useQuery({
    queryKey: ["paper", "sfk", sfk, selectedVersion ?? "latest"],
    queryFn: () => getPaper(sfk, selectedVersion ?? undefined),
    placeholderData: keepPreviousData,
  });
  const versionsQ = useQuery({ queryKey: ["paper", "versions", sfk], queryFn: () => getPaperVersions(sfk), placeholderData: keepPreviousData });
  const paper: Paper | undefined = paperQ.data;
  const dupQ = useQuery({ queryKey: ["paper", "doi-candidates", sfk], queryFn: () => getDoiCandidates(sfk), enabled: !!paper?.doi });
  const notesQ = useQuery({
    queryKey: ["notes", paper?.source_id, { allProjects: true }],
    queryFn: () => listNotes(paper!.source_id, { allProjects: true }),
    enabled: !!paper,
  });
  const annotationsQ = useQuery({ queryKey: annotationsKey(paper?.source_id ?? ""), queryFn: () => listAnnotations(paper!.source_id), enabled: !!paper });
  const projectsQ = useQuery({
    queryKey: ["projects"],
    queryFn: async () => (await callApi<{ projects: Project[] }>("/api/projects?status=active")).projects,
  });
  const settingsQ = useQuery({ ...settingsQuery, enabled: env.isDesktopShell });

  const hasPdf = !!paper?.has_pdf;
  // Every switch of version or stored file starts the page's PDF actions afresh; a running
  // opening is aborted and its end changes nothing on screen.
  const pdfKey = `${selectedVersion ?? "latest"}:${hasPdf}`;
  const [seenPdfKey, setSeenPdfKey] = useState(pdfKey);
  if (seenPdfKey !== pdfKey) {
    setSeenPdfKey(pdfKey);
    setOpening(false);
    setOpenError(null);
    setIndexResult(null);
    setIndexError(null);
    setShowPdfPreview(false);
  }
  useEffect(() => {
    openAbort.current?.abort();
    openAbort.current = null;
  }, [pdfKey]);
  useEffect(() => () => openAbort.current?.abort(), []);

  const presenceOn = env.isDesktopShell && (settingsQ.data as { share_presence_reading?: boolean } | undefined)?.share_presence_reading === true;
  const readingId = presenceOn ? paper?.source_id : undefined;
  useEffect(() => {
    if (!readingId) return;
    updatePresence(readingId).catch(() => undefined);
    return () => void updatePresence(null).catch(() => undefined);
  }, [readingId]);

  if (paperQ.isPending) return <Loading size={48} />;
  if (!paper) return <p className="p-6 text-danger">{paperQ.error ? errorText(paperQ.error, "Paper not found.") : "Paper not found."}</p>;

  const versions = versionsQ.data;
  const numbered = (versions?.versions ?? []).filter((v) => v.version >= 1).sort((a, b) => a.version - b.version);
  const isViewingLatest = selectedVersion === null || selectedVersion === versions?.latest_version;
  const canIndexFullText = isViewingLatest && paper.source === "arxiv" && (paper.url ?? "").includes("/pdf/");
  const paperProjects = (projectsQ.data ?? []).filter((p) => (p.source_ids ?? []).includes(paper.source_id));
  const fromProject = (location.state as { fromProjectId?: number } | null)?.fromProjectId;
  const defaultNoteProject = paperProjects.some((p) => p.id === fromProject) ? fromProject! : null;
  const refetching = paperQ.isFetching;
  const duplicates = dupQ.data ?? [];
  const notes = notesQ.data;
  const annotations = annotationsQ.data;
  const hasPdfPane = hasPdf || showPdfPreview;

  const openInSystem = async () => {
    if (!hasPdf || opening) return;
    setOpenError(null);
    setOpening(true);
    const abort = new AbortController();
    openAbort.current = abort;
    try {
      const version = paper.version ?? 0;
      const path = backend
        ? await remotePdf(backend.id, paper.source_id, version)
        : (
            await callApiOn<{ path?: unknown }>(
              `/api/papers/${encodeURIComponent(paper.source_id)}/pdf-path${version > 0 ? `?version=${version}` : ""}`,
              { signal: abort.signal },
            )
          )?.path;
      if (abort.signal.aborted) return;
      if (typeof path !== "string" || path === "") throw new Error("Invalid response from pdf-path endpoint");
      await openPdfInSystem(path);
    } catch (err) {
      if (abort.signal.aborted) return;
      setOpenError(typeof err === "string" ? err : errorText(err, "Failed to open PDF"));
    } finally {
      if (!abort.signal.aborted) setOpening(false);
    }
  };

  const indexFullText = async () => {
    setIndexing(true);
    setIndexError(null);
    setIndexResult(null);
    try {
      const r = await fetchFullText(paper.source_id, !!paper.downloaded_source);
      setIndexResult(fullTextResult(r as FullTextAnswer & { reason?: string }));
      void invalidatePapers(client);
    } catch (err) {
      setIndexError(errorText(err, "Failed to index full text"));
    } finally {
      setIndexing(false);
    }
  };

  const merge = async (loser: number) => {
    if (merging !== null) return;
    if (armedMerge !== loser) return setArmedMerge(loser);
    setMerging(loser);
    setMergeError(null);
    try {
      await mergePapers(sfk, loser);
      await invalidateLibrary(client);
      await Promise.all([invalidatePapers(client), invalidateNotes(client), invalidateAnnotations(client)]);
    } catch (err) {
      setMergeError(errorText(err, "Merge failed"));
    } finally {
      setMerging(null);
      setArmedMerge(null);
    }
  };

  const deleteAnnotation = async (id: number) => {
    if (deletingAnnotation !== null) return;
    setDeletingAnnotation(id);
    setAnnotationError(null);
    try {
      await callApi(`/api/annotations/${id}`, { method: "DELETE" });
      void invalidateAnnotations(client);
    } catch {
      setAnnotationError("Failed to delete the annotation.");
    } finally {
      setDeletingAnnotation(null);
    }
  };

  const dim = { opacity: refetching ? 0.6 : 1, transition: "opacity 0.15s" };
  const latest = versions?.latest_version;
  return (
    <div className="flex h-full flex-col">
      <header className="flex items-center gap-3 border-b border-border px-4 py-2" style={dim}>
        <Button variant="ghost" onClick={() => navigate(-1)}>
          ← Library
        </Button>
        <h1 className="min-w-0 flex-1 truncate font-semibold" title={paper.title}>
          <TexText>{paper.title}</TexText>
        </h1>
        <span className="font-mono text-xs text-muted">{sourceLabel(paper)}</span>
        {env.isDesktopShell && hasPdf && (
          <>
            <Button variant="muted" size="sm" disabled={opening} onClick={() => void openInSystem()}>
              {opening ? "Opening…" : "Open in system viewer"}
            </Button>
            {openError && <span className="text-xs text-danger">{openError}</span>}
          </>
        )}
        {canIndexFullText && (
          <>
            <Button
              variant="muted"
              size="sm"
              title="Download the arXiv TeX source so library search can match the paper's body"
              disabled={indexing || !online}
              onClick={() => void indexFullText()}
            >
              {indexing ? "Indexing…" : paper.downloaded_source ? "Re-index full text" : "Index full text"}
            </Button>
            {!online && <span className="text-xs text-muted">Offline</span>}
            {indexError && <span className="text-xs text-danger">{indexError}</span>}
            {!indexing && indexResult && <span className="text-xs text-muted">{indexResult}</span>}
          </>
        )}
        {isViewingLatest && (
          <Button variant="muted" size="sm" onClick={() => setEditOpen(true)}>
            Edit
          </Button>
        )}
      </header>
      <div
        ref={grid}
        className={hasPdfPane ? "grid min-h-0 flex-1" : "flex min-h-0 flex-1 flex-col overflow-y-auto"}
        style={hasPdfPane ? (wide ? { gridTemplateColumns: `minmax(0,1fr) 6px ${paneWidth}px` } : { gridTemplateRows: "1fr 1fr" }) : undefined}
      >
        {/* Above the edit dialog's click shield, so text can be picked from the PDF. */}
        <div className={hasPdfPane ? "relative min-h-0 min-w-0" : "px-4 pt-4"} style={editOpen ? { position: "relative", zIndex: 45 } : undefined}>
          <PdfPane
            paper={paper}
            isViewingLatest={isViewingLatest}
            isOnline={online}
            projectId={defaultNoteProject}
            showPreview={showPdfPreview}
            onPreview={() => setShowPdfPreview(true)}
          />
        </div>
        {hasPdfPane && wide && <PaneDivider width={paneWidth} setWidth={setPaneWidth} grid={grid} />}
        <div className={hasPdfPane ? "min-h-0 overflow-y-auto" : ""}>
        <div className={hasPdfPane ? "flex flex-col gap-4 p-4" : "mx-auto flex max-w-[760px] flex-col gap-4 p-4"}>
          <section className="flex flex-col gap-2" style={dim}>
            <h2 className="font-display text-2xl">
              <TexText>{paper.title}</TexText>
            </h2>
            {paper.authors.length > 0 && (
              <div>
                <Eyebrow>Authors</Eyebrow>
                <p>{paper.authors.join(", ")}</p>
              </div>
            )}
            <div className="flex flex-wrap items-center gap-2 text-sm text-muted">
              <span>{formatNoteDate(paper.published)}</span>
              {paper.doi && (
                <>
                  <span>·</span>
                  <a className="text-accent" href={`https://doi.org/${paper.doi}`} target="_blank" rel="noopener noreferrer">
                    DOI: {paper.doi}
                  </a>
                </>
              )}
              {paper.category && <Badge color="var(--color-accent)">{paper.category}</Badge>}
              {numbered.length > 1 ? (
                <select
                  aria-label="Select version"
                  className="rounded border border-border bg-panel px-1 text-xs"
                  value={selectedVersion ?? latest ?? ""}
                  onChange={(e) => {
                    const v = Number(e.target.value);
                    setSelectedVersion(v === latest ? null : v);
                  }}
                >
                  {numbered.map((v) => (
                    <option key={v.version} value={v.version}>
                      {`v${v.version}${v.version === latest ? " (latest)" : ""}${v.updated || v.published ? ` · ${formatNoteDate(v.updated || v.published)}` : ""}`}
                    </option>
                  ))}
                </select>
              ) : (
                (paper.version ?? 0) > 0 && <Badge>v{paper.version}</Badge>
              )}
            </div>
            {(paper.tags ?? []).length > 0 && (
              <div className="flex flex-wrap items-center gap-1">
                <Eyebrow>Tags</Eyebrow>
                {paper.tags!.map((t) => (
                  <TagBadge key={t} label={t} />
                ))}
              </div>
            )}
          </section>
          {duplicates.length > 0 && (
            <section className="rounded-lg border border-border p-3 text-sm">
              <p>
                Same DOI found in {duplicates.length} other record{duplicates.length === 1 ? "" : "s"}. These are likely to be the same paper.
              </p>
              <ul className="mt-2 flex flex-col gap-1">
                {duplicates.map((d) => (
                  <li key={d.source_fk} className="flex items-center gap-2">
                    <button type="button" className="min-w-0 flex-1 truncate text-left text-accent" onClick={() => navigate(`/library/${d.source_fk}`)}>
                      {d.source || d.source_id}: <TexText>{d.title}</TexText>
                    </button>
                    <Button
                      variant="outline"
                      size="sm"
                      disabled={merging !== null}
                      className={armedMerge === d.source_fk ? "border-danger text-danger" : undefined}
                      onClick={() => void merge(d.source_fk)}
                    >
                      {merging === d.source_fk ? "Merging…" : armedMerge === d.source_fk ? "Confirm: deletes the duplicate" : "Merge into this paper"}
                    </Button>
                  </li>
                ))}
              </ul>
              {mergeError && <p className="mt-2 text-danger">{mergeError}</p>}
            </section>
          )}
          <Tabs.Root value={tab} onValueChange={setTab}>
            <Tabs.List className="flex gap-3 border-b border-border text-sm" aria-label="Paper sections">
              <Tabs.Trigger value="details" className="px-1 py-1.5 data-[state=active]:border-b-2 data-[state=active]:border-accent">
                Details
              </Tabs.Trigger>
              <Tabs.Trigger value="notes" className="px-1 py-1.5 data-[state=active]:border-b-2 data-[state=active]:border-accent">
                Notes{notes && notes.length > 0 ? ` (${notes.length})` : ""}
              </Tabs.Trigger>
              <Tabs.Trigger value="annotations" className="px-1 py-1.5 data-[state=active]:border-b-2 data-[state=active]:border-accent">
                Annotations{annotations && annotations.length > 0 ? ` (${annotations.length})` : ""}
              </Tabs.Trigger>
            </Tabs.List>
            <Tabs.Content value="details" className="pt-3">
              <Eyebrow>Abstract</Eyebrow>
              {paper.summary ? (
                <p className="whitespace-pre-wrap text-sm">
                  <TexText>{paper.summary}</TexText>
                </p>
              ) : (
                <p className="text-sm text-muted">No abstract available.</p>
              )}
            </Tabs.Content>
            {/* A note being written survives a look at another tab. */}
            <Tabs.Content value="notes" forceMount hidden={tab !== "notes"} className="pt-3">
              <NotesPanel
                sourceId={paper.source_id}
                notes={notes}
                loading={notesQ.isPending}
                projects={paperProjects}
                projectsLoading={projectsQ.isPending}
                defaultProject={defaultNoteProject}
              />
            </Tabs.Content>
            <Tabs.Content value="annotations" className="flex flex-col gap-2 pt-3">
              <h3 className="font-semibold">Annotations</h3>
              {annotationsQ.isPending ? (
                <Loading size={32} />
              ) : (annotations ?? []).length === 0 ? (
                <p className="text-sm text-muted">No annotations yet. Highlight text in the saved PDF to create one.</p>
              ) : (
                annotations!.map((a) => <AnnotationCard key={a.id} annotation={a} deleting={deletingAnnotation === a.id} busy={deletingAnnotation !== null} onDelete={() => void deleteAnnotation(a.id)} />)
              )}
              {annotationError && <p className="text-sm text-danger">{annotationError}</p>}
            </Tabs.Content>
          </Tabs.Root>
        </div>
        </div>
      </div>
      {editOpen && <EditPaperDialog paper={paper} onClose={() => setEditOpen(false)} onSaved={() => void invalidateLibrary(client)} />}
    </div>
  );
}
