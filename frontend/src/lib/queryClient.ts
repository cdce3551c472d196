import { QueryClient } from "@tanstack/react-query";

export const queryClient = new QueryClient({
  defaultOptions: { queries: { staleTime: 30_000, retry: 1 } },
});
// A release-check result is never dropped from the cache.
queryClient.setQueryDefaults(["update-check"], { gcTime: Infinity });
