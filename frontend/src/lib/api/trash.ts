// The trash of the active library: deleted papers and projects, restored or purged.
import { callApi } from "../backend";

export interface TrashedPaper {
  source_id: string;
  source_fk: number;
  title: string;
  authors: string[];
}

export interface TrashedProject {
  id: number;
  name: string;
  paper_count: number;
}

export interface TrashContents {
  papers: TrashedPaper[];
  projects: TrashedProject[];
}

const enc = encodeURIComponent;

export function getTrash(): Promise<TrashContents> {
  return callApi<TrashContents>("/api/trash");
}

// Answers the projects the paper belonged to when it was deleted; it is back in them.
export async function restoreTrashedPaper(sourceId: string): Promise<{ project_fks: number[] }> {
  const r = await callApi<{ project_fks?: unknown }>(`/api/trash/${enc(sourceId)}/restore`, { method: "POST" });
  return { project_fks: Array.isArray(r?.project_fks) ? (r.project_fks as number[]) : [] };
}

export function purgeTrashedPaper(sourceId: string): Promise<unknown> {
  return callApi(`/api/trash/${enc(sourceId)}`, { method: "DELETE" });
}

export function restoreTrashedProject(id: number): Promise<unknown> {
  return callApi(`/api/trash/projects/${id}/restore`, { method: "POST" });
}

export function purgeTrashedProject(id: number): Promise<unknown> {
  return callApi(`/api/trash/projects/${id}`, { method: "DELETE" });
}
