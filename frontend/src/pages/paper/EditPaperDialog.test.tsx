import { afterEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { installFakeShell, removeFakeShell } from "../../test/fakeShell";
import type { Paper } from "../../lib/api/types";
import { EditPaperDialog } from "./EditPaperDialog";

afterEach(() => {
  cleanup();
  removeFakeShell();
  document.getSelection()?.removeAllRanges();
  document.querySelectorAll(".react-pdf__Page, #side").forEach((n) => n.remove());
});

const paper: Paper = {
  source_id: "arxiv:1706.03762",
  source_fk: 7,
  title: "Attention",
  authors: ["A", "B"],
  published: "2017-06-12T00:00:00Z",
  category: "cs.CL",
  tags: ["nlp", "ml"],
  has_pdf: true,
};

function open(handler: Parameters<typeof installFakeShell>[0] = () => ({ ok: true })) {
  const shell = installFakeShell(handler);
  const onSaved = vi.fn();
  const onClose = vi.fn();
  render(<EditPaperDialog paper={paper} onClose={onClose} onSaved={onSaved} />);
  return { ...shell, onSaved, onClose };
}

const field = (label: RegExp) => screen.getByLabelText(label) as HTMLInputElement;

function selectInPdf(text: string, outside = false) {
  const page = document.createElement("div");
  page.className = "react-pdf__Page";
  page.textContent = text;
  document.body.append(page);
  const range = document.createRange();
  range.setStart(page.firstChild!, 0);
  if (outside) {
    const side = document.createElement("p");
    side.id = "side";
    side.textContent = "side pane";
    document.body.append(side);
    range.setEnd(side.firstChild!, 4);
  } else range.setEnd(page.firstChild!, text.length);
  act(() => {
    document.getSelection()!.removeAllRanges();
    document.getSelection()!.addRange(range);
    document.dispatchEvent(new Event("selectionchange"));
  });
}

describe("EditPaperDialog", () => {
  it("sends cleaned lists: repeated authors once, cleared tags and blank fields as null, the date untouched", async () => {
    const { calls, onSaved, onClose } = open(() => ({ paper: { title: "Attention" } }));
    expect(field(/^Published/).value).toBe("2017-06-12");
    fireEvent.change(field(/^Authors/), { target: { value: "A; B; A; ;" } });
    fireEvent.change(field(/^Tags/), { target: { value: " , " } });
    fireEvent.change(field(/^Category/), { target: { value: "   " } });
    fireEvent.click(screen.getByRole("button", { name: "Save Changes" }));
    await waitFor(() => expect(onClose).toHaveBeenCalled());
    expect(calls).toEqual([
      {
        method: "PUT",
        path: "/api/papers/sfk/7",
        body: { title: "Attention", authors: ["A", "B"], published: "2017-06-12", summary: "", category: null, doi: null, url: null, tags: null },
      },
    ]);
    expect(onSaved).toHaveBeenCalledWith({ paper: { title: "Attention" } });
  });

  it("inserts the PDF selection with each field's separator, and not a selection running out of the PDF", () => {
    open();
    const inserts = () => screen.getAllByRole("button", { name: "Insert text selected in the PDF" });
    expect(inserts().every((b) => (b as HTMLButtonElement).disabled)).toBe(true);
    selectInPdf("Vas\u00ad\n   wani");
    fireEvent.change(field(/^Authors/), { target: { value: "A; B;" } });
    // Title, Authors, Category, DOI, URL, Abstract, Tags: Published has none.
    fireEvent.click(inserts()[1]);
    fireEvent.click(inserts()[6]);
    fireEvent.click(inserts()[0]);
    expect(field(/^Authors/).value).toBe("A; B; Vaswani");
    expect(field(/^Tags/).value).toBe("nlp, ml, Vaswani");
    expect(field(/^Title/).value).toBe("Attention Vaswani");
    selectInPdf("Vaswani", true);
    expect(inserts().every((b) => (b as HTMLButtonElement).disabled)).toBe(true);
  });

  it("checks title, date and authors in order and keeps the fields after a refused save", async () => {
    const { calls } = open(() => {
      throw { status: 422, detail: "doi must have at least 1 character" };
    });
    fireEvent.change(field(/^Authors/), { target: { value: " ; " } });
    fireEvent.submit(field(/^Title/).closest("form")!);
    expect(await screen.findByText("At least one author is required.")).toBeTruthy();
    fireEvent.change(field(/^Title/), { target: { value: "  " } });
    fireEvent.submit(field(/^Title/).closest("form")!);
    expect(await screen.findByText("Title is required.")).toBeTruthy();
    expect(calls).toEqual([]);
    fireEvent.change(field(/^Title/), { target: { value: "New" } });
    fireEvent.change(field(/^Authors/), { target: { value: "C" } });
    fireEvent.click(screen.getByRole("button", { name: "Save Changes" }));
    expect(await screen.findByText("doi must have at least 1 character")).toBeTruthy();
    expect(field(/^Title/).value).toBe("New");
  });
});
