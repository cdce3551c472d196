// Backing up, importing and restoring the library database. The file is always picked through
// the desktop shell's dialogs and the work is done by this device's back end, whatever library
// is active; a cancelled dialog answers null and nothing is sent.
import { callApiOn } from "../backend";
import { invoke } from "../ipc";

const DB_FILTER = [{ name: "SQLite database", extensions: ["db"] }];

const two = (n: number) => String(n).padStart(2, "0");

// The UTC date, so a backup made just after local midnight east of Greenwich carries the day
// before.
export function backupFileName(now: Date = new Date()): string {
  return `norvex-backup-${now.getUTCFullYear()}-${two(now.getUTCMonth() + 1)}-${two(now.getUTCDate())}.db`;
}

export async function pickBackupDestination(now: Date = new Date()): Promise<string | null> {
  const path = await invoke<string | null>("plugin:dialog|save", {
    options: { title: "Back up library to…", defaultPath: backupFileName(now), filters: DB_FILTER },
  });
  return typeof path === "string" && path !== "" ? path : null;
}

export async function pickBackupSource(title: "Import library from backup" | "Restore library from backup"): Promise<string | null> {
  const path = await invoke<string | string[] | null>("plugin:dialog|open", { options: { title, filters: DB_FILTER } });
  const one = Array.isArray(path) ? path[0] : path;
  return typeof one === "string" && one !== "" ? one : null;
}

export interface BackupAnswer {
  path: string;
  bytes: number;
}

export interface ImportCounts {
  papers: number;
  notes: number;
  projects: number;
  [key: string]: unknown;
}

export function backupDatabase(destPath: string): Promise<BackupAnswer> {
  return callApiOn<BackupAnswer>("/api/storage/backup", { method: "POST", body: JSON.stringify({ dest_path: destPath }) });
}

export function importDatabase(srcPath: string): Promise<ImportCounts> {
  return callApiOn<ImportCounts>("/api/storage/import", { method: "POST", body: JSON.stringify({ src_path: srcPath }) });
}

export function restoreDatabase(srcPath: string): Promise<unknown> {
  return callApiOn("/api/storage/restore", { method: "POST", body: JSON.stringify({ src_path: srcPath }) });
}
