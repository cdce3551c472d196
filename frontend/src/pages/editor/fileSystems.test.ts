import { afterEach, describe, expect, it } from "vitest";
import { installFakeShell, removeFakeShell } from "../../test/fakeShell";
import { EditorFileSystemRouter, FolderFileSystem, VaultFileSystem, type DiskAccess } from "./fileSystems";

// A disk of paths: "dir/" entries are folders, "->" values links; lstat of anything absent
// fails the way the shell reports a missing file.
function fakeDisk(entries: Record<string, string>) {
  const touched: string[] = [];
  const disk: DiskAccess = {
    lstat: async (p) => {
      touched.push(`lstat ${p}`);
      if (p in entries) return { isSymlink: entries[p].startsWith("->"), isDirectory: false };
      if (`${p}/` in entries) return { isSymlink: false, isDirectory: true };
      throw "No such file or directory (os error 2)";
    },
    readDir: async (p) => {
      touched.push(`readDir ${p}`);
      return [{ name: "a.tex", isDirectory: false }, { name: "sub", isDirectory: true }];
    },
    readFile: async (p) => {
      touched.push(`readFile ${p}`);
      return new TextEncoder().encode(entries[p] ?? "");
    },
    writeFile: async (p) => void touched.push(`writeFile ${p}`),
    writeTextFile: async (p, t) => void touched.push(`writeTextFile ${p} ${t}`),
    mkdir: async (p) => void touched.push(`mkdir ${p}`),
    remove: async (p, r) => void touched.push(`remove ${p} ${r}`),
  };
  return { disk, touched };
}

afterEach(removeFakeShell);

describe("FolderFileSystem", () => {
  it.each(["../x", "a/../../x", "/etc/passwd", "a\\b", "./a"])("refuses %s without touching the disk", async (path) => {
    const { disk, touched } = fakeDisk({});
    await expect(new FolderFileSystem("/home/u/thesis", disk).readFile(path)).rejects.toThrow(
      `path escapes the project root: ${path}`,
    );
    expect(touched).toEqual([]);
  });

  it("refuses a link anywhere on the way", async () => {
    const { disk, touched } = fakeDisk({ "/r/out": "-> /etc", "/r/ok/": "" });
    const fs = new FolderFileSystem("/r", disk);
    await expect(fs.readFile("out/passwd")).rejects.toThrow("path escapes the project root (symlink): out/passwd");
    expect(touched.some((t) => t.startsWith("readFile"))).toBe(false);
    await fs.writeFile("ok/new/file.tex", "x", false);
    expect(touched).toContain("writeTextFile /r/ok/new/file.tex x");
  });

  it("reads text strictly, binary as base64, and keeps the root", async () => {
    const { disk } = fakeDisk({ "/r/a.tex": "caf\u00e9" });
    disk.readFile = async (p) => (p === "/r/a.tex" ? new TextEncoder().encode("café") : new Uint8Array([0xff, 0x00]));
    const fs = new FolderFileSystem("/r", disk);
    expect(await fs.readFile("a.tex")).toEqual({ kind: "readFile", data: "café", binary: false });
    expect(await fs.readFile("b.png")).toEqual({ kind: "readFile", data: "/wA=", binary: true });
    await expect(fs.remove("", true)).rejects.toThrow("cannot remove the project root directory");
    expect(await fs.list("")).toEqual({
      kind: "list",
      entries: [
        { name: "a.tex", kind: "file" },
        { name: "sub", kind: "directory" },
      ],
    });
  });
});

describe("routing between the vault and a folder", () => {
  it("sends requests to the open note until a folder is picked", async () => {
    const { calls } = installFakeShell(async () => ({ kind: "ok" }));
    let note: number | null = 12;
    let root: string | null = null;
    const { disk, touched } = fakeDisk({});
    const router = new EditorFileSystemRouter(() => root, new VaultFileSystem(() => note), disk);
    await router.mkdir("figs");
    expect(calls).toEqual([{ method: "POST", path: "/api/editor/vault/12/fs", body: { kind: "mkdir", path: "figs" } }]);
    root = "/home/u/thesis";
    await router.mkdir("figs");
    expect(touched).toContain("mkdir /home/u/thesis/figs");
    expect(calls).toHaveLength(1);
    root = null;
    note = null;
    await expect(router.mkdir("figs")).rejects.toThrow("No editor project is open");
  });
});
