// The PDF store of this device: always the local library, whatever backend is active.
import { callApiOn } from "../backend";
import { invoke } from "../ipc";

export interface StoredPdf {
  source_id: string;
  source_fk: number;
  title: string;
  version: number;
  size_bytes: number;
}

export async function listStoredPdfs(): Promise<StoredPdf[]> {
  return (await callApiOn<{ pdfs: StoredPdf[] }>("/api/pdfs")).pdfs;
}

export function deleteStoredPdf(sourceId: string): Promise<{ deleted: unknown }> {
  return callApiOn(`/api/pdfs/${encodeURIComponent(sourceId)}`, { method: "DELETE" });
}

// Opens a file of this device in the system's PDF viewer (desktop shell only).
export function openPdfInSystem(path: string): Promise<void> {
  return invoke<void>("open_pdf_in_system", { path });
}
