// Project exports and file imports. Inside the desktop shell files travel as Base64 in JSON
// bodies and exports are written by the back end to a path the user picked; in a plain browser
// files go as form uploads and exports come back as downloads.
import { callApi, env } from "../backend";
import { bytesToBase64 } from "../base64";
import { invoke } from "../ipc";

export type ExportFormat = "nvproj" | "bibtex" | "zotero" | "obsidian";

const EXTENSION: Record<ExportFormat, string> = { nvproj: ".nvproj", bibtex: ".bib", zotero: ".json", obsidian: ".md" };
const FILTER: Partial<Record<ExportFormat, { name: string; extensions: string[] }>> = {
  nvproj: { name: "norVex Project", extensions: ["nvproj"] },
  bibtex: { name: "BibTeX", extensions: ["bib"] },
  zotero: { name: "CSL JSON", extensions: ["json"] },
};

export function exportFileName(name: string | null | undefined, id: number | null | undefined, format: ExportFormat): string {
  const cleaned = (name ?? "")
    .replace(/[:/\\*?"<>|]/g, "")
    .replace(/\s+/g, "_")
    .toLowerCase();
  const stem = cleaned !== "" ? cleaned : `project-${id ?? "unknown"}`;
  return stem + EXTENSION[format];
}

function cancelled(): Error {
  const e = new Error("Cancelled");
  e.name = "AbortError";
  return e;
}

export function isCancel(err: unknown): boolean {
  return err instanceof Error && err.name === "AbortError";
}

async function pickDestination(format: ExportFormat, fileName: string): Promise<string> {
  if (format === "obsidian") {
    const picked = await invoke<string | string[] | null>("plugin:dialog|open", {
      options: { directory: true, title: "Select Obsidian vault folder" },
    });
    const folder = Array.isArray(picked) ? picked[0] : picked;
    if (!folder) throw cancelled();
    // The shell joins the path: the folder comes from its dialog and the name from the project,
    // never from typed text.
    return await invoke<string>("plugin:path|join", { paths: [folder, fileName] });
  }
  const path = await invoke<string | null>("plugin:dialog|save", {
    options: { defaultPath: fileName, filters: [FILTER[format]] },
  });
  if (!path) throw cancelled();
  return path;
}

function exportPath(id: number, format: Exclude<ExportFormat, "nvproj">): string {
  return `/api/projects/${id}/export/${format}`;
}

export function dispositionName(header: string | null): string | null {
  if (!header) return null;
  const m = /filename\s*=\s*(?:"([^"]*)"|([^;]*))/i.exec(header);
  const name = (m?.[1] ?? m?.[2] ?? "").trim();
  return name !== "" ? name : null;
}

async function download(path: string, init: RequestInit, fallbackName: string, useDisposition: boolean): Promise<void> {
  const res = await fetch(path, init);
  if (!res.ok) {
    let detail: string | undefined;
    try {
      const d = (await res.json()) as { detail?: unknown };
      if (typeof d.detail === "string" && d.detail !== "") detail = d.detail;
    } catch {
      // not JSON
    }
    throw new Error(detail ?? `Request failed (${res.status})`);
  }
  const blob = await res.blob();
  const href = URL.createObjectURL(blob);
  const a = document.createElement("a");
  a.href = href;
  a.download = (useDisposition ? dispositionName(res.headers.get("Content-Disposition")) : null) ?? fallbackName;
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(href), 100);
}

export interface ExportTarget {
  id: number;
  name?: string | null;
}

