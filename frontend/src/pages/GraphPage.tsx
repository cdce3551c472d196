// The knowledge graph: every active paper with its authors and tags. The layout keeps this
// panel mounted from start-up and only hides it away from "/graph", so layout, viewport and
// selection survive navigation; the data are fetched once the page has been visited.
import { Suspense, lazy, useDeferredValue, useEffect, useMemo, useRef, useState, type FormEvent, type ReactNode } from "react";
import { useLocation, useNavigate } from "react-router";
import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { AlertTriangle, Network } from "lucide-react";
import { EmptyState, TextInput } from "../components/forms";
import { Modal } from "../components/Modal";
import { Button, LoadingSpinner, PulsingLogo } from "../components/ui";
import { callApi, errorText } from "../lib/backend";
import { addToProjectMutation, createProjectWithPapersMutation, onGraphInvalidated } from "../lib/cache";
import { copyMenuItem, showContextMenu, type ContextMenuItem } from "../lib/contextMenu";
import { listProjects } from "../lib/api/projects";
import { onCtrlEnter } from "../lib/shortcuts";
import { effectivePalette, useThemeStore } from "../stores/theme";
import { useUiStore } from "../stores/ui";
import type { CanvasNodeInfo, GraphCanvasHandle } from "./graph/GraphCanvas";
import {
  DEFAULT_FILTER,
  DEFAULT_FORCES,
  STALE_FAMILIES,
  StaleTracker,
  buildIndex,
  computeMatch,
  overlayFor,
  projectNameSet,
  type GraphFilter,
  type GraphView,
  type LayoutForces,
} from "./graph/model";

const loadCanvas = () => import("./graph/GraphCanvas");
const GraphCanvas = lazy(loadCanvas);

export async function fetchGraph(hideSingle: boolean): Promise<GraphView> {
  const view = await callApi<GraphView>(`/api/graph${hideSingle ? "?exclude_single_authors=true" : ""}`);
  // For the benchmark's account of where the time goes between the answer and the first frame.
  performance.mark?.("graph:parsed");
  // A graph with something to draw needs the canvas module: it loads now, while the page indexes
  // the answer and renders, not once that is done (a second or so on a large graph). An empty
  // graph still never loads it.
  if ((view?.papers?.length ?? 0) + (view?.authors?.length ?? 0) + (view?.tags?.length ?? 0) > 0) void loadCanvas().catch(() => undefined);
  return view;
}

function Section({ title, count, lines, open: initial = false, children }: { title: string; count?: number; lines?: string[]; open?: boolean; children: ReactNode }) {
  const [open, setOpen] = useState(initial);
  return (
    <section className="border-b border-border py-2">
      <button type="button" className="flex w-full items-center gap-1 text-left text-sm font-semibold" onClick={() => setOpen(!open)}>
        <span className="text-xs">{open ? "▼" : "▶"}</span>
        {title}
        {count !== undefined && count > 0 && (
          <span className="font-normal text-muted" title={lines?.join("\n")}>
            {" "}
            ({count})
          </span>
        )}
      </button>
      {open && <div className="mt-2 flex flex-col gap-2 text-xs">{children}</div>}
    </section>
  );
}

function Slider({ label, value, min, max, step, onChange }: { label: string; value: number; min: number; max: number; step: number; onChange: (v: number) => void }) {
  return (
    <label className="flex flex-col">
      <span className="flex justify-between">
        {label} <span className="font-mono text-muted">{value}</span>
      </span>
      <input type="range" min={min} max={max} step={step} value={value} onChange={(e) => onChange(Number(e.target.value))} />
    </label>
  );
}

function RowList({ rows, placeholder, title, suggestions, empty, listId, onAdd, render }: { rows: string[]; placeholder: string; title: string; suggestions: string[]; empty: string; listId: string; onAdd: (text: string) => void; render: (row: string, i: number) => ReactNode }) {
  const [text, setText] = useState("");
  const add = (e?: FormEvent) => {
    e?.preventDefault();
    const t = text.trim();
    if (t === "") return;
    onAdd(t);
    setText("");
  };
  return (
    <div className="flex flex-col gap-1">
      <form className="flex gap-1" onSubmit={add}>
        <input list={listId} className="min-w-0 flex-1 rounded border border-border bg-bg px-1.5 py-0.5" placeholder={placeholder} value={text} onChange={(e) => setText(e.target.value)} />
        <datalist id={listId}>
          {suggestions.map((s) => (
            <option key={s} value={s} />
          ))}
        </datalist>
        <button type="submit" title={title} className="rounded border border-border px-1.5">
          +
        </button>
      </form>
      {rows.length === 0 ? <p className="text-muted">{empty}</p> : rows.map(render)}
    </div>
  );
}

