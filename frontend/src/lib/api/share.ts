// The share routes, always on this device's own node through `share_api`, whatever backend is
// active. Share and member ids go into paths percent-encoded: they arrive from tickets and peers,
// so one holding a slash or a dot segment must stay a single segment.
//
// Tickets and invite strings are bearer secrets: these functions hand them to the caller only,
// and nothing here stores, logs or puts them in an address.
import { queryOptions } from "@tanstack/react-query";
import { callShareApi, env, shareErrorText } from "../backend";
import { invoke } from "../ipc";

export { shareErrorText };

export function isDesktopShell(): boolean {
  return env.isDesktopShell;
}

export type ShareRole = "viewer" | "editor" | "co-admin" | "admin";
export type SyncDirection = "two_way" | "shared_to_local" | "local_to_shared";

export interface ShareEntry {
  share_id: string;
  name: string;
  description: string | null;
  e2ee: boolean;
  paper_count: number;
  note_count: number;
  tag_count: number;
  synced_at: string | null;
  paused: boolean;
  pending?: boolean;
  project_fk?: number | null;
  member_count?: number;
  role?: string | null;
  // Received encrypted shares: the membership answered that this device no longer has access.
  revoked?: boolean;
  // Set while the share's syncs fail: the last failure's text and when the failures began.
  sync_error?: string;
  sync_failing_since?: string;
}

export interface ShareSettings {
  paused: boolean;
  direction?: SyncDirection;
}

export interface SyncResult {
  synced: boolean;
  role?: string | null;
  reason?: string | null;
  pending?: boolean | null;
  applied?: number | null;
  no_key?: number | null;
  failed?: number | null;
}

export interface JoinResult {
  share_id?: string;
  e2ee?: boolean;
  pending?: boolean;
  reason?: string | null;
}

export interface LeaveResult {
  left?: boolean;
  forgotten?: boolean;
}

export interface ReceivedPaper {
  source_id: string;
  title: string;
  has_pdf: boolean;
}

export interface MemberEntry {
  member_id: string;
  name: string | null;
  role: string;
  invited_at: string;
  revoked: boolean;
  verified: boolean;
  invite: string | null;
}

export interface MembersAnswer {
  members: MemberEntry[];
  self_member_id: string;
  self_role: string;
}

export interface PresenceEntry {
  member_id: string;
  name: string | null;
  online: boolean;
  reading: string | null;
  last_seen: string;
}

export interface PresenceAnswer {
  members: PresenceEntry[];
  self_member_id: string;
}

export const JOIN_CONNECTING_TEXT =
  "Connecting to the host… If they are offline this takes about 15 seconds, and the invite is saved to finish syncing later.";

const seg = encodeURIComponent;

// The hosted list with what the back end says beside it; one answer serves every reader of it.
export interface PublishedListing {
  shared_projects: ShareEntry[];
  // Why this device's project registry could not be read at start (it was set aside).
  registry_damaged?: string | null;
}

export function listPublishedListing(): Promise<PublishedListing> {
  return callShareApi<PublishedListing>("GET", "/api/share/projects");
}

export async function listReceived(): Promise<ShareEntry[]> {
  return (await callShareApi<{ received: ShareEntry[] }>("GET", "/api/share/received")).received;
}

// One key, one shape and one loader per list: every page that reads a list reads the same
// cached array, whichever of them asked first.
export const PUBLISHED_KEY = ["share", "published"] as const;
export const RECEIVED_KEY = ["share", "received"] as const;
// The cache holds the whole answer; each reader selects its part, so the hosted list and the
// registry notice poll it once between them.
export const publishedListingQuery = () => queryOptions({ queryKey: PUBLISHED_KEY, queryFn: listPublishedListing });
export const publishedSharesQuery = () =>
  queryOptions({ ...publishedListingQuery(), select: (a: PublishedListing) => a.shared_projects });
export const receivedSharesQuery = () => queryOptions({ queryKey: RECEIVED_KEY, queryFn: listReceived });

export async function publishTicket(projectId: number): Promise<string> {
  return (await callShareApi<{ ticket: string }>("POST", `/api/share/project/${projectId}/ticket`)).ticket;
}

export function publishSecure(projectId: number): Promise<unknown> {
  return callShareApi("POST", `/api/share/project/${projectId}/publish_secure`);
}

export function joinShare(ticket: string): Promise<JoinResult> {
  return callShareApi<JoinResult>("POST", "/api/share/join", { ticket });
}

export async function receivedPapers(shareId: string): Promise<ReceivedPaper[]> {
  return (await callShareApi<{ papers?: ReceivedPaper[] }>("GET", `/api/share/received/${seg(shareId)}`)).papers ?? [];
}

export function importReceived(shareId: string): Promise<unknown> {
  return callShareApi("POST", `/api/share/received/${seg(shareId)}/import`);
}

export function unlinkReceived(shareId: string): Promise<unknown> {
  return callShareApi("POST", `/api/share/received/${seg(shareId)}/unlink`);
}

export function leaveReceived(shareId: string): Promise<LeaveResult> {
  return callShareApi<LeaveResult>("POST", `/api/share/received/${seg(shareId)}/leave`);
}

export function syncShare(shareId: string): Promise<SyncResult> {
  return callShareApi<SyncResult>("POST", `/api/share/${seg(shareId)}/sync`);
}

