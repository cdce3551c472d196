import { describe, expect, it } from "vitest";
import { importSummary } from "../layout/AppLayout";
import { clampZoom, migrateUi, useUiStore, type UiState } from "./ui";

describe("UiStore", () => {
  it.each([
    [0.3, 0.5],
    [2.04, 2],
    [1.234, 1.23],
    ["x", 1],
    [Number.NaN, 1],
  ])("clamps zoom %s to %s", (input, out) => {
    expect(clampZoom(input)).toBe(out);
    useUiStore.getState().setZoom(input);
    expect(useUiStore.getState().zoom).toBe(out);
    expect(document.documentElement.style.getPropertyValue("zoom")).toBe(String(out));
  });

  it("migrates version 5 with the new sidebar keys switched on", () => {
    const m = migrateUi({ sidebarPages: { graph: false, tags: true }, zoom: 1.5, density: "compact" }, 5);
    expect(m.sidebarPages).toEqual({ graph: false, search: true, doi: true, tags: true, notes: false, shared: true, reading: true });
    expect(m.zoom).toBe(1.5);
    const m0 = migrateUi({}, 0) as Partial<UiState>;
    expect(m0.exportMethods?.zotero).toBe(true);
    expect(m0.density).toBe("comfortable");
    expect(m0.hideSingleAuthors).toBe(false);
  });

  it("normalises density and writes it to the root element", () => {
    useUiStore.getState().setDensity("dense");
    expect(document.documentElement.getAttribute("data-density")).toBe("comfortable");
    useUiStore.getState().setDensity("compact");
    expect(document.documentElement.getAttribute("data-density")).toBe("compact");
  });
});

describe("import indicator text", () => {
  const jobs = (...s: string[]) => s.map((status) => ({ status }));
  it.each([
    [jobs("processing"), "Importing 1 file…", false],
    [jobs("processing", "processing", "done"), "Importing 2 files…", false],
    [jobs("error", "done", "done"), "1 failed, 2 done", true],
    [jobs("error"), "1 failed", true],
    [jobs("done", "done"), "2 imported", true],
  ])("%j", (list, text, finished) => {
    expect(importSummary(list)).toMatchObject({ text, finished });
  });
});
