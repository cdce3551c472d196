// The projects family of back-end operations. The "local" variants always reach this device's
// library, whatever backend is active (the shared-projects page publishes local projects).
import { callApi, callApiOn } from "../backend";
import type { Project, ProjectStatus } from "./types";

export const BULK_SLICE = 5000;

export async function listProjects(status: "active" | "archived" = "active"): Promise<Project[]> {
  return (await callApi<{ projects: Project[] }>(`/api/projects?status=${status}`)).projects;
}

export async function listLocalProjects(status: "active" | "archived" = "active"): Promise<Project[]> {
  return (await callApiOn<{ projects: Project[] }>(`/api/projects?status=${status}`)).projects;
}

export function getProject(id: number): Promise<Project> {
  return callApi<Project>(`/api/projects/${id}`);
}

export interface ProjectCreate {
  name: string;
  description?: string;
  color_hex?: string | null;
  project_tags?: string[];
}

function createBody(p: ProjectCreate): string {
  const body: Record<string, unknown> = { name: p.name };
  if (p.description !== undefined) body.description = p.description;
  if (p.color_hex !== undefined) body.color_hex = p.color_hex;
  if (p.project_tags !== undefined) body.project_tags = p.project_tags;
  return JSON.stringify(body);
}

export async function createProject(p: ProjectCreate): Promise<Project> {
  return (await callApi<{ project: Project }>("/api/projects", { method: "POST", body: createBody(p) })).project;
}

export async function createLocalProject(p: ProjectCreate): Promise<Project> {
  return (await callApiOn<{ project: Project }>("/api/projects", { method: "POST", body: createBody(p) })).project;
}

export interface ProjectUpdate {
  name?: string;
  description?: string;
  color_hex?: string | null;
  project_tags?: string[];
  status?: ProjectStatus;
}

export function updateProject(id: number, fields: ProjectUpdate): Promise<unknown> {
  return callApi(`/api/projects/${id}`, { method: "PATCH", body: JSON.stringify(fields) });
}

export function deleteProject(id: number): Promise<unknown> {
  return callApi(`/api/projects/${id}`, { method: "DELETE" });
}

export function removePaperFromProject(id: number, sourceId: string): Promise<unknown> {
  return callApi(`/api/projects/${id}/papers/${encodeURIComponent(sourceId)}`, { method: "DELETE" });
}

export function uniqueInOrder(ids: string[]): string[] {
  return [...new Set(ids)];
}

interface SlicedAdd {
  failed: string[];
  // Set when a slice was refused: its error and the ids of that slice and of every later one.
  refused?: { error: unknown; unsent: string[] };
}

async function addInSlices(id: number, sourceIds: string[]): Promise<SlicedAdd> {
  const ids = uniqueInOrder(sourceIds);
  const failed: string[] = [];
  for (let start = 0; start < ids.length; start += BULK_SLICE) {
    try {
      const answer = await callApi<{ failed?: string[] }>(`/api/projects/${id}/papers/bulk`, {
        method: "POST",
        body: JSON.stringify({ source_ids: ids.slice(start, start + BULK_SLICE) }),
      });
      failed.push(...(answer.failed ?? []));
    } catch (error) {
      return { failed, refused: { error, unsent: ids.slice(start) } };
    }
  }
  return { failed };
}

// Adds the papers in slices of 5,000, each sent after the previous one has answered; resolves
// with the ids the back end did not add. A refused slice rejects the whole operation and the
// later slices are not sent.
export async function addPapersToProject(id: number, sourceIds: string[]): Promise<string[]> {
  const r = await addInSlices(id, sourceIds);
  if (r.refused) throw r.refused.error;
  return r.failed;
}

export interface CreatedWithPapers {
  project: Project;
  failed: string[];
}

// Creates the project by name, then adds the papers. Once the project exists the operation
// resolves: when a slice is refused, the failures are those the earlier slices reported plus
// the ids of the refused and unsent slices, so papers that did go in are not reported missing.
export async function createProjectWithPapers(name: string, sourceIds: string[]): Promise<CreatedWithPapers> {
  const project = await createProject({ name });
  const r = await addInSlices(project.id, sourceIds);
  return { project, failed: r.refused ? [...r.failed, ...r.refused.unsent] : r.failed };
}
