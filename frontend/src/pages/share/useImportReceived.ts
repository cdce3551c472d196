// Importing a received share into the library. The card and the settings dialog each hold one,
// and both count as busy while either runs, through the shared mutation key.
import { useIsMutating, useMutation, useQueryClient } from "@tanstack/react-query";
import { importReceived, shareErrorText } from "../../lib/api/share";
import { invalidateProjects } from "../../lib/cache";
import { importKey, refreshShareLists } from "./parts";

export function useImportReceived(shareId: string) {
  const client = useQueryClient();
  const busy = useIsMutating({ mutationKey: importKey(shareId) }) > 0;
  const m = useMutation({
    mutationKey: importKey(shareId),
    mutationFn: () => importReceived(shareId),
    onSuccess: () => Promise.all([refreshShareLists(client), invalidateProjects(client)]),
  });
  return {
    busy,
    run: () => {
      if (!busy) m.mutate();
    },
    error: m.isError ? shareErrorText(m.error) : null,
  };
}
