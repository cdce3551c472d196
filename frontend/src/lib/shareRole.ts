// The role this device holds in a project's share, from the received-shares list; the pages
// compare it with "viewer" to make a project read-only.
import type { Project } from "./api/types";
import type { ShareEntry } from "./api/share";

export function shareRole(project: Pick<Project, "share_id"> | null | undefined, received: readonly Pick<ShareEntry, "share_id" | "role">[] | null | undefined): string | undefined {
  const shareId = project?.share_id;
  if (!shareId) return undefined;
  return received?.find((s) => s.share_id === shareId)?.role ?? undefined;
}
