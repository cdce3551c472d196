import { afterEach, describe, expect, it, vi } from "vitest";
import { installFakeShell, removeFakeShell, type ApiReq } from "../../test/fakeShell";
import { env } from "../backend";
import { listPapersPath, pdfProxyUrl, pdfUrl, savedSourceIds } from "./papers";
import { addPapersToProject, createProjectWithPapers } from "./projects";
import { updatePresence } from "./share";
import { exportFileName } from "./exportImport";
import { remotePdf } from "./remote";

afterEach(() => {
  removeFakeShell();
  vi.unstubAllGlobals();
});

const ids = (n: number, prefix = "arxiv:") => Array.from({ length: n }, (_, i) => `${prefix}${i}`);
const bulkBodies = (calls: ApiReq[]) =>
  calls.filter((c) => c.path.endsWith("/papers/bulk")).map((c) => (c.body as { source_ids: string[] }).source_ids);

describe("adding papers to a project", () => {
  it("sends 12,001 ids as 5,000/5,000/2,001 in order, repeats once, and collects the failures", async () => {
    const given = [...ids(12_001), "arxiv:5", "arxiv:12000", "arxiv:0"];
    const { calls } = installFakeShell((req) => {
      const sent = (req.body as { source_ids: string[] }).source_ids;
      return { ok: true, failed: sent.filter((id) => id.endsWith("999")) };
    });
    const failed = await addPapersToProject(7, given);
    const sent = bulkBodies(calls);
    expect(sent.map((s) => s.length)).toEqual([5000, 5000, 2001]);
    expect(sent.flat()).toEqual(ids(12_001));
    expect(calls.every((c) => c.method === "POST" && c.path === "/api/projects/7/papers/bulk")).toBe(true);
    expect(failed).toEqual(ids(12_001).filter((id) => id.endsWith("999")));
  });

  it("rejects when a slice is refused and sends no later slice", async () => {
    let n = 0;
    const { calls } = installFakeShell(() => {
      if (++n === 2) throw { status: 500, detail: "disk full" };
      return { ok: true, failed: [] };
    });
    await expect(addPapersToProject(3, ids(12_001))).rejects.toMatchObject({ status: 500, message: "disk full" });
    expect(bulkBodies(calls).length).toBe(2);
  });

  it.each([
    ["slice two refused", 2, ["arxiv:17", ...ids(12_001).slice(5000)]],
    ["every slice answers", 0, ["arxiv:17"]],
    ["the first slice refused", 1, ids(12_001)],
  ])("creating with papers when %s reports the failures so far plus the refused and unsent ids", async (_name, refuse, expected) => {
    let slice = 0;
    const { calls } = installFakeShell((req) => {
      if (req.path === "/api/projects") return { project: { id: 9, name: "N" } };
      if (++slice === refuse) throw { status: 413, detail: "too many" };
      const sent = (req.body as { source_ids: string[] }).source_ids;
      return { ok: true, failed: sent.filter((id) => id === "arxiv:17") };
    });
    const r = await createProjectWithPapers("N", ids(12_001));
    expect(r.project.id).toBe(9);
    expect(r.failed).toEqual(expected);
    expect(calls[0]).toEqual({ method: "POST", path: "/api/projects", body: { name: "N" } });
  });

  it("creating rejects when the project itself is refused", async () => {
    installFakeShell(() => {
      throw { status: 400, detail: "name cannot be blank" };
    });
    await expect(createProjectWithPapers(" ", ["a"])).rejects.toMatchObject({ message: "name cannot be blank" });
  });
});

