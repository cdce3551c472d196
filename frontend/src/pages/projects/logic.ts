// Rules of the projects pages that need no page: the tag guard of the edit dialog, the outcome
// of removing papers, and the project's role from the received shares.
import { READING_LIST_TAG } from "../../components/StatusButton";

const isReadingTag = (t: string) => t.toLowerCase() === READING_LIST_TAG;

// A reading list is made as one (the reading-lists page); the edit dialog may take the tag
// off but never put it on an ordinary project.
export function addsReadingListTag(before: readonly string[], after: readonly string[]): boolean {
  return after.some(isReadingTag) && !before.some(isReadingTag);
}

export const plural = (n: number) => (n === 1 ? "" : "s");

export interface RemovalOutcome {
  selection: Set<string>;
  error: string | null;
}

// Every requested paper leaves the selection except those whose removal failed, which stay
// selected so the user can retry them.
export function removalOutcome(selected: ReadonlySet<string>, requested: readonly string[], results: readonly PromiseSettledResult<unknown>[]): RemovalOutcome {
  const failed = requested.filter((_, i) => results[i].status === "rejected");
  const selection = new Set([...selected].filter((id) => !requested.includes(id)));
  for (const id of failed) selection.add(id);
  return { selection, error: failed.length > 0 ? `Failed to remove ${failed.length} paper${plural(failed.length)}` : null };
}
