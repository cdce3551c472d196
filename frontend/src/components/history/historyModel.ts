// The shapes of the history routes' answers, and the pure rules the history dialog follows:
// the summary line, whose change is whose, and how an author is named.

export type HistoryScope = { kind: "library" } | { kind: "project"; id: number } | { kind: "share"; shareId: string };

export interface HistoryChange {
  hash: string;
  actor: string;
  time: number | null;
  message: string | null;
  mine: boolean;
  display_name: string | null;
}
export interface HistoryList {
  changes: HistoryChange[];
  device_actor: string | null;
}
export interface PaperChange {
  source_id: string;
  title: string;
  source_fk: number | null;
}
export interface ItemChange {
  uuid: string;
  title: string;
  from: string | null;
  to: string | null;
  note_id?: number | null;
  paper_sfk?: number | null;
}
// One field of a paper that the change edited (the paper stayed).
export interface PaperFieldChange extends PaperChange {
  field: string;
  from: string;
  to: string;
}
export interface MetaChange {
  field: string;
  from: string;
  to: string;
}
export interface HistoryDiff {
  papers_added: PaperChange[];
  papers_removed: PaperChange[];
  tags_added: string[];
  tags_removed: string[];
  notes_added: ItemChange[];
  notes_removed: ItemChange[];
  notes_changed: ItemChange[];
  annotations_added: ItemChange[];
  annotations_removed: ItemChange[];
  annotations_changed: ItemChange[];
  meta: MetaChange[];
  // Absent from backends that predate it (a remote library may be older).
  papers_changed?: PaperFieldChange[];
}

export function scopeBase(scope: HistoryScope): string {
  if (scope.kind === "library") return "/api/history/library";
  if (scope.kind === "project") return `/api/history/project/${scope.id}`;
  return `/api/history/share/${encodeURIComponent(scope.shareId)}`;
}

export function scopeCacheName(scope: HistoryScope): string {
  if (scope.kind === "library") return "library";
  if (scope.kind === "project") return `project-${scope.id}`;
  return `share-${scope.shareId}`;
}

const MINUS = "\u2212";

export function summarizeChange(d: HistoryDiff): string {
  const parts: string[] = [];
  const add = (sign: string, list: unknown[] | undefined, noun: string) => {
    const n = list?.length ?? 0;
    if (n > 0) parts.push(`${sign}${n} ${noun}${n === 1 ? "" : "s"}`);
  };
  add("+", d.papers_added, "paper");
  add(MINUS, d.papers_removed, "paper");
  add("~", [...new Set((d.papers_changed ?? []).map((p) => p.source_id))], "paper");
  add("+", d.tags_added, "tag");
  add(MINUS, d.tags_removed, "tag");
  add("+", d.notes_added, "note");
  add("~", d.notes_changed, "note");
  add(MINUS, d.notes_removed, "note");
  add("+", d.annotations_added, "annotation");
  add("~", d.annotations_changed, "annotation");
  add(MINUS, d.annotations_removed, "annotation");
  if (d.meta && d.meta.length > 0) parts.push(`~${d.meta.map((m) => m.field).join(", ")}`);
  return parts.join(" · ");
}

// This device's identities, lower-cased; a missing one is left out.
export function ownIdentities(deviceActor: string | null | undefined, memberCode: string | null | undefined): string[] {
  return [deviceActor, memberCode].filter((v): v is string => typeof v === "string" && v !== "").map((v) => v.toLowerCase());
}

export function isMine(change: Pick<HistoryChange, "actor" | "mine">, identities: string[]): boolean {
  if (identities.length === 0) return change.mine;
  return identities.includes(change.actor.toLowerCase());
}

export type ActorNames = Record<string, string>;

export function actorLabel(change: Pick<HistoryChange, "actor" | "display_name">, mine: boolean, names: ActorNames): string {
  if (mine) return "This device";
  const local = names[change.actor.toLowerCase()];
  if (local) return local;
  if (change.display_name) return change.display_name;
  return change.actor.slice(0, 8);
}

// The names map after naming `actor` (an empty name removes the entry).
export function withActorName(names: ActorNames, actor: string, name: string): ActorNames {
  const next = { ...names };
  const key = actor.toLowerCase();
  const trimmed = name.trim();
  if (trimmed === "") delete next[key];
  else next[key] = trimmed;
  return next;
}

export function actorNamesOf(settings: Record<string, unknown> | undefined): ActorNames {
  const raw = settings?.actor_names;
  if (!raw || typeof raw !== "object" || Array.isArray(raw)) return {};
  const out: ActorNames = {};
  for (const [k, v] of Object.entries(raw as Record<string, unknown>)) if (typeof v === "string") out[k] = v;
  return out;
}
