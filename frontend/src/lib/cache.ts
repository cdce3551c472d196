// What is refreshed after the front end's own changes. The back end sends no change notices,
// so every change invalidates a fixed group of query families; the graph family is only marked
// stale (a graph fetch rebuilds the whole graph), and its listeners are told instead.
import type { QueryClient } from "@tanstack/react-query";
import { errorText } from "./backend";
import { addPapersToProject, createProjectWithPapers, type CreatedWithPapers } from "./api/projects";

export const LIBRARY_KEYS = ["papers", "paper", "projects", "project", "notes", "note", "annotations", "tags", "tag", "graph", "stats", "trash", "reading-status"] as const;
export const PAPER_KEYS = ["papers", "paper", "stats", "tags", "tag", "saved-pdfs", "graph"] as const;
export const PROJECT_KEYS = ["projects", "project", "tags", "tag", "trash", "graph", "reading-status"] as const;
export const MEMBERSHIP_KEYS = ["projects", "project", "papers", "graph", "reading-status"] as const;
export const AUTHOR_KEYS = ["authors", "author", "author-merge-candidates", "graph"] as const;
export const NOTE_KEYS = ["notes", "note"] as const;
export const ANNOTATION_KEYS = ["annotations"] as const;

const graphListeners: Array<() => void> = [];

// The graph view registers while it is shown; the returned function unregisters.
export function onGraphInvalidated(listener: () => void): () => void {
  graphListeners.push(listener);
  return () => {
    const i = graphListeners.indexOf(listener);
    if (i >= 0) graphListeners.splice(i, 1);
  };
}

export async function invalidateGroup(client: QueryClient, families: readonly string[]): Promise<void> {
  if (families.includes("graph")) for (const l of [...graphListeners]) l();
  await Promise.allSettled(
    families.map((family) =>
      client.invalidateQueries({ queryKey: [family], refetchType: family === "graph" ? "none" : "active" }),
    ),
  );
}

export const invalidateLibrary = (c: QueryClient) => invalidateGroup(c, LIBRARY_KEYS);
export const invalidatePapers = (c: QueryClient) => invalidateGroup(c, PAPER_KEYS);
export const invalidateProjects = (c: QueryClient) => invalidateGroup(c, PROJECT_KEYS);
export const invalidateMembership = (c: QueryClient) => invalidateGroup(c, MEMBERSHIP_KEYS);
export const invalidateAuthors = (c: QueryClient) => invalidateGroup(c, AUTHOR_KEYS);
export const invalidateNotes = (c: QueryClient) => invalidateGroup(c, NOTE_KEYS);
export const invalidateAnnotations = (c: QueryClient) => invalidateGroup(c, ANNOTATION_KEYS);

const plural = (n: number) => (n === 1 ? "" : "s");

export function notAddedMessage(failed: number, total: number): string {
  return `${failed} of ${total} paper${plural(total)} could not be added`;
}

// What a page hands the shared add-to-project mutations.
export interface AddToProjectCallbacks {
  setError: (text: string | null) => void;
  selectFailed: (ids: string[]) => void;
  clearName?: () => void;
  done: () => void;
}

export interface AddToProjectVars {
  projectId: number;
  sourceIds: string[];
}

export function addToProjectMutation(client: QueryClient, cb: AddToProjectCallbacks) {
  return {
    mutationFn: ({ projectId, sourceIds }: AddToProjectVars) => addPapersToProject(projectId, sourceIds),
    onMutate: () => cb.setError(null),
    onSuccess: (failed: string[], vars: AddToProjectVars) => {
      if (failed.length > 0) {
        cb.selectFailed(failed);
        cb.setError(notAddedMessage(failed.length, new Set(vars.sourceIds).size));
      } else {
        cb.setError(null);
        cb.done();
      }
    },
    onError: (err: unknown) => cb.setError(errorText(err, "Failed to add papers to project")),
    onSettled: () => invalidateMembership(client),
  };
}

export interface CreateWithPapersVars {
  name: string;
  sourceIds: string[];
}

export function createProjectWithPapersMutation(client: QueryClient, cb: AddToProjectCallbacks) {
  return {
    mutationFn: ({ name, sourceIds }: CreateWithPapersVars) => createProjectWithPapers(name, sourceIds),
    onMutate: () => cb.setError(null),
    onSuccess: ({ failed }: CreatedWithPapers) => {
      cb.clearName?.();
      if (failed.length > 0) {
        cb.selectFailed(failed);
        cb.setError(`Project created, but ${failed.length} paper${plural(failed.length)} could not be added`);
      } else {
        cb.setError(null);
        cb.done();
      }
    },
    onError: (err: unknown) => cb.setError(errorText(err, "Failed to create project")),
    onSettled: () => invalidateMembership(client),
  };
}
