import { afterEach, describe, expect, it } from "vitest";
import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { installFakeShell, removeFakeShell } from "../../test/fakeShell";
import type { Annotation } from "../../lib/pdf/annotations";
import { AnnotationCard } from "./AnnotationCard";

afterEach(() => {
  cleanup();
  removeFakeShell();
});

const anchor = JSON.stringify({ v: 1, version: 1, page: 4, color: "#ffd400", quote: "a quote", rects: [{ x: 0.1, y: 0.1, w: 0.2, h: 0.05 }], note: "kept" });

function renderCard(record: Annotation) {
  const client = new QueryClient();
  const view = render(
    <QueryClientProvider client={client}>
      <AnnotationCard annotation={record} deleting={false} busy={false} onDelete={() => undefined} />
    </QueryClientProvider>,
  );
  const rerender = (next: Annotation) =>
    view.rerender(
      <QueryClientProvider client={client}>
        <AnnotationCard annotation={next} deleting={false} busy={false} onDelete={() => undefined} />
      </QueryClientProvider>,
    );
  return { rerender };
}

describe("AnnotationCard", () => {
  it("sends a recoloured anchor for a colour change and none for a comment change", async () => {
    const { calls } = installFakeShell(() => ({ ok: true }));
    renderCard({ id: 7, comment: "", anchor });
    expect(screen.getByText("p. 4")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Add comment" }));
    fireEvent.click(screen.getByRole("button", { name: "Highlight color #54b9f5" }));
    fireEvent.click(screen.getByRole("button", { name: "Save" }));
    await waitFor(() => expect(calls.length).toBe(1));
    const body = calls[0].body as { comment: string; anchor: string };
    expect(calls[0]).toMatchObject({ method: "PATCH", path: "/api/annotations/7" });
    expect(JSON.parse(body.anchor)).toEqual({ ...JSON.parse(anchor), color: "#54b9f5" });

    cleanup();
    const second = installFakeShell(() => ({ ok: true }));
    renderCard({ id: 7, comment: "old", anchor });
    fireEvent.click(screen.getByRole("button", { name: "Edit" }));
    fireEvent.change(screen.getByLabelText("Comment"), { target: { value: "new" } });
    fireEvent.click(screen.getByRole("button", { name: "Save" }));
    await waitFor(() => expect(second.calls.length).toBe(1));
    expect(second.calls[0].body).toEqual({ comment: "new", anchor: null });
  });

  it("turns stale when the record changes while editing, and lists a bad anchor without page or colours", () => {
    installFakeShell(() => ({ ok: true }));
    const { rerender } = renderCard({ id: 7, comment: "old", anchor });
    fireEvent.click(screen.getByRole("button", { name: "Edit" }));
    fireEvent.change(screen.getByLabelText("Comment"), { target: { value: "mine" } });
    rerender({ id: 7, comment: "theirs", anchor });
    expect(screen.getByText("Annotation was updated elsewhere. Cancel to reload before saving.")).toBeTruthy();
    expect((screen.getByRole("button", { name: "Save" }) as HTMLButtonElement).disabled).toBe(true);

    cleanup();
    renderCard({ id: 8, comment: "", anchor: JSON.stringify({ ...JSON.parse(anchor), rects: [] }) });
    expect(screen.queryByText(/^p\. /)).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Add comment" }));
    expect(screen.queryByRole("button", { name: /^Highlight color/ })).toBeNull();
  });
});
