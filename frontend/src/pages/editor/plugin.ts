// The editor plug-in's commands and the install gate the editor page shows before the editor.
import { invoke, shellBridge } from "../../lib/ipc";
import { editorCheckText as aboutCheckText } from "../settings/about";

export interface PluginStatus {
  installed: boolean;
  pluginVersion: string | null;
  bridgeProtocol: number | null;
  onDiskBytes: number | null;
}
export interface UpdateCheck {
  compatible: boolean;
  noCompatibleRelease: boolean;
  latestVersion: string | null;
  updateAvailable: boolean;
  downloadBytes: number | null;
}
export interface InstallProgress {
  artifact: "editorBuild" | "texliveCache";
  phase: "download" | "verify" | "promote";
  received: number;
  total: number;
}

export const UPDATE_CHECK_KEY = "editor-plugin-update-check";
export const INSTALL_PROGRESS_EVENT = "quindral://install-progress";

export const pluginStatus = () => invoke<PluginStatus>("plugin:quindral|status");
export const checkPluginUpdates = () => invoke<UpdateCheck>("plugin:quindral|check_updates");
export const installPlugin = () => invoke<PluginStatus>("plugin:quindral|install");
export const uninstallPlugin = () => invoke<PluginStatus>("plugin:quindral|uninstall");
export const pickFolder = () => invoke<string | null>("plugin:quindral|pick_folder");

export function onInstallProgress(handler: (p: InstallProgress) => void): () => void {
  const bridge = shellBridge();
  if (!bridge) throw new Error("not running inside the desktop app");
  const id = bridge.listen(INSTALL_PROGRESS_EVENT, (payload) => handler(payload as InstallProgress));
  return () => bridge.unlisten(id);
}

export type Gate =
  | { state: "checking" }
  | { state: "browser" }
  | { state: "missing"; check: UpdateCheck | null; error: string | null; installing: boolean; progress: InstallProgress | null }
  | { state: "ready" };

export const missingGate = (error: string | null = null): Gate => ({
  state: "missing",
  check: null,
  error,
  installing: false,
  progress: null,
});

// The line shown while an install runs.
export function progressLine(p: InstallProgress | null): string {
  if (p?.phase === "promote") return "Finishing up…";
  const artifact = p?.artifact === "texliveCache" ? "TeX Live" : "editor";
  if (p?.phase === "verify") return `Verifying the ${artifact} download…`;
  const pct = progressPercent(p);
  return `Downloading the ${artifact}…${pct === null ? "" : ` ${pct}%`}`;
}

export function progressPercent(p: InstallProgress | null): number | null {
  if (!p || !(p.total > 0)) return null;
  return Math.min(100, Math.round((p.received / p.total) * 100));
}

// The last non-empty part of a path split at "/" or "\", or the whole path.
export function folderName(path: string): string {
  const parts = path.split(/[/\\]/).filter((p) => p !== "");
  return parts.length ? parts[parts.length - 1] : path;
}

// What a stored update check says (the text the About group shows), and in which colour.
export function editorCheckText(check: UpdateCheck): { text: string; tone: "danger" | "success" } {
  const t = aboutCheckText(check);
  return { text: t.text, tone: t.ok ? "success" : "danger" };
}

// The settings row's progress line.
export function settingsProgressText(p: Pick<InstallProgress, "phase" | "received" | "total">): string {
  if (p.phase === "promote") return "Finishing up…";
  if (p.phase === "verify") return "Verifying download…";
  if (!(p.total > 0)) return "Downloading…";
  return `Downloading ${Math.min(100, Math.round((p.received / p.total) * 100))}%`;
}
