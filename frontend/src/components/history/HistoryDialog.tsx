// The change history of the library, a project or a share: its changes newest first, what the
// chosen one did, naming the people behind changes, and rolling the scope back to a change.
import { useMemo, useState, type ReactNode } from "react";
import { Link } from "react-router";
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { Pencil, History as HistoryIcon } from "lucide-react";
import { callApi, callApiOn, errorText } from "../../lib/backend";
import { invoke, isDesktopShell } from "../../lib/ipc";
import { settingsQuery, getSettings, updateSettings } from "../../lib/settings";
import { Modal } from "../Modal";
import { EmptyState, TextInput } from "../forms";
import { Button, LoadingSpinner, PulsingLogo } from "../ui";
import { useUrlDialog } from "../../hooks/useUrlDialog";
import {
  actorLabel,
  actorNamesOf,
  isMine,
  ownIdentities,
  scopeBase,
  scopeCacheName,
  summarizeChange,
  withActorName,
  type HistoryChange,
  type HistoryDiff,
  type HistoryList,
  type HistoryScope,
  type ItemChange,
} from "./historyModel";
import { wordDiff } from "./wordDiff";

export interface HistoryDialogProps {
  open: boolean;
  onClose: () => void;
  scope: HistoryScope;
  title: string;
}

const MINUS = "\u2212";
type Sign = "+" | typeof MINUS | "~";
const SIGN_COLOR: Record<Sign, string> = { "+": "var(--color-success)", [MINUS]: "var(--color-danger)", "~": "var(--color-accent)" };

function formatTime(time: number | null | undefined): string {
  if (typeof time !== "number") return "—";
  return new Date(time * 1000).toLocaleString(undefined, { dateStyle: "medium", timeStyle: "short" });
}

export function WordDiffView({ from, to, className }: { from: string; to: string; className?: string }) {
  return (
    <span className={className}>
      {wordDiff(from, to).map((p, i) =>
        p.kind === "del" ? (
          <span key={i} className="text-danger line-through">
            {p.text}
          </span>
        ) : p.kind === "add" ? (
          <span key={i} className="text-success">
            {p.text}
          </span>
        ) : (
          <span key={i} className="text-muted">
            {p.text}
          </span>
        ),
      )}
    </span>
  );
}

function ItemLine({ sign, children, detail }: { sign: Sign; children: ReactNode; detail?: ReactNode }) {
  const color = SIGN_COLOR[sign];
  return (
    <li className="rounded px-2 py-1 text-sm" style={{ background: `color-mix(in srgb, ${color} 12%, transparent)` }} data-sign={sign}>
      <span style={{ color }} className="mr-1 font-semibold">
        {sign}
      </span>
      {children}
      {detail && <div className="ml-4 mt-1 whitespace-pre-wrap break-words font-mono text-xs">{detail}</div>}
    </li>
  );
}

function MaybeLink({ to, children }: { to: string | null; children: ReactNode }) {
  return to ? (
    <Link to={to} className="hover:underline">
      {children}
    </Link>
  ) : (
    <>{children}</>
  );
}

function itemLines(list: ItemChange[] | undefined, sign: Sign, noun: "note" | "annotation", changed: boolean) {
  return (list ?? []).map((it) => {
    const label = it.title || it.uuid.slice(0, 8);
    const target =
      noun === "note" ? (it.note_id != null ? `/notes/${it.note_id}` : null) : it.paper_sfk != null ? `/library/${it.paper_sfk}` : null;
    return (
      <ItemLine key={`${noun}-${sign}-${it.uuid}`} sign={sign} detail={changed ? <WordDiffView from={it.from ?? ""} to={it.to ?? ""} /> : undefined}>
        {noun} · <MaybeLink to={target}>{label}</MaybeLink>
      </ItemLine>
    );
  });
}

function DiffView({ diff }: { diff: HistoryDiff }) {
  const summary = summarizeChange(diff);
  if (summary === "") return <p className="text-sm text-muted">No visible changes (background bookkeeping).</p>;
  return (
    <div>
      <p className="mb-2 text-sm font-semibold" data-testid="history-summary">
        {summary}
      </p>
      <ul className="flex flex-col gap-1" data-testid="history-items">
        {(diff.meta ?? []).map((m) => (
          <ItemLine key={`meta-${m.field}`} sign="~">
            {m.field}:{" "}
            {m.from && m.to ? (
              <WordDiffView from={m.from} to={m.to} />
            ) : (
              <>
                {m.from || "∅"} → {m.to || "∅"}
              </>
            )}
          </ItemLine>
        ))}
        {([
          ["+", diff.papers_added],
          [MINUS, diff.papers_removed],
        ] as const).flatMap(([sign, list]) =>
          (list ?? []).map((p) => (
            <ItemLine key={`paper-${sign}-${p.source_id}`} sign={sign}>
              paper · <MaybeLink to={p.source_fk != null ? `/library/${p.source_fk}` : null}>{p.title || p.source_id}</MaybeLink>
            </ItemLine>
          )),
        )}
        {(diff.papers_changed ?? []).map((p) => (
          <ItemLine key={`paper-~-${p.source_id}-${p.field}`} sign="~" detail={<WordDiffView from={p.from} to={p.to} />}>
            paper · <MaybeLink to={p.source_fk != null ? `/library/${p.source_fk}` : null}>{p.title || p.source_id}</MaybeLink>
            {" · "}
            {p.field}
          </ItemLine>
        ))}
        {([
          ["+", diff.tags_added],
          [MINUS, diff.tags_removed],
        ] as const).flatMap(([sign, list]) =>
          (list ?? []).map((t) => (
            <ItemLine key={`tag-${sign}-${t}`} sign={sign}>
              tag · <MaybeLink to={`/tags/${encodeURIComponent(t)}`}>{t}</MaybeLink>
            </ItemLine>
          )),
        )}
        {itemLines(diff.notes_added, "+", "note", false)}
        {itemLines(diff.notes_changed, "~", "note", true)}
        {itemLines(diff.notes_removed, MINUS, "note", false)}
        {itemLines(diff.annotations_added, "+", "annotation", false)}
        {itemLines(diff.annotations_changed, "~", "annotation", true)}
        {itemLines(diff.annotations_removed, MINUS, "annotation", false)}
      </ul>
    </div>
  );
}

