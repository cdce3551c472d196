// The reading queue over the papers of every reading list, in list order: each paper once,
// where it first appears, without the papers already read, the ones being read first.
import { readingQueue, type StatusMap } from "../../components/StatusButton";
import type { Paper } from "../../lib/api/types";

export function queueOf<P extends Pick<Paper, "source_id">>(listsPapers: ReadonlyArray<readonly P[]>, statuses: StatusMap | undefined): P[] {
  const seen = new Set<string>();
  const once: P[] = [];
  for (const list of listsPapers) {
    for (const p of list) {
      if (seen.has(p.source_id)) continue;
      seen.add(p.source_id);
      once.push(p);
    }
  }
  return readingQueue(once, seen, statuses);
}
