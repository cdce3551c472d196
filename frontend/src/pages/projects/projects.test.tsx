import { afterEach, describe, expect, it, vi } from "vitest";
import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { MemoryRouter, Route, Routes } from "react-router";
import { installFakeShell, removeFakeShell } from "../../test/fakeShell";
import { dispositionName } from "../../lib/api/exportImport";
import { useBackendStore } from "../../lib/backend";
import ProjectDetailPage from "../ProjectDetailPage";
import { queueOf } from "../reading/queue";
import { matchesFilter, parseName, pickerList, pickerRows, reassignPaper, sortKey } from "../authors/names";
import { addsReadingListTag, removalOutcome } from "./logic";

afterEach(() => {
  cleanup();
  removeFakeShell();
  useBackendStore.setState({ defaultBackend: null });
});

function renderProjectPage(id: number) {
  const client = new QueryClient({ defaultOptions: { queries: { retry: false } } });
  render(
    <QueryClientProvider client={client}>
      <MemoryRouter initialEntries={[`/projects/${id}`]}>
        <Routes>
          <Route path="/projects/:id" element={<ProjectDetailPage />} />
        </Routes>
      </MemoryRouter>
    </QueryClientProvider>,
  );
}

describe("project rules", () => {
  it("a removal with one failure keeps exactly that paper selected", () => {
    const selected = new Set(["a", "b", "c", "other"]);
    const out = removalOutcome(selected, ["a", "b", "c"], [
      { status: "fulfilled", value: null },
      { status: "rejected", reason: new Error("gone") },
      { status: "fulfilled", value: null },
    ]);
    expect([...out.selection].sort()).toEqual(["b", "other"]);
    expect(out.error).toBe("Failed to remove 1 paper");
  });

  it.each([
    [[], ["Reading-LIST"], true],
    [[], ["reading-list "], false],
    [["READING-list"], ["reading-list"], false],
    [["reading-list"], [], false],
    [["ml"], ["ml", "reading-lists"], false],
  ])("reading-list tag guard: %j → %j refused: %s", (before, after, refused) => {
    expect(addsReadingListTag(before, after)).toBe(refused);
  });

  it.each([
    ['attachment; filename="Deep Learning.nvproj"', "Deep Learning.nvproj"],
    ["attachment; filename=  bare.nvproj ; size=3", "bare.nvproj"],
    ['attachment; FILENAME="first.nvproj"; filename="second.nvproj"', "first.nvproj"],
    ['attachment; filename=""', null],
    [null, null],
  ])("Content-Disposition %j names %j", (header, name) => {
    expect(dispositionName(header)).toBe(name);
  });
});

describe("reading queue", () => {
  const p = (id: string) => ({ source_id: id });
  it("lists a paper on two lists once, at its first list's place; reading first, read never", () => {
    const lists = [[p("x"), p("shared"), p("y")], [p("z"), p("shared"), p("done")]];
    expect(queueOf(lists, {}).map((q) => q.source_id)).toEqual(["x", "shared", "y", "z", "done"]);
    expect(queueOf(lists, { z: "reading", done: "read", shared: "reading" }).map((q) => q.source_id)).toEqual(["shared", "z", "x", "y"]);
  });
});

describe("author names", () => {
  it.each([
    ["Ludwig van Beethoven", "Ludwig", "van Beethoven"],
    ["Smith, John", "John", "Smith"],
    ["John Smith Jr.", "John", "Smith Jr."],
    ["de Gaulle", "de", "Gaulle"],
    ["Plato", "", "Plato"],
    ["Cher Jr", "", "Cher Jr"],
    ["  ", "", ""],
  ])("%j parses to first %j, last %j", (full, first, last) => {
    expect(parseName(full)).toEqual({ first, last });
  });

  it("last-name keys prefer the stored value, then the parsed one", () => {
    const a = (full_name: string, last_name: string | null = null) => ({ author_id: 1, full_name, first_name: null, last_name, orcid: null });
    expect(sortKey(a("Ludwig van Beethoven"), "last_name")).toBe("van beethoven");
    expect(sortKey(a("John Smith Jr."), "last_name")).toBe("smith jr.");
    expect(sortKey(a("Ludwig van Beethoven", "Beethoven"), "last_name")).toBe("beethoven");
    expect(matchesFilter({ ...a("X"), orcid: "0000-0002-1825-0097" }, " 1825 ")).toBe(true);
  });

  it("the picker shows 50 of 120 other authors while its filter is empty", () => {
    const all = Array.from({ length: 121 }, (_, i) => ({ author_id: i + 1, full_name: `Author ${i + 1}`, first_name: null, last_name: null, orcid: null }));
    const empty = pickerList(all, 1, "");
    expect([empty.shown.length, empty.total]).toEqual([50, 120]);
    expect(empty.shown.some((x) => x.author_id === 1)).toBe(false);
    expect(pickerList(all, 1, "author 1").shown.length).toBe(pickerList(all, 1, "author 1").total);
    expect([pickerRows(1), pickerRows(5), pickerRows(121)]).toEqual([3, 4, 8]);
  });
});