function NameDialog({ actor, current, onClose }: { actor: string; current: string; onClose: () => void }) {
  const [name, setName] = useState(current);
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const save = async () => {
    setSaving(true);
    setError(null);
    try {
      // Read afresh: names saved elsewhere since the dialog opened survive.
      const names = actorNamesOf(await getSettings());
      await updateSettings({ actor_names: withActorName(names, actor, name) });
      onClose();
    } catch (err) {
      setError(errorText(err, "Saving the name failed"));
    } finally {
      setSaving(false);
    }
  };
  return (
    <Modal open onClose={() => !saving && onClose()} title="Name this person">
      <form
        onSubmit={(e) => {
          e.preventDefault();
          void save();
        }}
      >
        <p className="mb-2 text-sm">
          Shown instead of <span className="font-mono">{actor.slice(0, 8)}</span> on this device only. Leave empty to clear.
        </p>
        <TextInput autoFocus placeholder="name" maxLength={64} value={name} onChange={(e) => setName(e.target.value)} aria-label="name" />
        {error && <p className="mt-2 text-sm text-danger">{error}</p>}
        <div className="mt-3 flex justify-end gap-2">
          <Button variant="muted" disabled={saving} onClick={onClose}>
            Cancel
          </Button>
          <Button type="submit" disabled={saving}>
            {saving ? <LoadingSpinner size={12} /> : "Save"}
          </Button>
        </div>
      </form>
    </Modal>
  );
}

export function HistoryDialog(props: HistoryDialogProps) {
  // Mounted afresh on every opening, so the chosen change, the error, the filter and the open
  // sub-dialogs start over, and nothing loads while it is closed.
  if (!props.open) return null;
  return <OpenHistoryDialog {...props} />;
}

