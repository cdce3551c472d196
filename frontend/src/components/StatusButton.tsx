// A paper's reading status: the cached map of every status, the pill that cycles one, and the
// reading-list helpers the project and reading-list pages share.
import type { CSSProperties, MouseEvent } from "react";
import { useMutation, useQuery, useQueryClient, type QueryClient } from "@tanstack/react-query";
import { ApiError, callApi, callApiOn } from "../lib/backend";
import type { Paper, Project } from "../lib/api/types";

export type ReadingStatus = "unread" | "reading" | "read";
export type StatusMap = Record<string, "reading" | "read">;

export const READING_STATUS_KEY = ["reading-status"] as const;
export const READING_LIST_TAG = "reading-list";
export const LEGACY_STATUS_KEY = "norvex-reading-status";

const NEXT: Record<ReadingStatus, ReadingStatus> = { unread: "reading", reading: "read", read: "unread" };

const LOOK: Record<ReadingStatus, { label: string; color: string }> = {
  unread: { label: "Unread", color: "var(--color-muted)" },
  reading: { label: "Reading", color: "var(--color-accent)" },
  read: { label: "Read", color: "var(--color-success)" },
};

export function nextStatus(status: ReadingStatus): ReadingStatus {
  return NEXT[status];
}

function statusPath(sourceId: string): string {
  return `/api/reading-status/${encodeURIComponent(sourceId)}`;
}

function isStored(v: unknown): v is "reading" | "read" {
  return v === "reading" || v === "read";
}

function legacyEntries(raw: string): Array<[string, "reading" | "read"]> {
  let parsed: unknown;
  try {
    parsed = JSON.parse(raw);
  } catch {
    return [];
  }
  const statuses = (parsed as { state?: { statuses?: unknown } } | null)?.state?.statuses;
  if (statuses === null || typeof statuses !== "object" || Array.isArray(statuses)) return [];
  return Object.entries(statuses as Record<string, unknown>).filter((e): e is [string, "reading" | "read"] => isStored(e[1]));
}

// Statuses that earlier releases kept in local storage belong to this device's library, so
// they go there even while a remote library is the active one: a remote library would answer
// 404 for papers it does not hold, and those answers count as done.
export async function migrateLegacyReadingStatus(): Promise<void> {
  const raw = localStorage.getItem(LEGACY_STATUS_KEY);
  if (raw === null) return;
  let complete = true;
  for (const [sourceId, status] of legacyEntries(raw)) {
    try {
      await callApiOn(statusPath(sourceId), { method: "PUT", body: JSON.stringify({ status }) }, null);
    } catch (err) {
      if (!(err instanceof ApiError && err.status === 404)) complete = false;
    }
  }
  if (complete) localStorage.removeItem(LEGACY_STATUS_KEY);
}

export async function fetchReadingStatuses(): Promise<StatusMap> {
  await migrateLegacyReadingStatus();
  const answer = await callApi<{ statuses?: StatusMap }>("/api/reading-status");
  return answer?.statuses ?? {};
}

export function readingStatusQuery() {
  return { queryKey: READING_STATUS_KEY, queryFn: fetchReadingStatuses };
}

export function statusOf(map: StatusMap | undefined, sourceId: string): ReadingStatus {
  return map?.[sourceId] ?? "unread";
}

export interface StatusChange {
  sourceId: string;
  status?: ReadingStatus;
}

export function readingStatusMutation(client: QueryClient) {
  return {
    mutationFn: ({ sourceId, status }: StatusChange) =>
      callApi(statusPath(sourceId), { method: "PUT", body: JSON.stringify({ status: status ?? "unread" }) }),
    onMutate: ({ sourceId, status }: StatusChange) => {
      // A fetch already on its way would land after this change and undo it on screen.
      void client.cancelQueries({ queryKey: READING_STATUS_KEY }, { revert: false });
      client.setQueryData<StatusMap>(READING_STATUS_KEY, (old) => {
        const next = { ...(old ?? {}) };
        if (status && status !== "unread") next[sourceId] = status;
        else delete next[sourceId];
        return next;
      });
    },
    onSettled: () => client.invalidateQueries({ queryKey: READING_STATUS_KEY }),
  };
}

export function useReadingStatusMutation() {
  const client = useQueryClient();
  return useMutation(readingStatusMutation(client));
}

export function StatusButton({ sourceId }: { sourceId: string }) {
  const client = useQueryClient();
  const { data } = useQuery(readingStatusQuery());
  const mutation = useReadingStatusMutation();
  const status = statusOf(data, sourceId);
  const { label, color } = LOOK[status];
  const style: CSSProperties = {
    fontSize: "10.5px",
    padding: "3px 10px",
    borderRadius: 20,
    border: `1px solid ${color}`,
    color,
    background: `color-mix(in srgb, ${color} 12%, transparent)`,
  };
  const onClick = (e: MouseEvent) => {
    e.stopPropagation();
    e.preventDefault();
    // Quick clicks each step from the optimistically updated map, not from the last render.
    const current = statusOf(client.getQueryData<StatusMap>(READING_STATUS_KEY), sourceId);
    mutation.mutate({ sourceId, status: nextStatus(current) });
  };
  return (
    <button type="button" className="shrink-0 font-mono" style={style} title="Cycle status: unread → reading → read → unread" onClick={onClick}>
      {label}
    </button>
  );
}

export function isReadingListProject(project: Pick<Project, "project_tags">): boolean {
  return (project.project_tags ?? []).some((t) => t.toLowerCase() === READING_LIST_TAG);
}

export function readingQueue<P extends Pick<Paper, "source_id">>(papers: P[], ids: ReadonlySet<string>, statuses: StatusMap | undefined): P[] {
  const queue = papers.filter((p) => ids.has(p.source_id) && statusOf(statuses, p.source_id) !== "read");
  const rank = (p: P) => (statusOf(statuses, p.source_id) === "reading" ? 0 : 1);
  return queue.map((p, i) => ({ p, i })).sort((a, b) => rank(a.p) - rank(b.p) || a.i - b.i).map((x) => x.p);
}
