// The message bridge between this page and the editor in its frame. Messages are JSON texts
// posted to exactly the editor's origin; a message is taken only from the frame's own window
// and origin, so another frame or window cannot speak for the editor.
import { effectivePalette, OVERRIDABLE_KEYS, type Alphas, type Mode, type Overrides } from "../../stores/theme";

export const SUPPORTED_BRIDGE_PROTOCOLS = [1];

export function editorOriginFor(userAgent: string): string {
  return userAgent.includes("Windows") ? "http://quindral.localhost" : "quindral://localhost";
}

export const editorOrigin = editorOriginFor(typeof navigator !== "undefined" ? navigator.userAgent : "");

export function editorFrameUrl(origin = editorOrigin, pageOrigin = typeof window !== "undefined" ? window.location.origin : ""): string {
  return `${origin}/editor?host=${encodeURIComponent(pageOrigin)}`;
}

export type FsOp =
  | { kind: "list"; path: string }
  | { kind: "readFile"; path: string }
  | { kind: "writeFile"; path: string; data: string; binary?: boolean }
  | { kind: "mkdir"; path: string }
  | { kind: "remove"; path: string; recursive?: boolean };

export interface FsEntry {
  name: string;
  kind: "file" | "directory";
}
export type FsResult =
  | { kind: "list"; entries: FsEntry[] }
  | { kind: "readFile"; data: string; binary: boolean }
  | { kind: "ok" };

export interface EditorFileSystem {
  list(path: string): Promise<FsResult>;
  readFile(path: string): Promise<FsResult>;
  writeFile(path: string, data: string, binary: boolean): Promise<FsResult>;
  mkdir(path: string): Promise<FsResult>;
  remove(path: string, recursive: boolean): Promise<FsResult>;
}

export const EmptyFileSystem: EditorFileSystem = {
  list: async () => ({ kind: "list", entries: [] }),
  readFile: async () => ({ kind: "readFile", data: "", binary: false }),
  writeFile: async () => ({ kind: "ok" }),
  mkdir: async () => ({ kind: "ok" }),
  remove: async () => ({ kind: "ok" }),
};

export interface EditorThemeState {
  preset: string;
  mode: Mode;
  overrides: Overrides;
  overrideAlphas: Alphas;
}

export interface EditorDoc {
  projectId: number;
  mainFile: string;
  files: Record<string, string>;
  projectName: string;
}

export interface EditorBridgeHandlers {
  getThemeState?: () => EditorThemeState | undefined;
  getInitialDoc?: () => EditorDoc | undefined;
  onReady?: (protocol: number | undefined) => void;
  onCompiled?: (status: unknown, log: unknown, pdf: unknown) => void;
  onDirty?: (dirty: boolean) => void;
  onPickFolder?: () => Promise<string | null>;
  fs?: EditorFileSystem;
}

// The text of an error: its message, a `message` member, or the value as text.
export function errorText(err: unknown): string {
  if (err instanceof Error) return err.message;
  if (err !== null && typeof err === "object" && "message" in err) return String((err as { message: unknown }).message);
  return String(err);
}
export const pluginErrorText = errorText;

// Sizes read as the settings page writes them.
export { megabytes as formatDownloadSize } from "../settings/about";

export function postEditorTheme(win: Window | null | undefined, origin: string, theme: EditorThemeState): void {
  if (!win) return;
  const eff = effectivePalette(theme.preset, theme.mode, theme.overrides, theme.overrideAlphas);
  const colors: Record<string, string> = {};
  for (const key of OVERRIDABLE_KEYS) colors[key] = eff[key];
  win.postMessage(JSON.stringify({ type: "quindral:theme", mode: theme.mode, colors }), origin);
}

export class EditorBridge {
  private destroyed = false;
  private readonly listener: (e: MessageEvent) => void;

  constructor(
    private readonly guest: Window | null,
    private readonly targetOrigin: string,
    private readonly handlers: EditorBridgeHandlers = {},
  ) {
    this.listener = (e) => this.receive(e);
    window.addEventListener("message", this.listener);
  }

  destroy(): void {
    if (this.destroyed) return;
    this.destroyed = true;
    window.removeEventListener("message", this.listener);
  }

  sendDocOpen(doc: EditorDoc): void {
    this.send({ type: "quindral:doc:open", ...doc });
  }

  sendCompile(): void {
    this.send({ type: "quindral:compile" });
  }

  pushTheme(): void {
    const theme = this.handlers.getThemeState?.();
    if (theme && !this.destroyed) postEditorTheme(this.guest, this.targetOrigin, theme);
  }

  private send(message: Record<string, unknown>, evenAfterDestroy = false): void {
    if (!this.guest || (this.destroyed && !evenAfterDestroy)) return;
    this.guest.postMessage(JSON.stringify(message), this.targetOrigin);
  }

  private receive(e: MessageEvent): void {
    if (this.destroyed || e.origin !== this.targetOrigin || !this.guest || e.source !== this.guest) return;
    if (typeof e.data !== "string") return;
    let msg: unknown;
    try {
      msg = JSON.parse(e.data);
    } catch {
      return;
    }
    if (msg === null || typeof msg !== "object" || Array.isArray(msg)) return;
    const m = msg as Record<string, unknown>;
    if (typeof m.type !== "string" || !m.type.startsWith("quindral:")) return;
    switch (m.type) {
      case "quindral:ready": {
        this.pushTheme();
        const doc = this.handlers.getInitialDoc?.();
        if (doc) this.sendDocOpen(doc);
        this.handlers.onReady?.(typeof m.protocol === "number" ? m.protocol : undefined);
        break;
      }
      case "quindral:compiled":
        this.handlers.onCompiled?.(m.status, m.log, m.pdf);
        break;
      case "quindral:dirty":
        this.handlers.onDirty?.(m.dirty === true);
        break;
      case "quindral:fs":
        if (typeof m.id === "string") void this.fileRequest(m.id, m.op);
        break;
      case "quindral:pick:folder":
        if (typeof m.id === "string") void this.folderRequest(m.id);
        break;
      default:
        break;
    }
  }

  private async fileRequest(id: string, raw: unknown): Promise<void> {
    const fs = this.handlers.fs ?? EmptyFileSystem;
    const op = (raw ?? {}) as Record<string, unknown>;
    const path = typeof op.path === "string" ? op.path : "";
    try {
      let value: FsResult;
      switch (op.kind) {
        case "list":
          value = await fs.list(path);
          break;
        case "readFile":
          value = await fs.readFile(path);
          break;
        case "writeFile":
          value = await fs.writeFile(path, typeof op.data === "string" ? op.data : "", op.binary === true);
          break;
        case "mkdir":
          value = await fs.mkdir(path);
          break;
        case "remove":
          value = await fs.remove(path, op.recursive === true);
          break;
        default:
          throw new Error(`unknown fs op kind: ${String(op.kind)}`);
      }
      this.send({ type: "quindral:fs:result", id, ok: true, value });
    } catch (err) {
      this.send({ type: "quindral:fs:result", id, ok: false, error: errorText(err) });
    }
  }

  private async folderRequest(id: string): Promise<void> {
    const pick = this.handlers.onPickFolder;
    if (!pick) {
      this.send({ type: "quindral:pick:folder:result", id, ok: false, error: "the host does not support folder picking" });
      return;
    }
    this.send({ type: "quindral:pick:folder:ack", id });
    try {
      const name = await pick();
      this.send({ type: "quindral:pick:folder:result", id, ok: true, name }, true);
    } catch (err) {
      this.send({ type: "quindral:pick:folder:result", id, ok: false, error: errorText(err) }, true);
    }
  }
}
