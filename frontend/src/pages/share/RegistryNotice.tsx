// Says when this device's project registry could not be read at start: it was set aside, and the
// encrypted shares it named reach no member until they are published again and their members,
// whose copies still follow the old registration, join anew. Without it the page
// would show those shares as if all were well.
import { useQuery } from "@tanstack/react-query";
import { publishedListingQuery } from "../../lib/api/share";
import { POLL_MS } from "./parts";

export const REGISTRY_NOTICE =
  "This device's project registry was damaged and has been set aside. Encrypted shares hosted here reach no member until you publish them again; then each member must leave the share and join with a new invite.";

export function RegistryNotice() {
  const damage = useQuery({
    ...publishedListingQuery(),
    select: (a) => a.registry_damaged ?? null,
    refetchInterval: POLL_MS,
  });
  if (!damage.data) return null;
  return (
    <div role="alert" className="mb-5 rounded-md border border-danger p-4 text-sm">
      <p className="text-danger">{REGISTRY_NOTICE}</p>
      <p className="mt-1 text-xs text-muted">{damage.data}</p>
    </div>
  );
}