function OpenHistoryDialog({ open, onClose, scope, title }: HistoryDialogProps) {
  const client = useQueryClient();
  const base = scopeBase(scope);
  const cache = scopeCacheName(scope);
  const readOnly = scope.kind === "share";
  const [chosen, setChosen] = useState<string | null>(null);
  const [restoring, setRestoring] = useState(false);
  const [confirmOpen, setConfirmOpen] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [filter, setFilter] = useState<string | null>(null);
  const [naming, setNaming] = useState<string | null>(null);

  // A share's history is kept by this device's node, whichever library the window shows.
  const read = <T,>(path: string) => (scope.kind === "share" ? callApiOn<T>(path) : callApi<T>(path));
  const list = useQuery({ queryKey: ["history", cache], queryFn: () => read<HistoryList>(base), enabled: open });
  const actor = useQuery({
    queryKey: ["device-actor"],
    queryFn: () => callApiOn<{ actor: string | null }>("/api/history/actor"),
    enabled: open,
    staleTime: Infinity,
  });
  const memberCode = useQuery({
    queryKey: ["member-code"],
    queryFn: () => invoke<string>("remote_member_code"),
    enabled: open && isDesktopShell,
    staleTime: Infinity,
    retry: false,
  });
  const settings = useQuery({ ...settingsQuery, enabled: open });

  const changes = useMemo(() => list.data?.changes ?? [], [list.data]);
  const newestFirst = useMemo(() => [...changes].reverse(), [changes]);
  const newestHash = newestFirst[0]?.hash ?? null;
  const selected = chosen ?? newestHash;
  const identities = ownIdentities(actor.data?.actor, typeof memberCode.data === "string" ? memberCode.data : null);
  const names = actorNamesOf(settings.data);
  const mine = (c: HistoryChange) => isMine(c, identities);
  const label = (c: HistoryChange) => actorLabel(c, mine(c), names);

  const diff = useQuery({
    queryKey: ["history-diff", cache, selected],
    queryFn: () => read<HistoryDiff>(`${base}/diff?at=${encodeURIComponent(selected ?? "")}`),
    enabled: open && selected !== null,
  });

  const shown = filter ? newestFirst.filter((c) => c.actor === filter) : newestFirst;
  const filterChange = filter ? newestFirst.find((c) => c.actor === filter) : undefined;

  const doRestore = async () => {
    if (readOnly || !selected) return;
    setError(null);
    setRestoring(true);
    try {
      await callApi(`${base}/restore`, { method: "POST", body: JSON.stringify({ to: selected }) });
      await client.invalidateQueries();
      setConfirmOpen(false);
      onClose();
    } catch (err) {
      setError(errorText(err, "Restore failed"));
    } finally {
      setRestoring(false);
    }
  };

  let content: ReactNode;
  if (list.isLoading) {
    content = <PulsingLogo size={32} className="flex h-40 items-center justify-center" />;
  } else if (list.isError) {
    content = <p className="text-sm text-danger">{errorText(list.error, "Failed to load history")}</p>;
  } else if (changes.length === 0) {
    content = <EmptyState icon={<HistoryIcon size={28} />} title="No history yet" description="Changes are journaled in the background after each edit." />;
  } else {
    content = (
      <div className="flex gap-4" style={{ height: "60vh" }}>
        <div className="flex w-2/5 flex-col overflow-y-auto" data-testid="history-list">
          {filterChange && (
            <button type="button" className="mb-2 self-start rounded-full border border-border px-2 py-0.5 text-xs" onClick={() => setFilter(null)}>
              Showing: {label(filterChange)} ×
            </button>
          )}
          <ul className="flex flex-col gap-1">
            {shown.map((c) => (
              <li
                key={c.hash}
                data-testid="history-row"
                aria-current={c.hash === selected}
                className={`cursor-pointer rounded px-2 py-1 text-sm ${c.hash === selected ? "bg-accent-tint" : "hover:bg-border"}`}
                onClick={() => {
                  setChosen(c.hash);
                  setError(null);
                }}
              >
                <div className="flex items-center gap-2">
                  <button type="button" className="font-mono" aria-label={`Select change ${c.hash}`}>
                    {c.hash.slice(0, 7)}
                  </button>
                  <button
                    type="button"
                    title={c.actor}
                    className="truncate hover:underline"
                    onClick={(e) => {
                      e.stopPropagation();
                      setFilter(filter === c.actor ? null : c.actor);
                    }}
                  >
                    {label(c)}
                  </button>
                  {!mine(c) && (
                    <button
                      type="button"
                      aria-label="Name this person"
                      className="text-muted hover:text-accent"
                      onClick={(e) => {
                        e.stopPropagation();
                        setNaming(c.actor);
                      }}
                    >
                      <Pencil size={12} />
                    </button>
                  )}
                  {c.hash === newestHash && <span className="rounded-full bg-accent-tint px-2 text-xs text-accent">latest</span>}
                </div>
                <div className="text-xs text-muted">
                  {formatTime(c.time)}
                  {c.message ? ` · ${c.message}` : ""}
                </div>
              </li>
            ))}
          </ul>
        </div>
        <div className="flex flex-1 flex-col overflow-y-auto" data-testid="history-diff">
          {!readOnly && (
            <div className="mb-2">
              <Button size="sm" variant="muted" disabled={restoring || selected === newestHash} onClick={() => setConfirmOpen(true)}>
                Restore to here
              </Button>
            </div>
          )}
          {diff.isLoading ? (
            <PulsingLogo size={32} className="flex h-40 items-center justify-center" />
          ) : diff.isError ? (
            <p className="text-sm text-danger">{errorText(diff.error, "Failed to load this change's diff")}</p>
          ) : diff.data ? (
            <DiffView diff={diff.data} />
          ) : null}
        </div>
      </div>
    );
  }

  return (
    <>
      <Modal open={open} onClose={onClose} title={title} size="2xl">
        {content}
      </Modal>
      {confirmOpen && (
        <Modal open onClose={() => !restoring && setConfirmOpen(false)} title="Restore to this change?">
          <p className="text-sm">
            This rolls everything in scope back to <span className="font-mono">{(selected ?? "").slice(0, 7)}</span>. The restore itself is journaled, so it can be undone from history.
          </p>
          {error && <p className="mt-2 text-sm text-danger">{error}</p>}
          <div className="mt-3 flex justify-end gap-2">
            <Button variant="muted" disabled={restoring} onClick={() => setConfirmOpen(false)}>
              Cancel
            </Button>
            <Button variant="danger" disabled={restoring} onClick={() => void doRestore()}>
              {restoring ? <LoadingSpinner size={12} /> : "Restore"}
            </Button>
          </div>
        </Modal>
      )}
      {naming && <NameDialog actor={naming} current={names[naming.toLowerCase()] ?? ""} onClose={() => setNaming(null)} />}
    </>
  );
}

// The page's "History" button with its dialog, open while the address holds "history".
export function HistoryButton({ scope, title }: { scope: HistoryScope; title: string }) {
  const dialog = useUrlDialog("history");
  return (
    <>
      <Button variant="muted" onClick={dialog.show}>
        History
      </Button>
      <HistoryDialog open={dialog.open} onClose={dialog.close} scope={scope} title={title} />
    </>
  );
}
