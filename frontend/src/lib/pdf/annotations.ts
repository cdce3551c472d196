// Highlights as the library stores them: the viewer and the paper page's list share one cache
// entry per paper.
import { callApi } from "../backend";
import { scopedQuery } from "../api/notes";

export interface Annotation {
  id: number;
  comment: string;
  anchor: string;
}

export function annotationsKey(sourceId: string) {
  return ["annotations", sourceId, { allProjects: true }] as const;
}

export async function listAnnotations(sourceId: string): Promise<Annotation[]> {
  return (await callApi<{ annotations: Annotation[] }>(`/api/annotations?${scopedQuery(sourceId, { allProjects: true })}`)).annotations;
}

export async function createAnnotation(sourceId: string, anchor: string, projectId: number | null): Promise<number> {
  const r = await callApi<{ id: number }>("/api/annotations", {
    method: "POST",
    body: JSON.stringify({ source_id: sourceId, anchor, project_id: projectId }),
  });
  return r.id;
}

// `anchor` null keeps the stored one.
export function updateAnnotation(id: number, comment: string, anchor: string | null): Promise<unknown> {
  return callApi(`/api/annotations/${id}`, { method: "PATCH", body: JSON.stringify({ comment, anchor }) });
}

export function deleteAnnotation(id: number): Promise<unknown> {
  return callApi(`/api/annotations/${id}`, { method: "DELETE" });
}
