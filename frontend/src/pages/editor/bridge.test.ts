import { afterEach, describe, expect, it, vi } from "vitest";
import { EditorBridge, editorOriginFor, formatDownloadSize, pluginErrorText, type EditorFileSystem } from "./bridge";

const ORIGIN = "quindral://localhost";

// A stand-in for the frame's window: what the bridge posts to it is recorded.
function guestFrame() {
  const posted: Record<string, unknown>[] = [];
  const win = {
    postMessage: (msg: unknown, origin: unknown) => {
      expect(origin).toBe(ORIGIN);
      posted.push(JSON.parse(msg as string));
    },
  } as unknown as Window;
  return { win, posted };
}

function deliver(data: unknown, source: Window | null, origin = ORIGIN) {
  const e = new Event("message");
  Object.defineProperties(e, {
    data: { value: typeof data === "string" ? data : JSON.stringify(data) },
    origin: { value: origin },
    source: { value: source },
  });
  window.dispatchEvent(e);
}

const settle = () => new Promise((r) => setTimeout(r, 0));

afterEach(() => {
  vi.restoreAllMocks();
});

describe("EditorBridge", () => {
  it("answers only its own frame at its own origin", async () => {
    const { win, posted } = guestFrame();
    const other = guestFrame();
    const list = vi.fn(async () => ({ kind: "list" as const, entries: [] }));
    const fs = { list } as unknown as EditorFileSystem;
    const b = new EditorBridge(win, ORIGIN, { fs });
    const op = { type: "quindral:fs", id: "1", op: { kind: "list", path: "" } };
    deliver(op, win, "https://evil.test");
    deliver(op, other.win);
    deliver(op, null);
    deliver("not json", win);
    deliver({ type: "other:fs", id: "1" }, win);
    deliver({ ...op, id: 7 }, win); // numeric ids are ignored
    await settle();
    expect(list).not.toHaveBeenCalled();
    expect(posted).toEqual([]);
    deliver(op, win);
    await settle();
    expect(posted).toEqual([{ type: "quindral:fs:result", id: "1", ok: true, value: { kind: "list", entries: [] } }]);
    b.destroy();
  });

  it("runs each file operation with its defaults and answers failures with their text", async () => {
    const { win, posted } = guestFrame();
    const calls: unknown[][] = [];
    const fs: EditorFileSystem = {
      list: async (...a) => (calls.push(["list", ...a]), { kind: "list", entries: [] }),
      readFile: async () => {
        throw { message: "Not found: x" };
      },
      writeFile: async (...a) => (calls.push(["writeFile", ...a]), { kind: "ok" }),
      mkdir: async (...a) => (calls.push(["mkdir", ...a]), { kind: "ok" }),
      remove: async (...a) => (calls.push(["remove", ...a]), { kind: "ok" }),
    };
    const b = new EditorBridge(win, ORIGIN, { fs });
    deliver({ type: "quindral:fs", id: "w", op: { kind: "writeFile", path: "a.tex", data: "x" } }, win);
    deliver({ type: "quindral:fs", id: "r", op: { kind: "remove", path: "d" } }, win);
    deliver({ type: "quindral:fs", id: "f", op: { kind: "readFile", path: "x" } }, win);
    deliver({ type: "quindral:fs", id: "c", op: { kind: "copy", path: "x" } }, win);
    await settle();
    expect(calls).toEqual([
      ["writeFile", "a.tex", "x", false],
      ["remove", "d", false],
    ]);
    const byId = Object.fromEntries(posted.map((p) => [p.id, p]));
    expect(byId.f).toEqual({ type: "quindral:fs:result", id: "f", ok: false, error: "Not found: x" });
    expect(byId.c).toEqual({ type: "quindral:fs:result", id: "c", ok: false, error: "unknown fs op kind: copy" });
    b.destroy();
  });

  it("pushes the theme, then the document, then reports ready", () => {
    const { win, posted } = guestFrame();
    const order: string[] = [];
    const b = new EditorBridge(win, ORIGIN, {
      getThemeState: () => ({ preset: "Navy", mode: "light", overrides: {}, overrideAlphas: {} }),
      getInitialDoc: () => ({ projectId: 3, mainFile: "main.tex", files: {}, projectName: "P" }),
      onReady: (p) => order.push(`ready ${p}`),
    });
    deliver({ type: "quindral:ready", protocol: 2 }, win);
    expect(posted.map((p) => p.type)).toEqual(["quindral:theme", "quindral:doc:open"]);
    expect(Object.keys(posted[0].colors as object)).toEqual(["bg", "panel", "border", "accent", "text", "muted", "success", "danger"]);
    expect(posted[1]).toMatchObject({ projectId: 3, mainFile: "main.tex", projectName: "P" });
    expect(order).toEqual(["ready 2"]);
    b.destroy();
  });

  it("sends nothing after destroy except a folder result already asked for", async () => {
    const { win, posted } = guestFrame();
    let pick!: (name: string | null) => void;
    const b = new EditorBridge(win, ORIGIN, { onPickFolder: () => new Promise((r) => (pick = r)) });
    deliver({ type: "quindral:pick:folder", id: "p" }, win);
    expect(posted).toEqual([{ type: "quindral:pick:folder:ack", id: "p" }]);
    b.destroy();
    b.sendCompile();
    b.sendDocOpen({ projectId: 1, mainFile: "m", files: {}, projectName: "n" });
    pick("thesis");
    await settle();
    expect(posted).toEqual([
      { type: "quindral:pick:folder:ack", id: "p" },
      { type: "quindral:pick:folder:result", id: "p", ok: true, name: "thesis" },
    ]);
    deliver({ type: "quindral:pick:folder", id: "q" }, win);
    await settle();
    expect(posted).toHaveLength(2);
  });

  it("says when the host cannot pick folders", () => {
    const { win, posted } = guestFrame();
    const b = new EditorBridge(win, ORIGIN, {});
    deliver({ type: "quindral:pick:folder", id: "p" }, win);
    expect(posted).toEqual([{ type: "quindral:pick:folder:result", id: "p", ok: false, error: "the host does not support folder picking" }]);
    b.destroy();
  });
});

describe("small helpers", () => {
  it.each([
    [null, "?"],
    [1, "1 MB"],
    [78_400_000, "78 MB"],
  ])("formats %s as %s", (bytes, text) => expect(formatDownloadSize(bytes)).toBe(text));
  it("reads error texts and picks the origin by platform", () => {
    expect(pluginErrorText(new Error("a"))).toBe("a");
    expect(pluginErrorText({ kind: "offline", message: "b" })).toBe("b");
    expect(pluginErrorText("c")).toBe("c");
    expect(editorOriginFor("Mozilla (X11; Linux)")).toBe("quindral://localhost");
    expect(editorOriginFor("Mozilla (Windows NT 10.0)")).toBe("http://quindral.localhost");
  });
});
