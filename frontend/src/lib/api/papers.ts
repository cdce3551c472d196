// The papers family of back-end operations (all on the active backend), and the two
// addresses through which the page loads PDFs.
import { callApi, env } from "../backend";
import type { Paper } from "./types";

export type LibrarySort = "added_desc" | "added_asc" | "title_asc" | "title_desc" | "published_desc" | "published_asc";

export interface ListPapersOptions {
  limit?: number;
  offset?: number;
  sort?: LibrarySort;
  project?: number;
}

export function listPapersPath({ limit = 200, offset = 0, sort, project }: ListPapersOptions = {}): string {
  let path = `/api/papers?limit=${limit}&offset=${offset}`;
  if (sort) {
    const cut = sort.lastIndexOf("_");
    path += `&sort=${sort.slice(0, cut)}&dir=${sort.slice(cut + 1)}`;
  }
  if (project !== undefined) path += `&project=${project}`;
  return path;
}

export async function listPapers(options: ListPapersOptions = {}): Promise<Paper[]> {
  return (await callApi<{ papers: Paper[] }>(listPapersPath(options))).papers;
}

export function listProjectPapers(projectId: number): Promise<Paper[]> {
  return listPapers({ limit: 5000, offset: 0, project: projectId });
}

// Which of the given ids the library holds; no ids, no request.
export async function savedSourceIds(sourceIds: string[]): Promise<string[]> {
  if (sourceIds.length === 0) return [];
  const answer = await callApi<{ saved_source_ids: string[] }>("/api/papers/saved", {
    method: "POST",
    body: JSON.stringify({ source_ids: sourceIds }),
  });
  return answer.saved_source_ids;
}

export function getPaper(sfk: number, version?: number): Promise<Paper> {
  return callApi<Paper>(`/api/papers/sfk/${sfk}${version !== undefined && version > 0 ? `?version=${version}` : ""}`);
}

export interface PaperVersions {
  source_id: string;
  latest_version: number;
  versions: Array<{ version: number; published: string | null; updated: string | null; has_pdf: boolean }>;
}

export function getPaperVersions(sfk: number): Promise<PaperVersions> {
  return callApi<PaperVersions>(`/api/papers/sfk/${sfk}/versions`);
}

export interface DoiCandidate {
  source_fk: number;
  source_id: string;
  title: string;
  source: string | null;
  published: string | null;
  doi: string | null;
}

export async function getDoiCandidates(sfk: number): Promise<DoiCandidate[]> {
  return (await callApi<{ candidates: DoiCandidate[] }>(`/api/papers/sfk/${sfk}/doi-candidates`)).candidates;
}

export interface MergeReport {
  winner_source_fk: number;
  winner_source_id: string;
  [count: string]: unknown;
}

// `sfk` is the paper that stays.
export function mergePapers(sfk: number, loserSourceFk: number): Promise<MergeReport> {
  return callApi<MergeReport>(`/api/papers/sfk/${sfk}/merge`, {
    method: "POST",
    body: JSON.stringify({ loser_source_fk: loserSourceFk }),
  });
}

export function deletePaper(sourceId: string): Promise<{ deleted: unknown }> {
  return callApi(`/api/papers/${encodeURIComponent(sourceId)}`, { method: "DELETE" });
}

export function removePaperFromAllProjects(sfk: number): Promise<{ ok: boolean; removed_from_projects: number }> {
  return callApi(`/api/papers/sfk/${sfk}/projects`, { method: "DELETE" });
}

export interface RepairFields {
  title?: string | null;
  authors?: string[];
  published?: string | null;
  tags?: string[] | null;
  url?: string | null;
  summary?: string | null;
  doi?: string | null;
  category?: string | null;
}

export function repairPaper(sfk: number, fields: RepairFields): Promise<unknown> {
  return callApi(`/api/papers/sfk/${sfk}`, { method: "PUT", body: JSON.stringify(fields) });
}

export async function searchPapers(q: string, limit = 50): Promise<Paper[]> {
  return (await callApi<{ papers: Paper[] }>(`/api/papers/search?q=${encodeURIComponent(q)}&limit=${limit}`)).papers;
}

export interface FullTextAnswer {
  source_id: string;
  version: number;
  indexed: boolean;
  chars: number;
  reason?: string | null;
}

export function fetchFullText(sourceId: string, force = false): Promise<FullTextAnswer> {
  return callApi<FullTextAnswer>(`/api/papers/${encodeURIComponent(sourceId)}/full-text${force ? "?force=true" : ""}`, {
    method: "POST",
  });
}

export async function fullTextPending(): Promise<number> {
  return (await callApi<{ pending: number }>("/api/papers/full-text-pending")).pending;
}

// The shell serves its scheme as norvex:// everywhere but on Windows, whose web view reaches
// custom schemes only through an http origin of the scheme's name.
function schemeOrigin(): string {
  return /Windows/.test(navigator.userAgent) ? "http://norvex.localhost" : "norvex://localhost";
}

// Versions of 0 or less name no particular version.
export function pdfUrl(sourceId: string, version?: number | null): string {
  const id = encodeURIComponent(sourceId);
  const v = version !== undefined && version !== null && version > 0 ? version : null;
  if (env.isDesktopShell) return `${schemeOrigin()}/pdf?id=${id}${v !== null ? `&version=${v}` : ""}`;
  return `/api/papers/${id}/pdf${v !== null ? `?version=${v}` : ""}`;
}

export function pdfProxyUrl(url: string): string {
  const u = encodeURIComponent(url);
  return env.isDesktopShell ? `${schemeOrigin()}/pdf-proxy?url=${u}` : `/api/pdf/proxy?url=${u}`;
}
