import type { QueryClient } from "@tanstack/react-query";
import { errorText } from "../../lib/backend";
import { invalidateProjects } from "../../lib/cache";

// A change to projects made from a list page: its error cleared first, the project lists
// refetched after, a failure shown as its error.
export async function changeProjects(
  client: QueryClient,
  setError: (error: string | null) => void,
  run: () => Promise<unknown>,
  fallback: string,
): Promise<void> {
  setError(null);
  try {
    await run();
    await invalidateProjects(client);
  } catch (err) {
    setError(errorText(err, fallback));
  }
}
