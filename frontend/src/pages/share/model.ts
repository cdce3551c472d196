// What the shared-projects page and its panels decide without drawing anything: ages, reason
// texts, which members this device may manage, and the shared-PDF download with its stops.
import { ApiError, shareErrorText } from "../../lib/backend";
import type { MemberEntry, MembersAnswer, PresenceEntry, ReceivedPaper, ShareEntry, SyncResult } from "../../lib/api/share";

export type PageRole = "Hoster" | "Reader";

export function plural(n: number): string {
  return n === 1 ? "" : "s";
}

export function relativeAge(time: string | null | undefined, now: number = Date.now()): string {
  const at = time ? Date.parse(time) : NaN;
  const m = Math.floor((now - at) / 60_000);
  if (!Number.isFinite(m)) return "recently";
  if (m < 1) return "just now";
  if (m < 60) return `${m}m ago`;
  if (m < 1440) return `${Math.floor(m / 60)}h ago`;
  return `${Math.floor(m / 1440)}d ago`;
}

export function syncedText(syncedAt: string | null | undefined, now?: number): string {
  return syncedAt ? `Synced ${relativeAge(syncedAt, now)}` : "Never synced";
}

// The latest sync time among the entries that parses, for the sync-all badge.
export function latestSync(entries: Array<{ synced_at: string | null }>): string | null {
  let best: string | null = null;
  let bestAt = -Infinity;
  for (const e of entries) {
    const at = e.synced_at ? Date.parse(e.synced_at) : NaN;
    if (Number.isFinite(at) && at > bestAt) {
      best = e.synced_at;
      bestAt = at;
    }
  }
  return best;
}

// The shares whose syncs fail now, as the back end last saw them; a paused share is not
// trying, so it is not failing.
export function failingShares<T extends Pick<ShareEntry, "sync_error" | "paused">>(entries: readonly T[]): T[] {
  return entries.filter((e) => !!e.sync_error && !e.paused);
}

// What this device may do with its copy, for the card's status line: only a viewer's copy
// and a plain ticket's are read-only; one whose access was withdrawn says so.
export function copyText(role: PageRole, share: Pick<ShareEntry, "e2ee" | "role" | "revoked" | "pending">): string {
  if (role === "Hoster") return "published from your library";
  if (share.revoked) return "access revoked";
  if (!share.e2ee || share.role === "viewer") return "read-only mirror";
  if (share.role) return `editable copy · ${share.role}`;
  return "received copy";
}

const REASONS: Record<string, string> = {

  "no ticket": "No valid ticket",
  "p2p offline": "P2P offline",
  "project gone": "Project deleted",
  "bad ticket": "Bad ticket",
  paused: "Sync paused",
  direction: "Skipped by sync direction",
  "revoked or awaiting key": "Access revoked or key not yet received",
  "awaiting first sync": "The host has not answered yet, nothing to show",
  "no key for any content": "Content arrived but none of it decrypts; it was published before your invite, so the host must republish it",
  "project registry damaged": "Not in this device's project registry, which was damaged and set aside; publish the share again and invite its members anew",
};

export function syncReasonText(reason: string | null | undefined): string {
  if (!reason) return "Sync failed";
  return Object.hasOwn(REASONS, reason) ? REASONS[reason] : reason;
}

// A sync that was skipped on purpose (paused, or its direction) is not a failure.
export function syncCountsFailed(r: SyncResult): boolean {
  return !r.synced && r.reason !== "paused" && r.reason !== "direction";
}

export function manageable(m: MemberEntry, answer: Pick<MembersAnswer, "self_member_id" | "self_role">): boolean {
  if (m.revoked || m.member_id === "" || m.member_id === answer.self_member_id) return false;
  if (m.role === "admin") return false;
  return answer.self_role === "admin" || m.role !== "co-admin";
}

export const INVITE_ROLES = [
  { value: "viewer", label: "Viewer" },
  { value: "editor", label: "Editor" },
];

