import { afterEach, describe, expect, it } from "vitest";
import { QueryClient } from "@tanstack/react-query";
import { installFakeShell, removeFakeShell } from "../test/fakeShell";
import { recognizeAndSave, UNRECOGNIZED } from "./DoiPage";
import { importKind, runImports, type QueueEntry } from "../components/ImportDialog";
import { useImportJobStore } from "../stores/ui";
import { coverage, tagBars, previewResult } from "./HomePage";

afterEach(() => {
  removeFakeShell();
  useImportJobStore.getState().clear();
});

describe("Add Paper", () => {
  it.each([
    [{ kind: "arxiv_id", value: "2101.00001v2" }, { title: "Fetched" }, "/api/arxiv/fetch", { source_id: "2101.00001v2", save: true }],
    [{ kind: "direct_pdf_url", value: "https://x.org/a.pdf" }, { title: "From PDF" }, "/api/papers/import/pdf-url", { url: "https://x.org/a.pdf" }],
    [{ kind: "doi", value: "10.1000/x" }, { doi: "10.1000/x" }, null, null],
  ])("acts on %j", async (recognized, outcome, path, body) => {
    const { calls } = installFakeShell((req) => {
      if (req.path === "/api/papers/import/recognize") return recognized;
      if (req.path === "/api/arxiv/fetch") return { paper: { title: "Fetched" }, saved: true };
      return { title: "From PDF" };
    });
    await expect(recognizeAndSave("in")).resolves.toEqual(outcome);
    expect(calls[0]).toEqual({ method: "POST", path: "/api/papers/import/recognize", body: { input: "in" } });
    expect(calls[1] ?? null).toEqual(path ? { method: "POST", path, body } : null);
  });

  it("refuses what the back end does not recognise", async () => {
    installFakeShell(() => ({ kind: "unrecognized" }));
    await expect(recognizeAndSave("arXiv:2101.00001")).rejects.toThrow(UNRECOGNIZED);
  });
});

describe("the import queue", () => {
  const file = (name: string) => new File([new Uint8Array([37, 80, 68, 70])], name);
  const entry = (uid: number, name: string): QueueEntry => ({ uid, file: file(name), kind: importKind(name)!, onConflict: uid === 2 ? "overwrite" : "merge" });

  it("sends one file at a time in order, keeps going after a failure, and reports the archive projects", async () => {
    let inFlight = 0;
    const { calls } = installFakeShell(async (req) => {
      inFlight++;
      expect(inFlight).toBe(1);
      await new Promise((r) => setTimeout(r, 5));
      inFlight--;
      if (req.path.startsWith("/api/papers/import/pdf")) return { title: null };
      if (req.path === "/api/papers/import/bibtex") throw { status: 422, detail: "bad bibtex" };
      return { project_id: (req.body as { on_conflict: string }).on_conflict === "overwrite" ? 12 : 11 };
    });
    const entries = [entry(1, "a.nvproj"), entry(2, "b.nvproj"), entry(3, "c.PDF"), entry(4, "d.bib")];
    useImportJobStore.getState().addJobs(entries.map((e) => ({ uid: String(e.uid), filename: e.file.name })));
    const ids = await runImports(new QueryClient(), entries, 5);
    expect(ids).toEqual([11, 12]);
    const sent = calls.map((c) => c.path);
    expect(sent).toEqual(["/api/projects/import/commit", "/api/projects/import/commit", "/api/papers/import/pdf?project_id=5", "/api/papers/import/bibtex"]);
    expect(calls[2].body).toEqual({ file_b64: "JVBERg==", filename: "c.PDF" });
    expect(calls[3].body).toEqual({ file_b64: "JVBERg==", project_id: 5 });
    expect(useImportJobStore.getState().jobs.map((j) => [j.status, j.result ?? j.error])).toEqual([
      ["done", "Project imported"],
      ["done", "Project imported"],
      ["done", 'Saved "c.PDF"'],
      ["error", "bad bibtex"],
    ]);
  });

  it.each([
    ["x.pdf", "pdf"],
    ["X.BIB", "bibtex"],
    ["p.nvproj", "nvproj"],
    ["notes.txt", null],
  ])("%s is %s", (name, kind) => {
    expect(importKind(name)).toBe(kind);
  });
});

describe("home figures", () => {
  it.each([
    [{ paper_count: 9, pdf_count: 7 }, "78%"],
    [{ paper_count: 0, pdf_count: 0 }, null],
    [{ paper_count: 3 }, null],
  ])("coverage of %j", (s, expected) => {
    expect(coverage(s)).toBe(expected);
  });

  it("orders tag bars by count, keeping first-met order among equals", () => {
    expect(tagBars([{ tags: ["b", "a"] }, { tags: ["a"] }, { tags: ["c"] }])).toEqual([
      { tag: "a", count: 2, width: 100 },
      { tag: "b", count: 1, width: 50 },
      { tag: "c", count: 1, width: 50 },
    ]);
  });

  it("previews a saved entry through the local PDF address unless a remote library is the default", () => {
    const entry = { title: "t", link: "", authors: [], summary: "", published: "", arxiv_id: "2101.00001", version: 2 };
    expect(previewResult(entry, true, false).paper_url).toBe("/api/papers/2101.00001/pdf?version=2");
    expect(previewResult(entry, true, true).paper_url).toBe("https://arxiv.org/pdf/2101.00001v2");
    expect(previewResult(entry, false, false).entry_id).toBe("arxiv:2101.00001");
  });
});
