// The upkeep passes over the active library: arXiv new-version checks and the ORCID back-fill.
import { callApi } from "../backend";

export interface VersionCheckAnswer {
  checked: number;
  new_versions: unknown[];
}

export interface NewVersion {
  source_fk: number;
  title: string;
  version: number;
}

export interface OrcidBackfillAnswer {
  checked: number;
  updated: Array<{ author_id: number; [key: string]: unknown }>;
  errored: number;
}

export function checkVersions(): Promise<VersionCheckAnswer> {
  return callApi<VersionCheckAnswer>("/api/versions/check", { method: "POST", body: "{}" });
}

export async function listNewVersions(): Promise<NewVersion[]> {
  return (await callApi<{ new_versions: NewVersion[] }>("/api/versions/new")).new_versions;
}

export function ackNewVersion(sourceFk: number): Promise<unknown> {
  return callApi("/api/versions/ack", { method: "POST", body: JSON.stringify({ source_fk: sourceFk }) });
}

export function backfillOrcids(): Promise<OrcidBackfillAnswer> {
  return callApi<OrcidBackfillAnswer>("/api/orcid/backfill", { method: "POST", body: "{}" });
}