function AddToProjectDialog({ open, onClose, sourceIds, onFailed }: { open: boolean; onClose: () => void; sourceIds: string[]; onFailed: (ids: string[]) => void }) {
  const client = useQueryClient();
  const [error, setError] = useState<string | null>(null);
  const [name, setName] = useState("");
  const projects = useQuery({ queryKey: ["projects"], queryFn: () => listProjects("active"), enabled: open });
  const cb = { setError, selectFailed: onFailed, clearName: () => setName(""), done: onClose };
  const add = useMutation(addToProjectMutation(client, cb));
  const create = useMutation(createProjectWithPapersMutation(client, cb));
  const close = () => {
    setError(null);
    setName("");
    create.reset();
    onClose();
  };
  const submit = (e?: FormEvent) => {
    e?.preventDefault();
    if (name.trim() === "" || create.isPending) return;
    create.mutate({ name: name.trim(), sourceIds });
  };
  return (
    <Modal open={open} onClose={close} title="Add to Project">
      <div className="flex flex-col gap-2 p-4 text-sm">
        {error && <p className="text-danger">{error}</p>}
        {projects.isLoading ? (
          <LoadingSpinner />
        ) : (projects.data ?? []).length > 0 ? (
          (projects.data ?? []).map((p) => (
            <button key={p.id} type="button" disabled={add.isPending} className="rounded-md border border-border px-3 py-2 text-left hover:border-accent disabled:opacity-50" onClick={() => add.mutate({ projectId: p.id, sourceIds })}>
              <span className="block">{p.name}</span>
              {p.description && <span className="block text-xs text-muted">{p.description}</span>}
            </button>
          ))
        ) : (
          <>
            <p className="text-muted">No projects yet.</p>
            <form className="flex gap-2" onSubmit={submit} onKeyDown={onCtrlEnter(() => submit())}>
              <TextInput autoFocus placeholder="New project name…" value={name} onChange={(e) => setName(e.target.value)} />
              <Button type="submit" disabled={name.trim() === "" || create.isPending}>
                {create.isPending ? "Creating…" : "Create"}
              </Button>
            </form>
          </>
        )}
        <div className="flex justify-end">
          <Button variant="ghost" onClick={close}>
            Cancel
          </Button>
        </div>
      </div>
    </Modal>
  );
}

