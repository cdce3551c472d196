// Every paper of the library as a virtual column of cards, narrowed by one search field and a
// PDF filter, ordered by one sort menu; select, add to a project, copy ids, move to the trash.
import { memo, useCallback, useDeferredValue, useMemo, useRef, useState, type MouseEvent } from "react";
import { useNavigate } from "react-router";
import { keepPreviousData, useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { useVirtualizer } from "@tanstack/react-virtual";
import { BookOpen } from "lucide-react";
import { errorText } from "../lib/backend";
import { deletePaper, listPapers, searchPapers, type LibrarySort } from "../lib/api/papers";
import { listProjects } from "../lib/api/projects";
import type { Paper } from "../lib/api/types";
import { addToProjectMutation, createProjectWithPapersMutation, invalidateLibrary } from "../lib/cache";
import { copyMenuItem, openExternalUrl, showContextMenu, type ContextMenuItem } from "../lib/contextMenu";
import { externalLink, isArxivPaper } from "../lib/paperIdentity";
import { submitFormOnCtrlEnter } from "../lib/shortcuts";
import { useSelectionStore } from "../stores/selection";
import { Button, DisplayHeading, LoadingSpinner, PulsingLogo, Select } from "../components/ui";
import { EmptyState, TextInput } from "../components/forms";
import { Modal } from "../components/Modal";
import { PaperCard } from "../components/PaperCard";
import { ImportDialog } from "../components/ImportDialog";
import { HistoryButton } from "../components/history/HistoryDialog";
import { countLine, FILTERS, LIST_SIZE, serverSearchActive, SORTS, useLibraryViewStore, visiblePapers } from "./libraryView";

const CARD_ESTIMATE = 120;
const OVERSCAN = 5;
const GAP = 12;
const TRASH_DAYS = 30;
const s = (n: number) => (n === 1 ? "" : "s");

function SelectionBar({ count, onAdd, onDelete }: { count: number; onAdd: () => void; onDelete: () => void }) {
  const clear = useSelectionStore((st) => st.clear);
  return (
    <div className="nv-pill-in absolute bottom-4 left-1/2 z-20 flex items-center gap-2 rounded-full border border-border bg-panel px-4 py-2 text-sm shadow-card" style={{ transform: "translateX(-50%)" }}>
      <span className="mr-2">{count} selected</span>
      <Button size="sm" onClick={onAdd}>
        Add to Project
      </Button>
      <Button size="sm" variant="danger" onClick={onDelete}>
        Delete
      </Button>
      <Button size="sm" variant="ghost" onClick={clear}>
        Done
      </Button>
    </div>
  );
}

function AddToProjectDialog({ open, targets, onClose, contextMode }: { open: boolean; targets: string[]; onClose: () => void; contextMode: boolean }) {
  const client = useQueryClient();
  const [error, setError] = useState<string | null>(null);
  const [name, setName] = useState("");
  const projects = useQuery({ queryKey: ["projects"], queryFn: () => listProjects("active"), enabled: open });
  const selectFailed = (failed: string[]) => {
    const sel = useSelectionStore.getState();
    // In context-menu mode the selection outside the targets stays as it was.
    const keep = contextMode ? [...sel.selectedIds].filter((id) => !targets.includes(id)) : [];
    sel.selectAll([...keep, ...failed]);
  };
  const done = () => {
    if (!contextMode) useSelectionStore.getState().clear();
    onClose();
  };
  const callbacks = { setError, selectFailed, clearName: () => setName(""), done };
  const add = useMutation(addToProjectMutation(client, callbacks));
  const create = useMutation(createProjectWithPapersMutation(client, callbacks));
  const close = () => {
    setError(null);
    setName("");
    create.reset();
    onClose();
  };
  const list = projects.data ?? [];
  const showCreate = !projects.isPending && (projects.isError || list.length === 0);
  return (
    <Modal open={open} onClose={close} title="Add to Project">
      {projects.isPending ? (
        <PulsingLogo size={32} className="flex justify-center py-6" />
      ) : showCreate ? (
        <form
          onSubmit={(e) => {
            e.preventDefault();
            const n = name.trim();
            if (n === "" || create.isPending || targets.length === 0) return;
            create.mutate({ name: n, sourceIds: targets });
          }}
          onKeyDown={submitFormOnCtrlEnter}
        >
          <p className="mb-2 text-sm text-muted">No projects yet.</p>
          <div className="flex gap-2">
            <TextInput autoFocus placeholder="New project name…" value={name} onChange={(e) => setName(e.target.value)} />
            <Button type="submit" disabled={name.trim() === "" || create.isPending}>
              {create.isPending ? "Creating…" : "Create"}
            </Button>
          </div>
        </form>
      ) : (
        <ul className="flex flex-col gap-2">
          {list.map((p) => (
            <li key={p.id}>
              <button
                type="button"
                disabled={add.isPending}
                className="w-full rounded-md border border-border px-3 py-2 text-left hover:border-accent disabled:opacity-50"
                onClick={() => {
                  if (targets.length === 0 || add.isPending) return;
                  add.mutate({ projectId: p.id, sourceIds: targets });
                }}
              >
                <div className="text-sm">{p.name}</div>
                {p.description && <div className="text-xs text-muted">{p.description}</div>}
              </button>
            </li>
          ))}
        </ul>
      )}
      {error && <p className="mt-3 text-sm text-danger">{error}</p>}
      <div className="mt-4 flex justify-end">
        <Button variant="muted" onClick={close}>
          Cancel
        </Button>
      </div>
    </Modal>
  );
}

const Row = memo(function Row({ paper, onNavigate, onContextMenu }: { paper: Paper; onNavigate: (sfk: number) => void; onContextMenu: (e: MouseEvent, p: Paper) => void }) {
  return <PaperCard paper={paper} showCheckbox onNavigate={onNavigate} onContextMenu={onContextMenu} />;
});

export default function LibraryPage() {
  const navigate = useNavigate();
  const client = useQueryClient();
  const { search, filterMode, sort, setSearch, setFilterMode, setSort } = useLibraryViewStore();
  const selected = useSelectionStore((st) => st.selectedIds);
  const typed = useDeferredValue(search);
  const q = typed.trim();
  const active = serverSearchActive(typed);

  const list = useQuery({
    queryKey: ["papers", "list", sort],
    queryFn: () => listPapers({ limit: LIST_SIZE, offset: 0, sort }),
    placeholderData: keepPreviousData,
  });
  const hits = useQuery({ queryKey: ["papers", "search", q], queryFn: () => searchPapers(q, 50), enabled: active, staleTime: 30_000 });

  const loaded = useMemo(() => list.data ?? [], [list.data]);
  const visible = useMemo(() => visiblePapers(loaded, typed, active ? hits.data : undefined, filterMode), [loaded, typed, active, hits.data, filterMode]);
  const visibleIds = useMemo(() => new Set(visible.map((p) => p.source_id)), [visible]);

  const [deleteTargets, setDeleteTargets] = useState<string[]>([]);
  const [deleting, setDeleting] = useState(false);
  const [deleteError, setDeleteError] = useState<string | null>(null);
  const [addOpen, setAddOpen] = useState(false);
  const [explicitTargets, setExplicitTargets] = useState<string[]>([]);
  const [importOpen, setImportOpen] = useState(false);

  const scroller = useRef<HTMLDivElement>(null);
  // The virtualizer's functions are read fresh on every render; nothing memoizes them.
  // eslint-disable-next-line react-hooks/incompatible-library
  const virtualizer = useVirtualizer({
    count: visible.length,
    getScrollElement: () => scroller.current,
    estimateSize: () => CARD_ESTIMATE,
    overscan: OVERSCAN,
    gap: GAP,
    getItemKey: (i) => visible[i].source_id,
  });

  const openPaper = useCallback((sfk: number) => navigate(`/library/${sfk}`), [navigate]);

  const runDelete = async (targets: string[]) => {
    setDeleting(true);
    setDeleteError(null);
    try {
      for (const id of targets) await deletePaper(id);
      const sel = useSelectionStore.getState();
      sel.selectAll([...sel.selectedIds].filter((id) => !targets.includes(id)));
    } catch (err) {
      setDeleteError(errorText(err, "Failed to delete papers"));
    } finally {
      setDeleting(false);
      await invalidateLibrary(client);
    }
  };

  const onCardMenu = useCallback(
    (e: MouseEvent, paper: Paper) => {
      const sel = useSelectionStore.getState().selectedIds;
      const targets = sel.has(paper.source_id) && sel.size > 1 ? [...sel].filter((id) => visibleIds.has(id)) : [paper.source_id];
      const suffix = targets.length > 1 ? ` ${targets.length} Papers` : "";
      const link = externalLink(paper);
      const items: ContextMenuItem[] = [{ text: "Open", action: () => openPaper(paper.source_fk) }];
      if (link && !isArxivPaper(paper)) items.push({ text: "Open Page", action: () => openExternalUrl(link) });
      items.push(
        {
          text: `Add${suffix} to Project…`,
          action: () => {
            setExplicitTargets(targets);
            setAddOpen(true);
          },
        },
        "separator",
        copyMenuItem("Copy ID", paper.source_id),
      );
      if (paper.doi) items.push(copyMenuItem("Copy DOI", paper.doi));
      items.push("separator", { text: `Move${suffix} to Trash…`, action: () => setDeleteTargets(targets) });
      showContextMenu(e, items);
    },
    [visibleIds, openPaper],
  );

  if (list.isPending) {
    return <PulsingLogo />;
  }
  if (list.isError) return <p className="p-6 text-danger">{errorText(list.error, "Failed to load papers")}</p>;

  const chooseSort = (value: LibrarySort) => {
    setSort(value);
    virtualizer.scrollToOffset(0);
  };

  let empty: { title: string; description: string; action: string; run: () => void } | null = null;
  if (visible.length === 0) {
    if (loaded.length === 0 && !active) {
      empty = { title: "Your library is empty", description: "Import papers from arXiv to start building your reading library.", action: "Import from arXiv", run: () => setImportOpen(true) };
    } else if (q !== "" && filterMode !== "all") {
      empty = {
        title: "No matching papers",
        description: `Nothing matches “${q}” with the current filter. Clear both to see everything.`,
        action: "Clear all",
        run: () => {
          setSearch("");
          setFilterMode("all");
        },
      };
    } else if (q !== "") {
      empty = { title: "No matching papers", description: `Nothing in your library matches “${q}”. Try a different term or clear the search.`, action: "Clear search", run: () => setSearch("") };
    } else {
      empty = { title: "No papers match this filter", description: "No papers in your library match the current filter. Reset it to see everything.", action: "Clear filters", run: () => setFilterMode("all") };
    }
  }

  const addTargets = explicitTargets.length > 0 ? explicitTargets : [...selected];
  const fetching = list.isFetching || (active && hits.isFetching);

  return (
    <div className="relative flex h-full flex-col">
      <header className="px-6 pt-6">
        <div className="flex flex-wrap items-center gap-3">
          <div>
            <DisplayHeading level={1} className="text-3xl">
              Library
            </DisplayHeading>
            <p className="flex items-center gap-2 text-sm text-muted" data-testid="count-line">
              {countLine(visible.length, loaded.length)}
              {active && hits.isError && <span className="text-danger">search error</span>}
              {fetching && <LoadingSpinner size={12} />}
            </p>
          </div>
          <div className="ml-auto flex min-w-[18rem] flex-1 items-center gap-2" style={{ maxWidth: "36rem" }}>
            <TextInput placeholder="Search by title, abstract, full text, or notes…" value={search} onChange={(e) => setSearch(e.target.value)} />
            <Button variant="muted" onClick={() => setImportOpen(true)}>
              Import
            </Button>
            <HistoryButton scope={{ kind: "library" }} title="Library history" />
          </div>
        </div>
        {deleteError && <p className="mt-2 text-sm text-danger">{deleteError}</p>}
        <div className="mt-4 flex items-center gap-2 pb-3">
          {FILTERS.map((f) => (
            <Button key={f.value} size="sm" variant={filterMode === f.value ? "primary" : "outline"} aria-pressed={filterMode === f.value} onClick={() => setFilterMode(f.value)}>
              {f.label}
            </Button>
          ))}
          <Select aria-label="Sort papers by" className="ml-auto" value={sort} onChange={(e) => chooseSort(e.target.value as LibrarySort)}>
            {SORTS.map((o) => (
              <option key={o.value} value={o.value}>
                {o.label}
              </option>
            ))}
          </Select>
        </div>
      </header>
      <div ref={scroller} className="min-h-0 flex-1 overflow-y-auto px-6" data-testid="library-scroller">
        {empty ? (
          <EmptyState icon={<BookOpen size={28} />} title={empty.title} description={empty.description} actionLabel={empty.action} onAction={empty.run} />
        ) : (
          <div style={{ height: virtualizer.getTotalSize() + (selected.size > 0 ? 80 : 40), position: "relative" }}>
            {virtualizer.getVirtualItems().map((item) => (
              <div key={item.key} data-index={item.index} ref={virtualizer.measureElement} style={{ position: "absolute", top: 0, left: 0, width: "100%", transform: `translateY(${item.start}px)` }}>
                <Row paper={visible[item.index]} onNavigate={openPaper} onContextMenu={onCardMenu} />
              </div>
            ))}
          </div>
        )}
      </div>
      {selected.size > 0 && (
        <SelectionBar
          count={selected.size}
          onAdd={() => {
            setExplicitTargets([]);
            setAddOpen(true);
          }}
          onDelete={() => {
            if (deleting) return;
            const targets = [...selected].filter((id) => visibleIds.has(id));
            if (targets.length > 0) setDeleteTargets(targets);
          }}
        />
      )}
      <Modal open={deleteTargets.length > 0} onClose={() => setDeleteTargets([])} title="Delete Papers">
        <p className="text-sm">
          Send {deleteTargets.length} paper{s(deleteTargets.length)} to trash? They can be restored from Settings within {TRASH_DAYS} days.
        </p>
        <div className="mt-4 flex justify-end gap-2">
          <Button variant="muted" onClick={() => setDeleteTargets([])}>
            Cancel
          </Button>
          <Button
            variant="danger"
            disabled={deleting}
            onClick={() => {
              const targets = deleteTargets;
              setDeleteTargets([]);
              void runDelete(targets);
            }}
          >
            {deleting ? "Deleting…" : "Delete"}
          </Button>
        </div>
      </Modal>
      <AddToProjectDialog
        open={addOpen}
        targets={addTargets}
        contextMode={explicitTargets.length > 0}
        onClose={() => {
          setAddOpen(false);
          setExplicitTargets([]);
        }}
      />
      <ImportDialog
        open={importOpen}
        onClose={() => setImportOpen(false)}
        onDone={(ids) => {
          if (ids.length === 1) navigate(`/projects/${ids[0]}`);
        }}
      />
    </div>
  );
}