export function unpublishShare(shareId: string): Promise<unknown> {
  return callShareApi("POST", `/api/share/${seg(shareId)}/unpublish`);
}

export function rekeyShare(shareId: string): Promise<{ rekeyed?: boolean; members?: number }> {
  return callShareApi("POST", `/api/share/${seg(shareId)}/rekey`);
}

export function downloadSharedPdf(shareId: string, sourceId: string): Promise<unknown> {
  return callShareApi("POST", `/api/share/${seg(shareId)}/pdf`, { source_id: sourceId });
}

export function listMembers(shareId: string): Promise<MembersAnswer> {
  return callShareApi<MembersAnswer>("GET", `/api/share/${seg(shareId)}/members`);
}

export async function inviteMember(shareId: string, memberCode: string, role: string, name?: string): Promise<string> {
  const body: Record<string, string> = { member_code: memberCode, role };
  if (name) body.name = name;
  return (await callShareApi<{ invite: string }>("POST", `/api/share/${seg(shareId)}/invite`, body)).invite;
}

export function setMemberRole(shareId: string, memberId: string, role: string): Promise<unknown> {
  return callShareApi("POST", `/api/share/${seg(shareId)}/member/${seg(memberId)}/role`, { role });
}

export function removeMember(shareId: string, memberId: string): Promise<unknown> {
  return callShareApi("POST", `/api/share/${seg(shareId)}/member/${seg(memberId)}/remove`);
}

export function revokeMember(shareId: string, memberId: string): Promise<unknown> {
  return callShareApi("POST", `/api/share/${seg(shareId)}/revoke`, { member_id: memberId });
}

export function transferAdmin(shareId: string, memberId: string): Promise<unknown> {
  return callShareApi("POST", `/api/share/${seg(shareId)}/transfer_admin`, { member_id: memberId });
}

export function sharePresence(shareId: string): Promise<PresenceAnswer> {
  return callShareApi<PresenceAnswer>("GET", `/api/share/${seg(shareId)}/presence`);
}

export function getShareSettings(shareId: string): Promise<ShareSettings> {
  return callShareApi<ShareSettings>("GET", `/api/share/${seg(shareId)}/settings`);
}

export function putShareSettings(shareId: string, change: Partial<ShareSettings>): Promise<ShareSettings> {
  return callShareApi<ShareSettings>("PUT", `/api/share/${seg(shareId)}/settings`, change);
}

export async function memberCode(): Promise<string> {
  return (await callShareApi<{ code: string }>("GET", "/api/share/member_code")).code;
}

// Every update is chained behind the previous one, so the back end receives them in the order
// they were made; each caller gets its own answer or failure, and a failure holds up nothing.
let presenceChain: Promise<unknown> = Promise.resolve();

export function updatePresence(reading: string | null): Promise<unknown> {
  const call = presenceChain.then(() => callShareApi("POST", "/api/share/presence", { reading }));
  presenceChain = call.catch(() => undefined);
  return call;
}

// What the relay made of this node: "accepted" (registered), "refused" (with the relay's
// reason), "unreachable" (the last attempt failed, with why; it keeps trying), "connecting"
// (no answer yet), "none" (no relay set), "off" (sharing is off).
export type RelayState = "accepted" | "refused" | "unreachable" | "connecting" | "none" | "off";

export interface RelayAnswer {
  state: RelayState;
  detail: string;
  ca_problem?: string;
}

export interface RelayCaCertificate {
  subject: string;
  sha256: string;
  not_after: string;
  is_ca: boolean;
}

export interface ShareStatus {
  sharing: "on" | "off";
  off: { code: string; message: string; action: string } | null;
  relay: RelayAnswer & { configured: boolean; url: string | null };
  relay_ca: { certificates: RelayCaCertificate[]; problem?: string | null } | null;
}

export const SHARE_STATUS_KEY = ["share", "status"] as const;

export function shareStatus(): Promise<ShareStatus> {
  return callShareApi<ShareStatus>("GET", "/api/share/status");
}

// Rebinds the peer-to-peer node after the relay settings changed; no restart needed. With a
// relay set, the answer carries the relay's first answer to the new node.
export function reconnectRelay(): Promise<{ ok: boolean; relay?: RelayAnswer }> {
  return callShareApi<{ ok: boolean; relay?: RelayAnswer }>("POST", "/api/share/relay/reconnect");
}

// The relay's CA certificate: picked through the desktop's file chooser, checked and kept by
// the back end in the data folder.
export async function pickRelayCaFile(): Promise<string | null> {
  const path = await invoke<string | string[] | null>("plugin:dialog|open", {
    options: { title: "Choose the relay's CA certificate", filters: [{ name: "PEM certificate", extensions: ["pem", "crt", "cer"] }] },
  });
  const one = Array.isArray(path) ? path[0] : path;
  return typeof one === "string" && one !== "" ? one : null;
}

export function keepRelayCa(path: string): Promise<{ ok: boolean; relay_ca: { certificates: RelayCaCertificate[] } }> {
  return callShareApi("POST", "/api/share/relay/ca", { path });
}

export function forgetRelayCa(): Promise<{ removed: boolean }> {
  return callShareApi("DELETE", "/api/share/relay/ca");
}