export async function exportProject(project: ExportTarget, format: ExportFormat, includePdfs = false): Promise<void> {
  const fileName = exportFileName(project.name, project.id, format);
  if (env.isDesktopShell) {
    const dest = await pickDestination(format, fileName);
    if (format === "nvproj") {
      await callApi(`/api/projects/${project.id}/export`, {
        method: "POST",
        body: JSON.stringify({ include_pdfs: includePdfs, dest_path: dest }),
      });
    } else {
      await callApi(`${exportPath(project.id, format)}?dest_path=${encodeURIComponent(dest)}`);
    }
    return;
  }
  if (format === "nvproj") {
    await download(
      `/api/projects/${project.id}/export`,
      { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ include_pdfs: includePdfs }) },
      fileName,
      true,
    );
  } else {
    await download(exportPath(project.id, format), {}, fileName, false);
  }
}

export type RecognizedKind = "arxiv_id" | "doi" | "direct_pdf_url" | "unrecognized";

export function recognize(input: string): Promise<{ kind: RecognizedKind | string; value?: string }> {
  return callApi("/api/papers/import/recognize", { method: "POST", body: JSON.stringify({ input }) });
}

export function importPdfUrl(url: string, projectId?: number): Promise<{ title?: string | null }> {
  const body: Record<string, unknown> = { url };
  if (projectId !== undefined) body.project_id = projectId;
  return callApi("/api/papers/import/pdf-url", { method: "POST", body: JSON.stringify(body) });
}

async function fileBase64(file: Blob): Promise<string> {
  return bytesToBase64(new Uint8Array(await file.arrayBuffer()));
}

function formWith(file: File): FormData {
  const form = new FormData();
  form.append("file", file, file.name);
  return form;
}

export async function importPdf(file: File, projectId?: number): Promise<{ title?: string | null }> {
  const path = `/api/papers/import/pdf${projectId !== undefined ? `?project_id=${projectId}` : ""}`;
  if (env.isDesktopShell) {
    return callApi(path, { method: "POST", body: JSON.stringify({ file_b64: await fileBase64(file), filename: file.name }) });
  }
  return callApi(path, { method: "POST", body: formWith(file) });
}

// Stores a PDF for a paper already in the library; the preview saves its loaded bytes as a
// file named after the paper, a linked file keeps its own name.
export async function uploadPaperPdf(sourceId: string, file: File): Promise<unknown> {
  const path = `/api/papers/${encodeURIComponent(sourceId)}/pdf`;
  if (env.isDesktopShell) return callApi(path, { method: "PUT", body: JSON.stringify({ file_b64: await fileBase64(file) }) });
  return callApi(path, { method: "PUT", body: formWith(file) });
}

export async function importBibtex(file: File, projectId?: number): Promise<{ saved_count: number; source_ids?: string[] }> {
  if (env.isDesktopShell) {
    const body: Record<string, unknown> = { file_b64: await fileBase64(file) };
    if (projectId !== undefined) body.project_id = projectId;
    return callApi("/api/papers/import/bibtex", { method: "POST", body: JSON.stringify(body) });
  }
  const query = projectId !== undefined ? `?project_id=${projectId}` : "";
  return callApi(`/api/papers/import/bibtex${query}`, { method: "POST", body: formWith(file) });
}

export interface ArchivePreview {
  project_name: string;
  description?: string | null;
  paper_count: number;
  note_count: number;
  has_pdfs: boolean;
  format_version?: number;
}

export async function previewProjectArchive(file: File): Promise<ArchivePreview> {
  if (env.isDesktopShell) {
    return callApi("/api/projects/import/preview", { method: "POST", body: JSON.stringify({ file_b64: await fileBase64(file) }) });
  }
  return callApi("/api/projects/import/preview", { method: "POST", body: formWith(file) });
}

export type OnConflict = "merge" | "overwrite";

export async function commitProjectArchive(file: File, onConflict: OnConflict = "merge"): Promise<{ project_id: number }> {
  if (env.isDesktopShell) {
    return callApi("/api/projects/import/commit", {
      method: "POST",
      body: JSON.stringify({ file_b64: await fileBase64(file), on_conflict: onConflict }),
    });
  }
  return callApi(`/api/projects/import/commit?on_conflict=${onConflict}`, { method: "POST", body: formWith(file) });
}
