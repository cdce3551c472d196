// Finds papers on arXiv, on OpenAlex and in the library, and saves them. The last search (its
// query, source, maximum, sort preferences and results) is stored by the back end after every
// search and restored when the page opens again.
import { useEffect, useMemo, useRef, useState, type KeyboardEvent, type MouseEvent } from "react";
import { useNavigate } from "react-router";
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { Badge, Button, LoadingSpinner, PulsingLogo, Select } from "../components/ui";
import { TexText } from "../components/TexText";
import { errorText } from "../lib/backend";
import { invalidatePapers } from "../lib/cache";
import { copyMenuItem, openExternalUrl, showContextMenu, type ContextMenuItem } from "../lib/contextMenu";
import { listPapers, savedSourceIds } from "../lib/api/papers";
import {
  arxivFetch,
  arxivSearch,
  getSearchState,
  openAlexSave,
  openAlexSearch,
  saveSearchState,
  searchHistory,
  type ArxivSort,
  type OpenAlexSort,
  type SearchClause,
  type SortPrefs,
} from "../lib/api/search";
import type { SearchResult } from "../lib/api/types";
import { isArxivId, isHttpUrl } from "../lib/paperIdentity";
import { settingsQuery } from "../lib/settings";
import {
  DEFAULT_SORT,
  SuggestionGate,
  appendResults,
  buildArxivQuery,
  localResults,
  orderResults,
  restoreState,
  saveRequestFor,
  type DisplayOrder,
  type Source,
} from "./search/query";

const MAXIMUMS = [10, 25, 50, 100];
const FIELDS: Array<{ value: SearchClause["field"]; label: string }> = [
  { value: "all", label: "All fields" },
  { value: "ti", label: "Title" },
  { value: "au", label: "Author" },
  { value: "abs", label: "Abstract" },
];
const OPERATORS: SearchClause["operator"][] = ["AND", "OR", "AND NOT"];
const PLACEHOLDER: Record<Source, string> = { arxiv: "Search arXiv…", openalex: "Search OpenAlex…", local: "Search local library…" };
const ARXIV_SORTS: Array<{ value: ArxivSort; label: string }> = [
  { value: "relevance", label: "Relevance" },
  { value: "newest", label: "Newest" },
  { value: "oldest", label: "Oldest" },
  { value: "lastUpdated", label: "Last Updated" },
];
const OPENALEX_SORTS: Array<{ value: OpenAlexSort; label: string }> = [
  { value: "relevance", label: "Relevance" },
  { value: "newest", label: "Newest" },
  { value: "oldest", label: "Oldest" },
  { value: "citations", label: "Most Cited" },
];

const newClause = (): SearchClause => ({ operator: "AND", field: "all", value: "", uid: crypto.randomUUID() });

export async function saveResult(sourceId: string): Promise<void> {
  const req = saveRequestFor(sourceId);
  if (req?.kind === "arxiv") await arxivFetch(req.id, true);
  else if (req?.kind === "openalex") await openAlexSave(req.id);
}

