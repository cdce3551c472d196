// The received-shares list, asked for only inside the desktop shell and only when a project
// on screen has a share id: it decides which projects are read-only here. The same cache entry
// as the shared-projects page's, so either page may fill it for the other.
import { useQuery } from "@tanstack/react-query";
import { isDesktopShell, receivedSharesQuery } from "../../lib/api/share";

export function useReceivedShares(needed: boolean) {
  return useQuery({ ...receivedSharesQuery(), enabled: needed && isDesktopShell() });
}
