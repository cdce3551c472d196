// The received-shares list, asked for only inside the desktop shell and only when a project
// on screen has a share id: it decides which projects are read-only here.
import { useQuery } from "@tanstack/react-query";
import { callShareApi } from "../../lib/backend";
import { isDesktopShell } from "../../lib/api/share";
import { RECEIVED_SHARES_KEY, type ReceivedShare } from "../../lib/shareRole";

export function useReceivedShares(needed: boolean) {
  return useQuery({
    queryKey: RECEIVED_SHARES_KEY,
    queryFn: () => callShareApi<{ received?: ReceivedShare[] }>("GET", "/api/share/received"),
    enabled: needed && isDesktopShell(),
  });
}