export default function GraphPanel() {
  const location = useLocation();
  const navigate = useNavigate();
  const client = useQueryClient();
  const shown = location.pathname === "/graph";
  const [visited, setVisited] = useState(shown);
  if (shown && !visited) setVisited(true);
  const hide = useUiStore((s) => s.hideSingleAuthors);
  const setHide = useUiStore((s) => s.setHideSingleAuthors);
  const theme = useThemeStore();
  const palette = useMemo(() => effectivePalette(theme.preset, theme.mode, theme.overrides, theme.overrideAlphas), [theme.preset, theme.mode, theme.overrides, theme.overrideAlphas]);
  const query = useQuery({
    queryKey: ["graph", hide],
    queryFn: () => {
      tracker.current.fetchStarted();
      return fetchGraph(hide);
    },
    enabled: visited,
    placeholderData: (prev) => prev,
    staleTime: Infinity,
    refetchOnWindowFocus: false,
    refetchOnReconnect: false,
  });
  const tracker = useRef(new StaleTracker());
  const [stale, setStale] = useState(false);
  useEffect(() => {
    const bump = () => {
      tracker.current.bump();
      setStale(true);
    };
    const off = onGraphInvalidated(bump);
    const unsub = client.getQueryCache().subscribe((e) => {
      if (e.type === "updated" && e.action.type === "invalidate" && STALE_FAMILIES.has(String(e.query.queryKey[0]))) bump();
    });
    return () => {
      off();
      unsub();
    };
  }, [client]);
  useEffect(() => {
    if (query.data && !query.isFetching) {
      tracker.current.dataArrived();
      setStale(tracker.current.stale);
    }
  }, [query.data, query.isFetching, query.dataUpdatedAt]);

  const [filter, setFilter] = useState<GraphFilter>(DEFAULT_FILTER);
  const deferred = useDeferredValue(filter);
  const [forces, setForces] = useState<LayoutForces>(DEFAULT_FORCES);
  const [selected, setSelected] = useState<Set<string>>(new Set());
  const [adding, setAdding] = useState(false);
  const canvas = useRef<GraphCanvasHandle>(null);
  const column = useRef<HTMLDivElement>(null);
  const [gutter, setGutter] = useState(0);
  useEffect(() => {
    const el = column.current;
    if (!el) return;
    const ro = new ResizeObserver(() => setGutter(el.offsetWidth));
    ro.observe(el);
    return () => ro.disconnect();
  });

  const view = query.data;
  const index = useMemo(() => (view ? buildIndex(view) : null), [view]);
  const match = useMemo(() => (view && index ? computeMatch(view, index, deferred) : null), [view, index, deferred]);
  const set = (patch: Partial<GraphFilter>) => setFilter((f) => ({ ...f, ...patch }));

  const content = () => {
    if (!visited || (query.isLoading && !view)) return <PulsingLogo size={48} />;
    if (!view) {
      return (
        <EmptyState icon={<AlertTriangle />} title="Couldn't load the graph" description={`The graph data could not be fetched: ${errorText(query.error)}`} actionLabel={query.isFetching ? "Retrying…" : "Retry"} onAction={() => void query.refetch()} />
      );
    }
    if (view.papers.length + view.authors.length + view.tags.length === 0) {
      return <EmptyState icon={<Network />} title="Nothing to graph yet" description="The knowledge graph is drawn from your library. Import a few papers and they'll appear here, linked by their authors and tags." actionLabel="Go to Library" onAction={() => navigate("/library")} />;
    }
    if (!index || !match) return null;
    const overlay = overlayFor(match, deferred, hide);
    const hiddenSel = match.hiddenTypes.has("paper") ? selected.size : match.isolate ? [...selected].filter((id) => !match.papers.has(id)).length : 0;
    const onPaperTap = (id: string, additive: boolean) => {
      if (additive) {
        setSelected((s) => {
          const n = new Set(s);
          if (!n.delete(id)) n.add(id);
          return n;
        });
        return;
      }
      setSelected(new Set());
      navigate(`/library/${id}`);
    };
    const onMenu = (e: MouseEvent, node: CanvasNodeInfo) => {
      const open = node.type === "paper" ? () => onPaperTap(node.id, false) : node.type === "author" ? (node.authorId ? () => navigate(`/authors/${node.authorId}`) : null) : () => navigate(`/tags/${encodeURIComponent(node.label)}`);
      const items: ContextMenuItem[] = [];
      if (open) items.push({ text: "Open", action: open }, "separator");
      items.push(copyMenuItem("Copy Label", node.label));
      if (node.type === "paper" && node.sourceId) items.push(copyMenuItem("Copy ID", node.sourceId));
      showContextMenu(e, items);
    };
    const filterLines = [
      !filter.showPapers && "Papers hidden",
      !filter.showAuthors && "Authors hidden",
      !filter.showTags && "Tags hidden",
      filter.category.trim() && `Category: ${filter.category.trim()}`,
      filter.hasPdf && "Has PDF only",
      filter.dateFrom.trim() && `Published from ${filter.dateFrom.trim()}`,
      filter.dateTo.trim() && `Published to ${filter.dateTo.trim()}`,
      filter.title.trim() && `Title: ${filter.title.trim()}`,
      filter.author.trim() && `Author: ${filter.author.trim()}`,
      filter.isolate && "Show highlighted only",
    ].filter((x): x is string => !!x);
    const tagLines = [...filter.projectNames.map((r) => `Project: ${r}`), ...filter.projectTags.map((r) => `Project tag: ${r}`), ...filter.tagRows.map((r, i) => (i === 0 ? `Tag: ${r.tag}` : `${r.op} Tag: ${r.tag}`))];
    const onGraphProjects = view.projects.filter((p) => p.on_graph);
    const tagKeys = new Set(view.tags.map((t) => t.key));
    const removeButton = (row: string, onClick: () => void) => (
      <button type="button" title="Remove" aria-label={`Remove ${row}`} className="ml-auto px-1 text-muted" onClick={onClick}>
        ×
      </button>
    );
    return (
      <>
        <Suspense fallback={<PulsingLogo size={48} />}>
          <GraphCanvas
            ref={canvas}
            view={view}
            index={index}
            theme={palette}
            forces={forces}
            match={match}
            selectedIds={selected}
            gutter={gutter}
            measureGutter={() => column.current?.offsetWidth ?? 0}
            onPaperTap={onPaperTap}
            onAuthorTap={(id) => {
              setSelected(new Set());
              navigate(`/authors/${id}`);
            }}
            onTagTap={(label) => {
              setSelected(new Set());
              navigate(`/tags/${encodeURIComponent(label)}`);
            }}
            onBackgroundTap={() => setSelected(new Set())}
            onNodeContextMenu={onMenu}
          />
        </Suspense>
        {overlay && (
          <div role="status" aria-live="polite" className="absolute top-1/2 -translate-x-1/2 -translate-y-1/2 rounded-md border border-border bg-panel p-4 text-center text-sm shadow-card" style={{ left: `calc((100% - ${gutter}px) / 2)`, width: "min(340px, 60%)" }}>
            <h3 className="font-semibold">{overlay.heading}</h3>
            <p className="mt-1 text-muted">{overlay.text}</p>
            {overlay.singleAuthorHint && (
              <>
                <p className="mt-1 text-muted">Authors with a single paper are hidden, so the Author filter cannot match them.</p>
                <Button size="sm" className="mt-2" onClick={() => setHide(false)}>
                  Show single-paper authors
                </Button>
              </>
            )}
            <Button size="sm" variant="muted" className="mt-2" onClick={() => setFilter(DEFAULT_FILTER)}>
              Clear all filters
            </Button>
          </div>
        )}
        <div ref={column} data-testid="graph-filters" className="absolute top-2 right-2 max-h-[calc(100%-1rem)] overflow-y-auto rounded-md border border-border bg-panel px-3 shadow-card" style={{ width: 260 }}>
          <Section title="Layout" open>
            <span className="font-semibold">Forces</span>
            <Slider label="Center force" min={0} max={1} step={0.01} value={forces.center} onChange={(center) => setForces({ ...forces, center })} />
            <Slider label="Repel force" min={0} max={1000} step={10} value={forces.repel} onChange={(repel) => setForces({ ...forces, repel })} />
            <Slider label="Link distance" min={10} max={300} step={5} value={forces.linkDistance} onChange={(linkDistance) => setForces({ ...forces, linkDistance })} />
            <Slider label="Link strength" min={0} max={1} step={0.01} value={forces.linkStrength} onChange={(linkStrength) => setForces({ ...forces, linkStrength })} />
            <Button size="sm" variant="muted" onClick={() => canvas.current?.relayout()}>
              Randomize &amp; restart
            </Button>
            {JSON.stringify(forces) !== JSON.stringify(DEFAULT_FORCES) && (
              <Button size="sm" variant="ghost" onClick={() => setForces(DEFAULT_FORCES)}>
                Reset forces
              </Button>
            )}
          </Section>
          <Section title="Filters" count={filterLines.length} lines={filterLines}>
            <span className="font-semibold">Visibility</span>
            {(
              [
                ["showPapers", "Papers"],
                ["showAuthors", "Authors"],
                ["showTags", "Tags"],
              ] as const
            ).map(([k, label]) => (
              <label key={k} className="flex items-center gap-1">
                <input type="checkbox" checked={filter[k]} onChange={(e) => set({ [k]: e.target.checked })} /> {label}
              </label>
            ))}
            <span className="font-semibold">Attributes</span>
            <label className="flex flex-col">
              Category
              <input list="graph-categories" className="rounded border border-border bg-bg px-1.5 py-0.5" placeholder="type to filter…" value={filter.category} onChange={(e) => set({ category: e.target.value })} />
              <datalist id="graph-categories">
                {view.categories.map((c) => (
                  <option key={c} value={c} />
                ))}
              </datalist>
            </label>
            <label className="flex items-center gap-1">
              <input type="checkbox" checked={filter.hasPdf} onChange={(e) => set({ hasPdf: e.target.checked })} /> Has PDF only
            </label>
            <span className="font-semibold">Date range</span>
            <label className="flex items-center justify-between">
              From <input type="date" className="rounded border border-border bg-bg" value={filter.dateFrom} onChange={(e) => set({ dateFrom: e.target.value })} />
            </label>
            <label className="flex items-center justify-between">
              To <input type="date" className="rounded border border-border bg-bg" value={filter.dateTo} onChange={(e) => set({ dateTo: e.target.value })} />
            </label>
            <span className="font-semibold">Highlight</span>
            <label className="flex flex-col">
              Title
              <input className="rounded border border-border bg-bg px-1.5 py-0.5" placeholder="e.g. transformer" value={filter.title} onChange={(e) => set({ title: e.target.value })} />
            </label>
            <label className="flex flex-col">
              Author
              <input className="rounded border border-border bg-bg px-1.5 py-0.5" placeholder="e.g. Zeviza" value={filter.author} onChange={(e) => set({ author: e.target.value })} />
            </label>
            <Button size="sm" variant={filter.isolate ? "primary" : "muted"} aria-pressed={filter.isolate} onClick={() => set({ isolate: !filter.isolate })}>
              Show highlighted only
            </Button>
            <Button size="sm" variant="ghost" onClick={() => setFilter(DEFAULT_FILTER)}>
              Clear all filters
            </Button>
          </Section>
          <Section title="Tag Filter" count={tagLines.length} lines={tagLines}>
            <span className="font-semibold">Projects</span>
            <RowList
              listId="graph-projects"
              rows={filter.projectNames}
              placeholder="type a project…"
              title="Add project filter"
              suggestions={onGraphProjects.map((p) => p.name)}
              empty="No project filters active."
              onAdd={(t) => !filter.projectNames.some((r) => r.toLowerCase() === t.toLowerCase()) && set({ projectNames: [...filter.projectNames, t] })}
              render={(row, i) => {
                const ids = projectNameSet(view, [row]) ?? new Set<number>();
                const ps = view.projects.filter((p) => ids.has(p.id));
                const off = ps.length === 0 || !ps.some((p) => p.on_graph);
                return (
                  <div key={row} className="flex items-center gap-1" style={off ? { textDecoration: "line-through", opacity: 0.55 } : undefined} title={ps.length > 0 && off ? "No paper on this graph belongs to that project." : undefined}>
                    {row}
                    {ps.length === 0 ? (
                      <span className="text-danger" title="Matches no project">
                        ✗
                      </span>
                    ) : (
                      <span title={ps.map((p) => p.name).join(", ")} className="flex items-center gap-0.5">
                        {ps.slice(0, 3).map((p) => (
                          <span key={p.id} className="inline-block h-2 w-2 rounded-full" style={{ background: p.color }} />
                        ))}
                        {ps.length > 3 && `+${ps.length - 3}`}
                      </span>
                    )}
                    {removeButton(row, () => set({ projectNames: filter.projectNames.filter((_, j) => j !== i) }))}
                  </div>
                );
              }}
            />
            <span className="font-semibold">Project Tags</span>
            <RowList
              listId="graph-project-tags"
              rows={filter.projectTags}
              placeholder="type a tag…"
              title="Add project tag filter"
              suggestions={[...new Set(onGraphProjects.flatMap((p) => p.tags))].sort()}
              empty="No project tag filters active."
              onAdd={(t) => !filter.projectTags.some((r) => r.toLowerCase() === t.toLowerCase()) && set({ projectTags: [...filter.projectTags, t] })}
              render={(row, i) => {
                const hit = onGraphProjects.some((p) => p.tags.some((t) => t.toLowerCase() === row.toLowerCase()));
                return (
                  <div key={row} className="flex items-center gap-1" style={hit ? undefined : { textDecoration: "line-through", opacity: 0.55 }} title={hit ? undefined : "No paper on this graph belongs to a project with this tag."}>
                    {row}
                    {removeButton(row, () => set({ projectTags: filter.projectTags.filter((_, j) => j !== i) }))}
                  </div>
                );
              }}
            />
            <span className="font-semibold">Paper Tags</span>
            <RowList
              listId="graph-paper-tags"
              rows={filter.tagRows.map((r) => r.tag)}
              placeholder="type a tag…"
              title="Add tag"
              suggestions={view.tags.map((t) => t.label)}
              empty="No tag filters active."
              onAdd={(t) => !filter.tagRows.some((r) => r.tag.trim().toLowerCase() === t.trim().toLowerCase()) && set({ tagRows: [...filter.tagRows, { op: "AND", tag: t }] })}
              render={(row, i) => {
                const r = filter.tagRows[i];
                const known = tagKeys.has(row.trim().toLowerCase());
                return (
                  <div key={row} className="flex items-center gap-1" style={known ? undefined : { textDecoration: "line-through", opacity: 0.55 }} title={known ? undefined : "No paper on this graph carries this tag."}>
                    {i > 0 && (
                      <button type="button" title="Click to toggle AND / OR" className="rounded border border-border px-1 font-mono" onClick={() => set({ tagRows: filter.tagRows.map((x, j) => (j === i ? { ...x, op: x.op === "AND" ? "OR" : "AND" } : x)) })}>
                        {r.op}
                      </button>
                    )}
                    {row}
                    {removeButton(row, () => set({ tagRows: filter.tagRows.filter((_, j) => j !== i) }))}
                  </div>
                );
              }}
            />
          </Section>
          <Section title={hiddenSel > 0 ? `Selection (${selected.size}, ${hiddenSel} hidden)` : `Selection (${selected.size})`}>
            <p className="text-muted">Click to select · Ctrl+click to add</p>
            <Button size="sm" variant="muted" onClick={() => !match.hiddenTypes.has("paper") && setSelected(new Set(match.papers))}>
              Select all visible
            </Button>
            <Button size="sm" variant="ghost" onClick={() => setSelected(new Set())}>
              Clear selection
            </Button>
          </Section>
        </div>
        {selected.size > 0 && (
          <div data-testid="graph-selection-bar" className="absolute bottom-4 left-4 flex items-center gap-3 rounded-md border border-border bg-panel px-3 py-2 text-sm shadow-card">
            {selected.size} selected
            <Button size="sm" variant="ghost" onClick={() => setSelected(new Set())}>
              Clear
            </Button>
            <Button size="sm" onClick={() => setAdding(true)}>
              Add to Project
            </Button>
          </div>
        )}
        <AddToProjectDialog
          open={adding}
          onClose={() => {
            setAdding(false);
            setSelected(new Set());
          }}
          sourceIds={[...selected].map((id) => index.papers.get(id)?.source_id).filter((x): x is string => !!x)}
          onFailed={(failed) => {
            const set = new Set(failed);
            setSelected(new Set(view.papers.filter((p) => set.has(p.source_id)).map((p) => p.id)));
          }}
        />
      </>
    );
  };

  const n = selected.size;
  return (
    <div data-testid="graph-panel" className="absolute inset-0 flex flex-col bg-bg" style={{ display: shown ? undefined : "none" }}>
      <header className="flex items-center gap-3 border-b border-border px-4 py-2">
        <h1 className="font-display text-xl">Knowledge Graph</h1>
        <span className="text-xs text-muted">{n > 0 ? `${n} paper${n === 1 ? "" : "s"} selected; Ctrl/Cmd+click to add more` : "Click a node to open · Ctrl/Cmd+click to select"}</span>
        <div className="ml-auto flex items-center gap-3 text-sm">
          {query.isError && view && (
            <span className="max-w-[32ch] truncate text-danger" title={`Refresh failed: ${errorText(query.error)}`}>
              Refresh failed: {errorText(query.error)}
            </span>
          )}
          <Button size="sm" variant="muted" disabled={query.isFetching} title={stale ? "Graph data has changed since it was loaded. Click to refresh" : "Reload the graph from the latest data"} onClick={() => void query.refetch()}>
            <span className="flex items-center gap-1">
              {query.isFetching ? "Refreshing…" : "Refresh"}
              {stale && !query.isFetching && <span data-testid="stale-dot" className="inline-block h-2 w-2 rounded-full bg-accent" />}
            </span>
          </Button>
          <label className="flex items-center gap-1" title="Drop authors linked to only one paper to declutter the graph. They leave the payload entirely, so the graph's own Author filter can't match them either">
            <input type="checkbox" checked={hide} onChange={(e) => setHide(e.target.checked)} /> Hide single-paper authors
          </label>
        </div>
      </header>
      <div className="relative flex-1 overflow-hidden">{content()}</div>
    </div>
  );
}