function ClauseRow({
  clause,
  first,
  suggestions,
  onChange,
  onRemove,
  onInsert,
}: {
  clause: SearchClause;
  first: boolean;
  suggestions: string[];
  onChange: (c: SearchClause) => void;
  onRemove: () => void;
  onInsert: () => void;
}) {
  const [open, setOpen] = useState(false);
  const field = useRef<HTMLInputElement>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => () => {
    if (timer.current) clearTimeout(timer.current);
  }, []);
  const onKey = (e: KeyboardEvent) => {
    if (e.key === "Escape") setOpen(false);
    if (e.key === "Enter") {
      e.preventDefault();
      setOpen(false);
      onInsert();
    }
  };
  return (
    <div className="flex items-center gap-2">
      <Select size="sm" aria-label="Boolean operator" value={clause.operator} style={{ visibility: first ? "hidden" : undefined }} onChange={(e) => onChange({ ...clause, operator: e.target.value as SearchClause["operator"] })}>
        {OPERATORS.map((o) => (
          <option key={o} value={o}>
            {o}
          </option>
        ))}
      </Select>
      <Select size="sm" aria-label="Search field" value={clause.field} onChange={(e) => onChange({ ...clause, field: e.target.value as SearchClause["field"] })}>
        {FIELDS.map((f) => (
          <option key={f.value} value={f.value}>
            {f.label}
          </option>
        ))}
      </Select>
      <div className="relative flex-1">
        <input
          ref={field}
          className="w-full rounded-md border border-border bg-bg px-2 py-1 text-sm"
          placeholder="Search term..."
          value={clause.value}
          onChange={(e) => {
            onChange({ ...clause, value: e.target.value });
            if (e.target.value.trim() !== "") setOpen(true);
          }}
          onKeyDown={onKey}
          onFocus={() => {
            if (clause.value.trim() !== "" && suggestions.length > 0) setOpen(true);
          }}
          onBlur={() => {
            timer.current = setTimeout(() => setOpen(false), 150);
          }}
        />
        {open && suggestions.length > 0 && (
          <ul role="listbox" className="absolute z-10 mt-1 max-h-48 w-full overflow-y-auto rounded-md border border-border bg-panel text-sm shadow-card">
            {suggestions.map((s) => (
              <li
                key={s}
                role="option"
                aria-selected={false}
                className="cursor-pointer px-2 py-1 hover:bg-surface2"
                onMouseDown={(e) => {
                  e.preventDefault();
                  onChange({ ...clause, value: s });
                  setOpen(false);
                  field.current?.focus();
                }}
              >
                {s}
              </li>
            ))}
          </ul>
        )}
      </div>
      <button type="button" aria-label="Remove clause" className="px-1 text-muted hover:text-danger" style={{ visibility: first ? "hidden" : undefined }} onClick={onRemove}>
        ×
      </button>
    </div>
  );
}

function QueryBuilder({ clauses, setClauses, historyEnabled, onInsert }: { clauses: SearchClause[]; setClauses: (c: SearchClause[]) => void; historyEnabled: boolean; onInsert: (q: string, force: boolean) => void }) {
  const [suggestions, setSuggestions] = useState<Record<string, string[]>>({});
  const gate = useRef(new SuggestionGate());
  const built = buildArxivQuery(clauses);
  const update = (i: number, c: SearchClause) => {
    const next = clauses.map((x, j) => (j === i ? c : x));
    setClauses(next);
    if (c.value === clauses[i].value) return;
    gate.current.typed(c.uid, c.value);
    if (c.value.trim() === "" || !historyEnabled) return;
    const prefix = c.value;
    searchHistory(prefix, 10)
      .then((list) => {
        if (gate.current.current(c.uid, prefix)) setSuggestions((s) => ({ ...s, [c.uid]: list }));
      })
      .catch((err) => console.error("Search history fetch failed:", err));
  };
  return (
    <div className="mt-2 flex flex-col gap-2 rounded-md border border-border bg-panel p-3" data-testid="query-builder">
      {clauses.map((c, i) => (
        <ClauseRow
          key={c.uid}
          clause={c}
          first={i === 0}
          suggestions={suggestions[c.uid] ?? []}
          onChange={(n) => update(i, n)}
          onRemove={() => setClauses(clauses.filter((_, j) => j !== i))}
          onInsert={() => onInsert(buildArxivQuery(clauses), true)}
        />
      ))}
      <div className="flex items-center gap-2 text-xs">
        <Button size="sm" variant="ghost" onClick={() => setClauses([...clauses, newClause()])}>
          + Add clause
        </Button>
        <code className="min-w-0 flex-1 truncate font-mono text-muted" title={built}>
          {built || "(empty)"}
        </code>
        <Button size="sm" variant="ghost" onClick={() => setClauses([newClause()])}>
          Clear
        </Button>
        <Button size="sm" disabled={built === ""} onClick={() => onInsert(built, false)}>
          Insert Query →
        </Button>
      </div>
    </div>
  );
}

