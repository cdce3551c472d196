// Note operations (on the active backend). The NoteBody module re-exports them beside the
// renderers that draw what they load.
import { callApi } from "../backend";
import type { Note } from "./types";

export interface NoteScope {
  allProjects?: boolean;
  projectId?: number | null;
}

// source_id, then all_projects=true when every scope is wanted, else project_id when a
// project is given, else neither (the global scope). Annotations use the same query.
export function scopedQuery(sourceId: string, scope: NoteScope = {}): string {
  const q = new URLSearchParams({ source_id: sourceId });
  if (scope.allProjects) q.set("all_projects", "true");
  else if (scope.projectId !== undefined && scope.projectId !== null) q.set("project_id", String(scope.projectId));
  return q.toString();
}

export async function listNotes(sourceId: string, scope: NoteScope = {}): Promise<Note[]> {
  return (await callApi<{ notes: Note[] }>(`/api/notes?${scopedQuery(sourceId, scope)}`)).notes;
}

export async function getNote(id: number): Promise<Note> {
  return (await callApi<{ note: Note }>(`/api/notes/${id}`)).note;
}

export interface NoteCreate {
  source_id: string;
  project_id: number | null;
  title: string;
  content: string;
}

export function createNote(note: NoteCreate): Promise<unknown> {
  return callApi("/api/notes", { method: "POST", body: JSON.stringify(note) });
}

export function updateNote(id: number, fields: { title?: string; content?: string }): Promise<unknown> {
  return callApi(`/api/notes/${id}`, { method: "PATCH", body: JSON.stringify(fields) });
}

export function deleteNote(id: number): Promise<unknown> {
  return callApi(`/api/notes/${id}`, { method: "DELETE" });
}