describe("reassigning a paper", () => {
  it.each([
    ["both steps succeed", false, ["link 2", "unlink 1"], null],
    ["the unlink fails: the new link is taken back", true, ["link 2", "unlink 1", "unlink 2"], "locked"],
  ])("%s, and the author group is refreshed", async (_n, unlinkFails, calls, error) => {
    const log: string[] = [];
    const invalidate = vi.fn();
    const ops = {
      link: async (a: number) => void log.push(`link ${a}`),
      unlink: async (a: number) => {
        log.push(`unlink ${a}`);
        if (unlinkFails && a === 1) throw new Error("locked");
      },
      invalidate,
    };
    const outcome = await reassignPaper(ops, 1, 2, 9).then(
      () => null,
      (e: Error) => e.message,
    );
    expect([log, outcome, invalidate.mock.calls.length]).toEqual([calls, error, 1]);
  });
});

describe("viewer mode", () => {
  it.each([
    ["viewer", true],
    ["editor", false],
  ])("a %s sees fork %s", async (role, viewer) => {
    installFakeShell((req) => {
      if (req.path === "/api/projects/4") return { id: 4, name: "Shared", description: "", color_hex: null, project_tags: [], source_ids: ["a"], paper_count: 1, share_id: "s1", status: "active" };
      if (req.path === "/api/share/received") return { received: [{ share_id: "s1", role }] };
      if (req.path.startsWith("/api/papers?")) return { papers: [{ source_id: "a", source_fk: 1, title: "Only paper", authors: [], has_pdf: false }] };
      throw { status: 404, detail: "route not found" };
    });
    renderProjectPage(4);
    await screen.findByText("Only paper");
    await new Promise((r) => setTimeout(r, 20));
    expect([!!screen.queryByText("Fork to my library"), !!screen.queryByText("Viewer · read only"), !!screen.queryByText("Edit"), !!screen.queryByText("Add Papers"), !!screen.queryByLabelText("Select Only paper")]).toEqual([
      viewer,
      viewer,
      !viewer,
      !viewer,
      !viewer,
    ]);
    expect(!!screen.queryByText("Export")).toBe(true);
  });
});

describe("exporting from a remote library", () => {
  // A remote library may not write files on this device: the node refuses any destination,
  // and the dialog says so instead of closing as if the file had been written.
  it.each([
    ["Obsidian", "/api/projects/4/export/obsidian?dest_path=%2Fhome%2Fu%2Fvault%2Fshared_notes.md"],
    [".nvproj", "/api/projects/4/export"],
  ])("%s shows the node's refusal and stays open", async (button, path) => {
    const refused: unknown[] = [];
    installFakeShell(
      () => {
        throw new Error("the local library was asked");
      },
      {
        "plugin:dialog|open": () => "/home/u/vault",
        "plugin:dialog|save": () => "/home/u/shared_notes.nvproj",
        "plugin:path|join": (a) => (a.paths as string[]).join("/"),
        api_remote: (a) => {
          const req = a.req as { path: string; body: unknown };
          if (req.path === "/api/projects/4") return { id: 4, name: "Shared notes", description: "", color_hex: null, project_tags: [], source_ids: [], paper_count: 0, share_id: null, status: "active" };
          if (req.path.startsWith("/api/papers?")) return { papers: [] };
          if (req.path.startsWith("/api/projects/4/export")) {
            refused.push(req);
            throw { kind: "remote", status: 403, detail: "not available over a remote link" };
          }
          throw { kind: "remote", status: 404, detail: "route not found" };
        },
      },
    );
    useBackendStore.setState({ defaultBackend: { id: "b1", label: "Lab", node_address: "norvexnode1" } });
    renderProjectPage(4);
    fireEvent.click(await screen.findByRole("button", { name: "Export" }));
    fireEvent.click(await screen.findByRole("button", { name: button }));
    const dialog = await screen.findByRole("dialog", { name: "Export Project" });
    await screen.findByText("not available over a remote link");
    expect(dialog.contains(screen.getByText("not available over a remote link"))).toBe(true);
    expect(refused).toHaveLength(1);
    expect((refused[0] as { path: string }).path).toBe(path);
  });
});
