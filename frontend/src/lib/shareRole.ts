// The role this device holds in a project's share, from the received-shares list; the pages
// compare it with "viewer" to make a project read-only.
import type { Project } from "./api/types";

export interface ReceivedShare {
  share_id: string;
  role: string;
  [field: string]: unknown;
}

export const RECEIVED_SHARES_KEY = ["share", "received"] as const;

export function shareRole(project: Pick<Project, "share_id"> | null | undefined, received: { received?: ReceivedShare[] } | null | undefined): string | undefined {
  const shareId = project?.share_id;
  if (!shareId) return undefined;
  return received?.received?.find((s) => s.share_id === shareId)?.role;
}
