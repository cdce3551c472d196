// Where the editor's file requests go: the open project's folder in the editor vault (through
// the back end), or a folder of the user's disk that the desktop shell lets this page reach.
import { callApi } from "../../lib/backend";
import { base64ToBytes, bytesToBase64 } from "../../lib/base64";
import { invoke } from "../../lib/ipc";
import type { EditorFileSystem, FsOp, FsResult } from "./bridge";

export class VaultFileSystem implements EditorFileSystem {
  constructor(private readonly noteId: () => number | null) {}

  private send(op: FsOp): Promise<FsResult> {
    const id = this.noteId();
    if (id === null) return Promise.reject(new Error("No editor project is open"));
    return callApi<FsResult>(`/api/editor/vault/${id}/fs`, { method: "POST", body: JSON.stringify(op) });
  }
  list(path: string) {
    return this.send({ kind: "list", path });
  }
  readFile(path: string) {
    return this.send({ kind: "readFile", path });
  }
  writeFile(path: string, data: string, binary: boolean) {
    return this.send({ kind: "writeFile", path, data, binary });
  }
  mkdir(path: string) {
    return this.send({ kind: "mkdir", path });
  }
  remove(path: string, recursive: boolean) {
    return this.send({ kind: "remove", path, recursive });
  }
}

// The shell's file commands, as FolderFileSystem uses them.
export interface DiskAccess {
  readDir(path: string): Promise<{ name: string; isDirectory: boolean }[]>;
  readFile(path: string): Promise<Uint8Array>;
  writeFile(path: string, bytes: Uint8Array): Promise<void>;
  writeTextFile(path: string, text: string): Promise<void>;
  mkdir(path: string, recursive: boolean): Promise<void>;
  remove(path: string, recursive: boolean): Promise<void>;
  lstat(path: string): Promise<{ isSymlink: boolean; isDirectory: boolean }>;
}

export const shellDiskAccess: DiskAccess = {
  readDir: (path) => invoke("plugin:fs|read_dir", { path }),
  readFile: async (path) => base64ToBytes(await invoke<string>("plugin:fs|read_file", { path })),
  writeFile: async (path, bytes) => {
    await invoke("plugin:fs|write_file", { path, data: bytesToBase64(bytes) });
  },
  writeTextFile: async (path, text) => {
    await invoke("plugin:fs|write_text_file", { path, data: text });
  },
  mkdir: async (path, recursive) => {
    await invoke("plugin:fs|mkdir", { path, recursive });
  },
  remove: async (path, recursive) => {
    await invoke("plugin:fs|remove", { path, recursive });
  },
  lstat: (path) => invoke("plugin:fs|lstat", { path }),
};

function errText(err: unknown): string {
  if (err instanceof Error) return err.message;
  if (err !== null && typeof err === "object" && "message" in err) return String((err as { message: unknown }).message);
  return String(err);
}

export class FolderFileSystem implements EditorFileSystem {
  constructor(
    private readonly root: string,
    private readonly disk: DiskAccess = shellDiskAccess,
    private readonly windows = typeof navigator !== "undefined" && navigator.userAgent.includes("Windows"),
  ) {}

  // The target below the root; no part of it may be a link, checked part by part before use.
  async resolve(path: string): Promise<string> {
    if (path.startsWith("/") || path.includes("\\")) throw new Error(`path escapes the project root: ${path}`);
    const parts = path.split("/").filter((p) => p !== "");
    if (parts.some((p) => p === "." || p === "..")) throw new Error(`path escapes the project root: ${path}`);
    const root = this.root.replace(/\/+$/, "");
    let prefix = root;
    for (const part of parts) {
      prefix = `${prefix}/${part}`;
      let st: { isSymlink: boolean };
      try {
        st = await this.disk.lstat(prefix);
      } catch (err) {
        const text = errText(err);
        if (text.includes("(os error 2)") || (this.windows && text.includes("(os error 3)"))) break;
        throw err;
      }
      if (st.isSymlink) throw new Error(`path escapes the project root (symlink): ${path}`);
    }
    return parts.length === 0 ? this.root : `${root}/${parts.join("/")}`;
  }

  async list(path: string): Promise<FsResult> {
    const target = await this.resolve(path);
    const entries = await this.disk.readDir(target);
    return {
      kind: "list",
      entries: entries.map((e) => ({ name: e.name, kind: e.isDirectory ? ("directory" as const) : ("file" as const) })),
    };
  }

  async readFile(path: string): Promise<FsResult> {
    const bytes = await this.disk.readFile(await this.resolve(path));
    try {
      return { kind: "readFile", data: new TextDecoder("utf-8", { fatal: true }).decode(bytes), binary: false };
    } catch {
      return { kind: "readFile", data: bytesToBase64(bytes), binary: true };
    }
  }

  async writeFile(path: string, data: string, binary: boolean): Promise<FsResult> {
    const target = await this.resolve(path);
    if (binary) await this.disk.writeFile(target, base64ToBytes(data));
    else await this.disk.writeTextFile(target, data);
    return { kind: "ok" };
  }

  async mkdir(path: string): Promise<FsResult> {
    await this.disk.mkdir(await this.resolve(path), true);
    return { kind: "ok" };
  }

  async remove(path: string, recursive: boolean): Promise<FsResult> {
    const target = await this.resolve(path);
    if (target === this.root) throw new Error("cannot remove the project root directory");
    await this.disk.remove(target, recursive);
    return { kind: "ok" };
  }
}

export class EditorFileSystemRouter implements EditorFileSystem {
  constructor(
    private readonly diskRoot: () => string | null,
    private readonly vault: EditorFileSystem,
    private readonly disk: DiskAccess = shellDiskAccess,
  ) {}

  private current(): EditorFileSystem {
    const root = this.diskRoot();
    return root ? new FolderFileSystem(root, this.disk) : this.vault;
  }
  list(path: string) {
    return this.current().list(path);
  }
  readFile(path: string) {
    return this.current().readFile(path);
  }
  writeFile(path: string, data: string, binary: boolean) {
    return this.current().writeFile(path, data, binary);
  }
  mkdir(path: string) {
    return this.current().mkdir(path);
  }
  remove(path: string, recursive: boolean) {
    return this.current().remove(path, recursive);
  }
}