function SearchResultRow({ result, saved }: { result: SearchResult; saved: boolean }) {
  const client = useQueryClient();
  const navigate = useNavigate();
  const [open, setOpen] = useState(false);
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const bareArxiv = isArxivId(result.source_id);
  const preview = () => navigate("/pdf-preview", { state: { result, isSaved: saved } });
  const save = async () => {
    setSaving(true);
    setError(null);
    try {
      await saveResult(result.source_id);
    } catch (err) {
      setError(errorText(err, "Save failed"));
    } finally {
      await invalidatePapers(client);
      setSaving(false);
    }
  };
  const onMenu = (e: MouseEvent) => {
    const items: ContextMenuItem[] = [saved ? { text: "In Library", enabled: false, action: () => undefined } : { text: "Save to Library", enabled: !saving, action: () => void save() }];
    if (result.paper_url) {
      if (bareArxiv) items.push({ text: "View PDF", action: preview });
      else if (isHttpUrl(result.paper_url)) items.push({ text: "Open Page", action: () => openExternalUrl(result.paper_url) });
    }
    items.push("separator", copyMenuItem("Copy ID", result.source_id));
    showContextMenu(e, items);
  };
  const authors = result.authors ?? [];
  return (
    <li data-testid="search-result" className="flex gap-3 border-b border-border py-2" onContextMenu={onMenu}>
      <div className="w-6 shrink-0 pt-0.5 text-center">
        {saved ? (
          <span title="In library" aria-label="In library" className="text-success">
            ✓
          </span>
        ) : saving ? (
          <LoadingSpinner size={14} />
        ) : error ? (
          <button type="button" className="text-danger" title={`Save failed: ${error}. Click to retry`} aria-label={`Save failed: ${error}. Retry save.`} onClick={() => void save()}>
            !
          </button>
        ) : (
          <button type="button" title="Save to library" aria-label="Save to library" className="text-accent" onClick={() => void save()}>
            +
          </button>
        )}
      </div>
      <div className="min-w-0 flex-1 cursor-pointer" onClick={() => setOpen(!open)}>
        <div className="flex items-start gap-2">
          <h3 className="flex-1 text-sm font-semibold">
            <TexText forceInline>{result.title}</TexText>
          </h3>
          <span className="text-muted" style={{ transform: open ? "rotate(180deg)" : undefined }}>
            ▾
          </span>
        </div>
        <div className="flex flex-wrap items-center gap-2 text-xs text-muted">
          <span>
            {authors.slice(0, 3).join(", ")}
            {authors.length > 3 ? ` +${authors.length - 3} more` : ""}
          </span>
          {result.published && <span>{result.published.slice(0, 10)}</span>}
          {result.primary_category && <Badge>{result.primary_category}</Badge>}
        </div>
        {error && !saved && <p className="text-xs text-danger">Save failed: {error}</p>}
        {open && (
          <div className="mt-2 text-sm" onClick={(e) => e.stopPropagation()}>
            {authors.length > 3 && <p className="text-xs text-muted">Authors: {authors.join(", ")}</p>}
            <p className="whitespace-pre-line text-muted">
              <TexText forceInline>{result.summary}</TexText>
            </p>
            {result.paper_url &&
              (bareArxiv ? (
                <Button size="sm" variant="ghost" onClick={preview}>
                  PDF →
                </Button>
              ) : isHttpUrl(result.paper_url) ? (
                <a className="text-xs text-accent" href={result.paper_url} target="_blank" rel="noopener noreferrer">
                  Open →
                </a>
              ) : null)}
          </div>
        )}
      </div>
    </li>
  );
}

