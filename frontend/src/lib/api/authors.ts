// Tags and authors of the library (all on the active backend).
import { callApi } from "../backend";
import type { Paper, Project } from "./types";

export interface TagRow {
  label: string;
  paper_count: number;
}

export interface TagDetails {
  label: string;
  papers: Paper[];
  projects: Project[];
}

export async function listTags(): Promise<TagRow[]> {
  return (await callApi<{ tags: TagRow[] }>("/api/tags")).tags;
}

export function getTag(label: string): Promise<TagDetails> {
  return callApi<TagDetails>(`/api/tags/${encodeURIComponent(label.toLowerCase())}`);
}

export interface AuthorRow {
  author_id: number;
  full_name: string | null;
  first_name: string | null;
  last_name: string | null;
  orcid: string | null;
  paper_count?: number;
}

export interface AuthorPaper {
  paper_id: number;
  source_id: string;
  source_fk: number;
  version: number;
  title: string | null;
}

export interface AuthorDetails extends AuthorRow {
  papers: AuthorPaper[];
}

export interface MergeCandidates {
  candidates: AuthorRow[];
  name_candidates: AuthorRow[];
}

export async function listAuthors(excludeSingle = false): Promise<AuthorRow[]> {
  return (await callApi<{ authors: AuthorRow[] }>(`/api/authors${excludeSingle ? "?exclude_single=true" : ""}`)).authors;
}

export function getAuthor(id: number): Promise<AuthorDetails> {
  return callApi<AuthorDetails>(`/api/authors/${id}`);
}

export function getMergeCandidates(id: number): Promise<MergeCandidates> {
  return callApi<MergeCandidates>(`/api/authors/${id}/merge-candidates`);
}

export type AuthorFields = Partial<Pick<AuthorRow, "full_name" | "first_name" | "last_name" | "orcid">>;

export function updateAuthor(id: number, fields: AuthorFields): Promise<unknown> {
  return callApi(`/api/authors/${id}`, { method: "PATCH", body: JSON.stringify(fields) });
}

export function linkAuthorPaper(id: number, paperId: number): Promise<unknown> {
  return callApi(`/api/authors/${id}/papers/${paperId}`, { method: "POST" });
}

export function unlinkAuthorPaper(id: number, paperId: number): Promise<unknown> {
  return callApi(`/api/authors/${id}/papers/${paperId}`, { method: "DELETE" });
}

export function mergeAuthors(id: number, duplicateIds: number[]): Promise<unknown> {
  return callApi(`/api/authors/${id}/merge`, { method: "POST", body: JSON.stringify({ duplicate_ids: duplicateIds }) });
}

export function deleteAuthor(id: number): Promise<unknown> {
  return callApi(`/api/authors/${id}`, { method: "DELETE" });
}
