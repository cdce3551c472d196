// One project with its papers: edit, archive, restore and delete it, add and remove papers,
// import files into it, export it, and fork a project received read-only through sharing.
import { useEffect, useRef, useState, type MouseEvent } from "react";
import { Link, useLocation, useNavigate, useNavigationType, useParams } from "react-router";
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { ArrowLeft, FolderOpen, GitFork, MoreHorizontal } from "lucide-react";
import { EmptyState } from "../components/forms";
import { ImportDialog } from "../components/ImportDialog";
import { StatusButton, isReadingListProject } from "../components/StatusButton";
import { TagBadge } from "../components/tags";
import { TexText } from "../components/TexText";
import { Button, LoadingSpinner, PulsingLogo } from "../components/ui";
import { useConfirmWithTimeout } from "../hooks/useConfirmWithTimeout";
import { errorText } from "../lib/backend";
import { invalidateMembership, invalidateProjects, notAddedMessage } from "../lib/cache";
import { copyMenuItem, openExternalUrl, showContextMenu, type ContextMenuItem } from "../lib/contextMenu";
import { listProjectPapers } from "../lib/api/papers";
import { addPapersToProject, createProject, deleteProject, getProject, removePaperFromProject, updateProject } from "../lib/api/projects";
import type { Paper, Project } from "../lib/api/types";
import { externalLink, isArxivPaper } from "../lib/paperIdentity";
import { shareRole } from "../lib/shareRole";
import { useSelectionStore } from "../stores/selection";
import { ColorSwatch } from "./projects/ProjectCard";
import { AddPapersDialog, EditProjectDialog, ExportProjectDialog } from "./projects/ProjectDialogs";
import { plural, removalOutcome } from "./projects/logic";
import { useReceivedShares } from "./projects/useProjectRole";
import { HistoryButton } from "../components/history/HistoryDialog";

function ProjectPaperRow({ paper, viewer, readingList, projectId, onMenu }: { paper: Paper; viewer: boolean; readingList: boolean; projectId: number; onMenu: (e: MouseEvent, p: Paper) => void }) {
  const navigate = useNavigate();
  const selected = useSelectionStore((s) => s.selectedIds.has(paper.source_id));
  const toggle = useSelectionStore((s) => s.toggle);
  return (
    <li data-testid="project-paper" className="flex items-start gap-3 border-b border-border py-2" onContextMenu={(e) => onMenu(e, paper)}>
      {!viewer && <input type="checkbox" className="mt-1" aria-label={`Select ${paper.title}`} checked={selected} onChange={() => toggle(paper.source_id)} />}
      <button type="button" className="min-w-0 flex-1 text-left" onClick={() => navigate(`/library/${paper.source_fk}`, { state: { fromProjectId: projectId } })}>
        <span className="line-clamp-2 text-sm font-semibold">
          <TexText forceInline>{paper.title}</TexText>
        </span>
        {paper.authors.length > 0 && <span className="block truncate text-xs text-muted">{paper.authors.slice(0, 3).join(", ")}</span>}
        <span className="block font-mono text-[11px] text-muted">{paper.source_id}</span>
      </button>
      {readingList && <StatusButton sourceId={paper.source_id} />}
    </li>
  );
}

function ActionMenu({ project, busy, onArchive, onRestore, onDelete }: { project: Project; busy: boolean; onArchive: () => void; onRestore: () => void; onDelete: () => void }) {
  const [open, setOpen] = useState(false);
  const { confirm, arm, disarm } = useConfirmWithTimeout(3000);
  const box = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!open) return;
    const down = (e: globalThis.MouseEvent) => {
      if (!box.current?.contains(e.target as Node)) {
        setOpen(false);
        disarm();
      }
    };
    const key = (e: KeyboardEvent) => {
      if (e.key === "Escape") {
        setOpen(false);
        disarm();
      }
    };
    document.addEventListener("mousedown", down);
    document.addEventListener("keydown", key);
    return () => {
      document.removeEventListener("mousedown", down);
      document.removeEventListener("keydown", key);
    };
  }, [open, disarm]);
  const choose = (f: () => void) => {
    setOpen(false);
    disarm();
    f();
  };
  return (
    <div className="relative" ref={box}>
      <Button
        variant="muted"
        aria-label="More actions"
        onClick={() => {
          setOpen(!open);
          disarm();
        }}
      >
        <MoreHorizontal size={16} />
      </Button>
      {open && (
        <div role="menu" className="absolute right-0 z-20 mt-1 flex w-44 flex-col rounded-md border border-border bg-panel py-1 text-sm shadow-card">
          {project.status === "archived" ? (
            <button role="menuitem" type="button" disabled={busy} className="px-3 py-1.5 text-left hover:bg-surface2 disabled:opacity-50" onClick={() => choose(onRestore)}>
              {busy ? <LoadingSpinner size={12} /> : "Restore"}
            </button>
          ) : (
            <button role="menuitem" type="button" disabled={busy} className="px-3 py-1.5 text-left hover:bg-surface2 disabled:opacity-50" onClick={() => choose(onArchive)}>
              {busy ? <LoadingSpinner size={12} /> : "Archive"}
            </button>
          )}
          <button
            role="menuitem"
            type="button"
            disabled={busy}
            className="px-3 py-1.5 text-left text-danger hover:bg-surface2 disabled:opacity-50"
            onClick={() => {
              if (!confirm) return arm();
              choose(onDelete);
            }}
          >
            {confirm ? "Confirm delete?" : "Delete"}
          </button>
        </div>
      )}
    </div>
  );
}