export function roleChoices(selfRole: string): Array<{ value: string; label: string }> {
  return selfRole === "admin" ? [...INVITE_ROLES, { value: "co-admin", label: "Co-admin" }] : INVITE_ROLES;
}

export function memberName(m: MemberEntry, selfId: string): string {
  if (m.member_id !== "" && m.member_id === selfId) return "This device";
  return m.name || m.member_id.slice(0, 8) || "unknown device";
}

export function presenceName(p: PresenceEntry): string {
  return p.name || `${p.member_id.slice(0, 8)}…`;
}

// A member counts as online for ten minutes after it was last seen (and up to an hour ahead,
// for a clock that runs fast). Checked again here at every draw, so an answer kept in the
// cache, or kept on screen while newer ones fail, never claims online past that window.
const ONLINE_PAST_MS = 600_000;
const ONLINE_AHEAD_MS = 3_600_000;

export function shownOnline(p: Pick<PresenceEntry, "online" | "last_seen">, now: number = Date.now()): boolean {
  if (!p.online) return false;
  const age = now - Date.parse(p.last_seen);
  return age < ONLINE_PAST_MS && age > -ONLINE_AHEAD_MS;
}

export function presenceStatus(p: PresenceEntry, now: number = Date.now()): string {
  if (p.online) return p.reading ? `reading ${p.reading}` : "online";
  const seen = Date.parse(p.last_seen);
  if (Number.isFinite(seen) && seen > now) return "clock out of sync";
  return `seen ${relativeAge(p.last_seen, now)}`;
}

// The members answer with one member's role replaced, for the optimistic role change.
export function withRole(answer: MembersAnswer, memberId: string, role: string): MembersAnswer {
  return { ...answer, members: answer.members.map((m) => (m.member_id === memberId ? { ...m, role } : m)) };
}

export interface DownloadResult {
  total: number;
  saved: number;
  failed: string[];
  stopped: string | null;
}

export interface DownloadSteps {
  papers: () => Promise<ReceivedPaper[]>;
  download: (sourceId: string) => Promise<unknown>;
  cancelled: () => boolean;
  progress: (done: number, total: number) => void;
}

const MAX_FAILURES_IN_A_ROW = 3;

export async function downloadSharedPdfs(steps: DownloadSteps): Promise<DownloadResult> {
  steps.progress(0, 0);
  const papers = (await steps.papers()).filter((p) => p.has_pdf);
  const result: DownloadResult = { total: papers.length, saved: 0, failed: [], stopped: null };
  steps.progress(0, papers.length);
  let inARow = 0;
  let done = 0;
  for (const p of papers) {
    if (steps.cancelled()) {
      result.stopped = "cancelled";
      break;
    }
    try {
      await steps.download(p.source_id);
      result.saved += 1;
      inARow = 0;
    } catch (err) {
      result.failed.push(`${p.title || p.source_id}: ${shareErrorText(err)}`);
      inARow += 1;
      if (err instanceof ApiError && err.status === 413) {
        result.stopped = "storage limit reached";
        break;
      }
      if (inARow === MAX_FAILURES_IN_A_ROW) {
        result.stopped = `stopped after ${MAX_FAILURES_IN_A_ROW} consecutive failures`;
        break;
      }
    }
    done += 1;
    steps.progress(done, papers.length);
  }
  return result;
}

export function downloadResultText(r: DownloadResult): string {
  if (r.total === 0) return "No PDFs shared in this project";
  let text = `Saved ${r.saved} of ${r.total} PDF${plural(r.total)}`;
  if (r.stopped) text += ` (${r.stopped})`;
  if (r.failed.length > 0) {
    text += `: ${r.failed.slice(0, 3).join("; ")}`;
    if (r.failed.length > 3) text += `; and ${r.failed.length - 3} more failed`;
  }
  return text;
}