export default function SearchPage() {
  const [query, setQuery] = useState("");
  const [source, setSource] = useState<Source>("arxiv");
  const [maxResults, setMaxResults] = useState(25);
  const [sort, setSort] = useState<SortPrefs>(DEFAULT_SORT);
  const [builderOpen, setBuilderOpen] = useState(false);
  const [clauses, setClauses] = useState<SearchClause[]>(() => [newClause()]);
  const [results, setResults] = useState<SearchResult[] | null>(null);
  const [appending, setAppending] = useState(false);
  const [order, setOrder] = useState<DisplayOrder>("default");
  const [restored, setRestored] = useState(false);
  const [running, setRunning] = useState<Source | null>(null);
  const [errors, setErrors] = useState<Partial<Record<Source, string>>>({});
  const { data: settings } = useQuery(settingsQuery);
  const historyEnabled = settings?.search_history_enabled !== false;
  const live = useRef(true);

  useEffect(() => {
    live.current = true;
    getSearchState()
      .then((s) => {
        if (!live.current || !s) return;
        const r = restoreState(s, { source: "arxiv", maxResults: 25 });
        if (r.query !== null) setQuery(r.query);
        setSource(r.source);
        setMaxResults(r.maxResults);
        setResults(r.results);
        setSort(r.sort);
      })
      .catch((err) => console.error("Failed to restore search state:", err))
      .finally(() => live.current && setRestored(true));
    return () => {
      live.current = false;
    };
  }, []);

  const entryIds = useMemo(() => [...new Set((results ?? []).map((r) => r.entry_id))].sort(), [results]);
  const { data: saved } = useQuery({
    queryKey: ["papers", "saved", entryIds],
    queryFn: () => savedSourceIds(entryIds),
    enabled: (results ?? []).length > 0,
  });
  const savedSet = useMemo(() => new Set(saved ?? []), [saved]);

  const busy = running !== null;
  const store = (q: string, list: SearchResult[]) =>
    saveSearchState({ clauses: [{ operator: "AND", field: "all", value: q, uid: "persisted" }], source, max_results: maxResults, results: list, sort_prefs: sort }).catch(() => undefined);

  const run = async (append: boolean) => {
    const q = query.trim();
    if (q === "" || busy) return;
    const base = append ? (results ?? []) : [];
    if (append) setAppending(true);
    else {
      setResults(null);
      setAppending(false);
      setOrder("default");
    }
    setRunning(source);
    setErrors((e) => ({ ...e, [source]: undefined }));
    try {
      const found =
        source === "arxiv"
          ? await arxivSearch(q, maxResults, sort.arxivSort, false)
          : source === "openalex"
            ? await openAlexSearch(q, maxResults, sort.openAlexSort)
            : localResults(await listPapers({ limit: 500, offset: 0 }), q);
      if (!live.current) return;
      const shown = append ? appendResults(base, found) : found;
      setResults(shown);
      void store(q, shown);
    } catch (err) {
      if (live.current) setErrors((e) => ({ ...e, [source]: errorText(err, "Search failed") }));
      if (!append && live.current) setResults(null);
    } finally {
      if (live.current) {
        setRunning(null);
        setAppending(false);
      }
    }
  };

  const clear = () => {
    setResults([]);
    setAppending(false);
    void store(query, []);
  };

  if (!restored) return <PulsingLogo size={48} />;
  const error = errors.arxiv ?? errors.openalex ?? errors.local;
  const shown = results ? orderResults(results, order) : null;
  const blank = query.trim() === "";
  return (
    <div className="mx-auto max-w-4xl p-6">
      <h1 className="mb-4 font-display text-2xl">Search Papers</h1>
      <div className="mb-3 flex gap-1">
        {(["arxiv", "openalex", "local"] as Source[]).map((s) => (
          <Button
            key={s}
            size="sm"
            variant={source === s ? "primary" : "muted"}
            disabled={busy}
            onClick={() => {
              setSource(s);
              if (s !== "arxiv") setBuilderOpen(false);
            }}
          >
            {s === "arxiv" ? "arXiv" : s === "openalex" ? "OpenAlex" : "Local"}
          </Button>
        ))}
      </div>
      <div className="flex gap-2">
        <input
          className="flex-1 rounded-md border border-border bg-bg px-3 py-2 text-sm"
          placeholder={PLACEHOLDER[source]}
          value={query}
          disabled={busy}
          onChange={(e) => setQuery(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === "Enter") void run(false);
          }}
        />
        {source === "arxiv" && (
          <Button variant="ghost" onClick={() => setBuilderOpen(!builderOpen)}>
            Advanced {builderOpen ? "▴" : "▾"}
          </Button>
        )}
      </div>
      {source === "arxiv" && builderOpen && (
        <QueryBuilder
          clauses={clauses}
          setClauses={setClauses}
          historyEnabled={historyEnabled}
          onInsert={(q, force) => {
            if (q === "" && !force) return;
            setQuery(q);
            setBuilderOpen(false);
          }}
        />
      )}
      <div className="mt-3 flex flex-wrap items-center gap-3 text-sm">
        {source !== "local" && (
          <label className="flex items-center gap-1 text-muted">
            Max
            <Select size="sm" aria-label="Maximum results" disabled={busy} value={String(maxResults)} onChange={(e) => setMaxResults(Number(e.target.value))}>
              {MAXIMUMS.map((m) => (
                <option key={m} value={m}>
                  {m}
                </option>
              ))}
            </Select>
          </label>
        )}
        {source !== "local" && (
          <label className="flex items-center gap-1 text-muted">
            Sort
            <Select
              size="sm"
              aria-label="Sort by"
              disabled={busy}
              value={source === "arxiv" ? sort.arxivSort : sort.openAlexSort}
              onChange={(e) => setSort(source === "arxiv" ? { ...sort, arxivSort: e.target.value as ArxivSort } : { ...sort, openAlexSort: e.target.value as OpenAlexSort })}
            >
              {(source === "arxiv" ? ARXIV_SORTS : OPENALEX_SORTS).map((o) => (
                <option key={o.value} value={o.value}>
                  {o.label}
                </option>
              ))}
            </Select>
          </label>
        )}
        <div className="ml-auto flex gap-1">
          <Button variant="muted" title="Append to current results" aria-label="Append to current results" disabled={busy || !results || results.length === 0 || blank} onClick={() => void run(true)}>
            {appending ? <LoadingSpinner size={14} /> : "+"}
          </Button>
          <Button disabled={busy || blank} onClick={() => void run(false)}>
            {running && !appending ? (
              <span className="flex items-center gap-1">
                <LoadingSpinner size={14} /> Searching…
              </span>
            ) : (
              "Search"
            )}
          </Button>
          <Button variant="muted" title="Clear results" aria-label="Clear results" disabled={busy || !results || results.length === 0} onClick={clear}>
            −
          </Button>
        </div>
      </div>
      <div className="mt-4">
        {error && <p className="mb-2 text-sm text-danger">{error}</p>}
        {running && !appending ? (
          <div className="flex flex-col items-center gap-2 py-10 text-muted">
            <PulsingLogo size={48} className="" />
            Searching…
          </div>
        ) : shown && shown.length === 0 ? (
          <p className="text-muted">No results found.</p>
        ) : !shown ? (
          !error && <p className="text-muted">Enter search terms above and press Search.</p>
        ) : (
          <>
            <div className="mb-2 flex items-center gap-2 text-sm text-muted">
              <span data-testid="result-count">
                {shown.length} result{shown.length === 1 ? "" : "s"}
              </span>
              {appending && <span>appending…</span>}
              <Select size="sm" aria-label="Sort results" className="ml-auto" value={order} onChange={(e) => setOrder(e.target.value as DisplayOrder)}>
                <option value="default">Default</option>
                <option value="newest">Newest first</option>
                <option value="oldest">Oldest first</option>
              </Select>
            </div>
            <ul>
              {shown.map((r) => (
                <SearchResultRow key={r.source_id} result={r} saved={savedSet.has(r.entry_id)} />
              ))}
            </ul>
            {appending && (
              <div className="flex items-center gap-2 py-2 text-sm text-muted">
                <LoadingSpinner size={14} /> Fetching more…
              </div>
            )}
          </>
        )}
      </div>
    </div>
  );
}
