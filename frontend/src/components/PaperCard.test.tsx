import { afterEach, describe, expect, it } from "vitest";
import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import type { Paper } from "../lib/api/types";
import { useSelectionStore } from "../stores/selection";
import { PaperCard, authorLine, venueOf } from "./PaperCard";

afterEach(() => {
  cleanup();
  useSelectionStore.getState().clear();
});

const base: Paper = { source_id: "openalex:W1", source_fk: 4, title: "T", authors: [], has_pdf: false };

function draw(p: Partial<Paper>, showCheckbox = false) {
  const client = new QueryClient({ defaultOptions: { queries: { staleTime: Infinity } } });
  client.setQueryData(["settings"], {});
  return render(
    <QueryClientProvider client={client}>
      <PaperCard paper={{ ...base, ...p }} showCheckbox={showCheckbox} onNavigate={() => undefined} />
      <PaperCard paper={{ ...base, ...p }} showCheckbox={showCheckbox} onNavigate={() => undefined} />
    </QueryClientProvider>,
  );
}

describe("PaperCard", () => {
  it.each([
    [{ journal_ref: null, published: "2021-05-01" }, "2021"],
    [{ journal_ref: "   ", published: "2021-05-01" }, "2021"],
    [{ journal_ref: " Nature 5 ", published: "2021-05-01" }, "Nature 5"],
    [{ journal_ref: null, published: "someday" }, null],
    [{}, null],
  ])("venue of %j is %j", (p, venue) => {
    expect(venueOf(p)).toBe(venue);
  });

  it("cuts authors at three", () => {
    expect(authorLine(["a", "b", "c", "d"])).toBe("a, b, c et al.");
    expect(authorLine(["a", "b", "c"])).toBe("a, b, c");
  });

  it("draws no meta line for a paper with nothing to show, and tags as four plus a count", () => {
    const r = draw({ source_id: "", tags: ["a", "b", "c", "d", "e", "f"] });
    expect(r.container.querySelector(".text-xs.text-muted.mb-1")).toBeNull();
    expect(r.container.textContent).toContain("+2");
    expect(r.container.textContent).not.toContain("e");
  });

  it("shows the year after the origin label with a separator", () => {
    const r = draw({ source: "openalex", published: "2019-02-02" });
    expect(r.container.textContent).toContain("OpenAlex:W1· 2019");
  });

  it("one checkbox ticks every card of the same paper", () => {
    draw({}, true);
    const boxes = screen.getAllByLabelText("Select T") as HTMLInputElement[];
    fireEvent.click(boxes[0]);
    expect(boxes.map((b) => b.checked)).toEqual([true, true]);
    expect([...useSelectionStore.getState().selectedIds]).toEqual(["openalex:W1"]);
  });
});