export default function ProjectDetailPage() {
  const { id } = useParams();
  // A new project id starts the page afresh: error lines, busy flags and dialogs.
  return <ProjectDetail key={id} rawId={id} />;
}

function ProjectDetail({ rawId }: { rawId: string | undefined }) {
  const valid = /^\d+$/.test(rawId ?? "");
  const id = valid ? Number(rawId) : NaN;
  const client = useQueryClient();
  const navigate = useNavigate();
  const navType = useNavigationType();
  const location = useLocation();
  // A notice handed over by the fork shows once; a reload or a later return does not repeat it.
  const [error, setError] = useState<string | null>(() => (location.state as { notice?: string } | null)?.notice ?? null);
  const [removeError, setRemoveError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [removing, setRemoving] = useState(false);
  const [dialog, setDialog] = useState<"edit" | "add" | "export" | "import" | null>(null);
  const selection = useSelectionStore((s) => s.selectedIds);
  const selectAll = useSelectionStore((s) => s.selectAll);
  const clearSelection = useSelectionStore((s) => s.clear);

  const project = useQuery({ queryKey: ["project", rawId], queryFn: () => getProject(id), enabled: valid });
  const papers = useQuery({ queryKey: ["papers", { project: id }], queryFn: () => listProjectPapers(id), enabled: valid && !!project.data });
  const { data: received } = useReceivedShares(!!project.data?.share_id);
  const viewer = shareRole(project.data, received) === "viewer";

  useEffect(() => {
    clearSelection();
    return () => clearSelection();
  }, [clearSelection]);

  useEffect(() => {
    if ((location.state as { notice?: string } | null)?.notice) navigate(location.pathname, { replace: true, state: null });
  }, [location.state, location.pathname, navigate]);

  if (!valid || project.isError || (!project.isLoading && !project.data)) {
    return (
      <div className="p-6">
        <Link to="/projects" className="flex items-center gap-1 text-sm text-accent">
          <ArrowLeft size={14} /> Projects
        </Link>
        <p className="mt-4 text-danger">{valid && project.isError ? errorText(project.error, "Project not found") : "Project not found"}</p>
      </div>
    );
  }
  if (project.isLoading || !project.data) return <PulsingLogo size={48} />;
  const p = project.data;
  const readingList = isReadingListProject(p);
  const list = papers.data ?? [];

  const runBusy = async (f: () => Promise<void>, fallback: string) => {
    if (busy) return;
    setBusy(true);
    setError(null);
    try {
      await f();
    } catch (err) {
      setError(errorText(err, fallback));
    } finally {
      setBusy(false);
    }
  };
  const archive = () =>
    runBusy(async () => {
      await updateProject(p.id, { status: "archived" });
      await invalidateProjects(client);
      navigate("/projects");
    }, "Failed to archive project");
  const restore = () =>
    runBusy(async () => {
      await updateProject(p.id, { status: "active" });
      await invalidateProjects(client);
    }, "Failed to restore project");
  const remove = () =>
    runBusy(async () => {
      await deleteProject(p.id);
      await invalidateProjects(client);
      navigate("/projects");
    }, "Failed to delete project");
  const fork = () =>
    runBusy(async () => {
      const created = await createProject({ name: `${p.name} (copy)`, description: p.description, color_hex: p.color_hex, project_tags: p.project_tags });
      let notice: string | undefined;
      const ids = p.source_ids ?? [];
      try {
        const failed = await addPapersToProject(created.id, ids);
        if (failed.length > 0) notice = notAddedMessage(failed.length, ids.length);
      } catch (err) {
        notice = errorText(err, "Failed to add papers to the fork");
      }
      await invalidateMembership(client);
      navigate(`/projects/${created.id}`, { state: notice ? { notice } : null });
    }, "Failed to fork project");

  const removePapers = async (ids: string[]) => {
    if (ids.length === 0 || removing) return;
    setRemoving(true);
    setRemoveError(null);
    try {
      const results = await Promise.allSettled(ids.map((sid) => removePaperFromProject(p.id, sid)));
      const out = removalOutcome(useSelectionStore.getState().selectedIds, ids, results);
      selectAll([...out.selection]);
      setRemoveError(out.error);
      await invalidateMembership(client);
    } catch (err) {
      setRemoveError(errorText(err, "Failed to remove papers"));
    } finally {
      setRemoving(false);
    }
  };

  const onRowMenu = (e: MouseEvent, paper: Paper) => {
    const link = externalLink(paper);
    const items: ContextMenuItem[] = [{ text: "Open", action: () => navigate(`/library/${paper.source_fk}`, { state: { fromProjectId: p.id } }) }];
    if (link && !isArxivPaper(paper)) items.push({ text: "Open Page", action: () => openExternalUrl(link) });
    items.push("separator", copyMenuItem("Copy ID", paper.source_id));
    if (paper.doi) items.push(copyMenuItem("Copy DOI", paper.doi));
    if (!viewer) {
      const sel = useSelectionStore.getState().selectedIds;
      const many = sel.has(paper.source_id) && sel.size > 1;
      items.push("separator", {
        text: many ? `Remove ${sel.size} Papers from Project` : "Remove from Project",
        enabled: !removing,
        action: () => void removePapers(many ? [...sel] : [paper.source_id]),
      });
    }
    showContextMenu(e, items);
  };

  return (
    <div className="mx-auto max-w-5xl p-6">
      <Button variant="ghost" size="sm" onClick={() => (navType === "POP" ? navigate("/projects") : navigate(-1))}>
        <span className="flex items-center gap-1">
          <ArrowLeft size={14} /> Back
        </span>
      </Button>
      <div className="mt-2 flex flex-wrap items-center gap-3">
        <ColorSwatch color={p.color_hex} size={16} />
        <h1 className="font-display text-2xl">{p.name}</h1>
        {viewer && <span className="rounded-full border border-border px-2 text-xs text-muted">Viewer · read only</span>}
        <div className="ml-auto flex items-center gap-2">
          {viewer ? (
            <Button onClick={() => void fork()} disabled={busy}>
              <span className="flex items-center gap-1">{busy ? <LoadingSpinner size={14} /> : <GitFork size={14} />} Fork to my library</span>
            </Button>
          ) : (
            <Button variant="muted" onClick={() => setDialog("import")}>
              Import
            </Button>
          )}
          <Button variant="muted" onClick={() => setDialog("export")}>
            Export
          </Button>
          <HistoryButton scope={{ kind: "project", id: p.id }} title={`History of ${p.name}`} />
          {!viewer && (
            <>
              <Button variant="muted" onClick={() => setDialog("edit")}>
                Edit
              </Button>
              <ActionMenu project={p} busy={busy} onArchive={() => void archive()} onRestore={() => void restore()} onDelete={() => void remove()} />
            </>
          )}
        </div>
      </div>
      {p.description && <p className="mt-2 text-muted">{p.description}</p>}
      {error && <p className="mt-2 text-sm text-danger">{error}</p>}
      <div className="mt-2 flex flex-wrap gap-1">
        {(p.project_tags ?? [])
          .filter((t) => t.toLowerCase() !== "reading-list")
          .map((t) => (
            <TagBadge key={t} label={t} />
          ))}
      </div>
      <div className="mt-6 flex items-center">
        <h2 className="font-display text-lg">Papers in this project</h2>
        {!viewer && (
          <Button className="ml-auto" size="sm" onClick={() => setDialog("add")}>
            Add Papers
          </Button>
        )}
      </div>
      {!viewer && selection.size > 0 && (
        <div data-testid="selection-bar" className="mt-2 flex items-center gap-3 rounded-md border border-border bg-panel px-3 py-2 text-sm">
          <span>
            {selection.size} paper{plural(selection.size)} selected
          </span>
          {removeError && <span className="text-danger">{removeError}</span>}
          <Button size="sm" variant="ghost" className="ml-auto" onClick={clearSelection}>
            Clear
          </Button>
          <Button size="sm" variant="danger" disabled={removing} onClick={() => void removePapers([...selection])}>
            {removing ? <LoadingSpinner size={12} /> : "Remove from Project"}
          </Button>
        </div>
      )}
      {papers.isLoading ? (
        <PulsingLogo size={32} className="flex justify-center py-6" />
      ) : list.length === 0 ? (
        <EmptyState
          icon={<FolderOpen />}
          title="No papers in this project"
          description={viewer ? "This shared project has no papers yet." : "Add papers from your library to start organizing this project."}
          actionLabel={viewer ? undefined : "Add Papers"}
          onAction={viewer ? undefined : () => setDialog("add")}
        />
      ) : (
        <ul className="mt-2">
          {list.map((paper) => (
            <ProjectPaperRow key={paper.source_id} paper={paper} viewer={viewer} readingList={readingList} projectId={p.id} onMenu={onRowMenu} />
          ))}
        </ul>
      )}
      {!viewer && <EditProjectDialog project={p} open={dialog === "edit"} onClose={() => setDialog(null)} />}
      {!viewer && <AddPapersDialog project={p} open={dialog === "add"} onClose={() => setDialog(null)} />}
      <ExportProjectDialog project={p} open={dialog === "export"} onClose={() => setDialog(null)} />
      {!viewer && (
        <ImportDialog
          open={dialog === "import"}
          onClose={() => setDialog(null)}
          projectId={p.id}
          onDone={(ids) => {
            if (ids.length > 0 && ids[0] !== p.id) navigate(`/projects/${ids[0]}`);
          }}
        />
      )}
    </div>
  );
}
