// What the About group shows of a release check: a result only while it is younger than an
// hour, whoever stored it.
import type { ReleaseCheck } from "../../lib/updates";

export const FRESH_MS = 3_600_000;

export type ResultView =
  | { kind: "update"; latest: string }
  | { kind: "none" }
  | { kind: "browser"; latest: string }
  | { kind: "current" };

export function resultView(r: ReleaseCheck): ResultView {
  if (r.hasUpdate && r.latest) return { kind: "update", latest: r.latest };
  if (r.latest === null) return { kind: "none" };
  if (r.current === null) return { kind: "browser", latest: r.latest };
  return { kind: "current" };
}

export function resultText(v: ResultView): string {
  switch (v.kind) {
    case "update":
      return `Version ${v.latest} is available.`;
    case "none":
      return "No published releases yet.";
    case "browser":
      return `Latest release: ${v.latest}.`;
    case "current":
      return "You're on the latest version.";
  }
}

export function freshResult(data: ReleaseCheck | undefined, updatedAt: number, now: number): ReleaseCheck | null {
  if (!data || updatedAt <= 0) return null;
  return now - updatedAt < FRESH_MS ? data : null;
}

export function versionLine(asked: boolean, version: string | null): string {
  if (!asked) return "Checking version…";
  return version ? `Version ${version}` : "Development build";
}

export function installErrorText(message: string, packageKind: string | null): string {
  return packageKind ? `${message} (requires accepting the authentication prompt)` : message;
}

export interface EditorCheck {
  updateAvailable: boolean;
  latestVersion: string | null;
  downloadBytes?: number | null;
  noCompatibleRelease: boolean;
}

// Editor sizes are decimal megabytes, never below 1.
export function megabytes(bytes: number | null | undefined): string {
  if (typeof bytes !== "number" || !Number.isFinite(bytes)) return "?";
  return `${Math.max(1, Math.round(bytes / 1_000_000))} MB`;
}

export function editorCheckText(c: EditorCheck): { ok: boolean; text: string } {
  if (c.noCompatibleRelease) return { ok: false, text: "No editor release matches this version of norVex; check the recent releases for more information." };
  if (c.updateAvailable && c.latestVersion) {
    const size = typeof c.downloadBytes === "number" ? ` (${megabytes(c.downloadBytes)} download)` : "";
    return { ok: true, text: `Version ${c.latestVersion} is available${size}.` };
  }
  return { ok: true, text: "The editor is up to date." };
}