describe("PDF addresses", () => {
  const linux = "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15";
  const windows = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36";
  it.each([
    [true, linux, "arxiv:2401.00001", 2, "norvex://localhost/pdf?id=arxiv%3A2401.00001&version=2"],
    [true, linux, "doi:10.1000/x", 0, "norvex://localhost/pdf?id=doi%3A10.1000%2Fx"],
    [true, windows, "arxiv:2401.00001", 3, "http://norvex.localhost/pdf?id=arxiv%3A2401.00001&version=3"],
    [true, windows, "doi:10.1000/x", undefined, "http://norvex.localhost/pdf?id=doi%3A10.1000%2Fx"],
    [false, linux, "doi:10.1000/x", 1, "/api/papers/doi%3A10.1000%2Fx/pdf?version=1"],
    [false, windows, "doi:10.1000/x", 0, "/api/papers/doi%3A10.1000%2Fx/pdf"],
  ])("shell %s, agent %#: %s v%s", (shell, agent, id, version, expected) => {
    env.isDesktopShell = shell;
    vi.stubGlobal("navigator", { userAgent: agent });
    expect(pdfUrl(id, version)).toBe(expected);
  });

  it("proxies outside addresses through the scheme or the HTTP path", () => {
    vi.stubGlobal("navigator", { userAgent: "X11; Linux" });
    env.isDesktopShell = true;
    expect(pdfProxyUrl("https://x.org/a b.pdf?k=1")).toBe("norvex://localhost/pdf-proxy?url=https%3A%2F%2Fx.org%2Fa%20b.pdf%3Fk%3D1");
    env.isDesktopShell = false;
    expect(pdfProxyUrl("https://x.org/a.pdf")).toBe("/api/pdf/proxy?url=https%3A%2F%2Fx.org%2Fa.pdf");
  });
});

describe("small request rules", () => {
  it("splits the sort value into sort and dir", () => {
    expect(listPapersPath({ limit: 5000, sort: "published_desc" })).toBe("/api/papers?limit=5000&offset=0&sort=published&dir=desc");
    expect(listPapersPath({ limit: 5000, project: 4 })).toBe("/api/papers?limit=5000&offset=0&project=4");
  });

  it("asks nothing about zero ids", async () => {
    const { calls } = installFakeShell(() => ({ saved_source_ids: [] }));
    await expect(savedSourceIds([])).resolves.toEqual([]);
    expect(calls).toEqual([]);
  });

  it("leaves out a remote PDF's version of 0", async () => {
    const { invoke } = installFakeShell(() => null, { remote_pdf: () => "/cache/a.pdf" });
    await remotePdf("b1", "arxiv:1", 0);
    expect(invoke).toHaveBeenLastCalledWith("remote_pdf", { backendId: "b1", sourceId: "arxiv:1" });
    await remotePdf("b1", "arxiv:1", 2);
    expect(invoke).toHaveBeenLastCalledWith("remote_pdf", { backendId: "b1", sourceId: "arxiv:1", version: 2 });
  });

  it.each([
    ["My: Paper/Set", 3, "nvproj", "my_paperset.nvproj"],
    [':/*?"<>|', 7, "nvproj", "project-7.nvproj"],
    [null, null, "bibtex", "project-unknown.bib"],
    ["Deep  Learning\tNotes", 1, "obsidian", "deep_learning_notes.md"],
  ] as const)("export file name of %j", (name, id, format, expected) => {
    expect(exportFileName(name, id, format)).toBe(expected);
  });
});

describe("reading presence", () => {
  it("reaches the back end in call order even when the first call fails", async () => {
    const seen: unknown[] = [];
    const releases: Array<() => void> = [];
    installFakeShell(async (req) => {
      seen.push((req.body as { reading: unknown }).reading);
      // The first answer comes last and is a failure; later calls must still wait for it.
      if (seen.length === 1) {
        await new Promise<void>((r) => releases.push(r));
        throw { status: 504, detail: "presence timed out" };
      }
      return { ok: true };
    });
    const a = updatePresence("arxiv:1");
    const b = updatePresence(null);
    const c = updatePresence("arxiv:2");
    await new Promise((r) => setTimeout(r, 10));
    expect(seen).toEqual(["arxiv:1"]);
    releases[0]();
    await expect(a).rejects.toMatchObject({ status: 504, message: "presence timed out" });
    await expect(b).resolves.toEqual({ ok: true });
    await expect(c).resolves.toEqual({ ok: true });
    expect(seen).toEqual(["arxiv:1", null, "arxiv:2"]);
  });
});
