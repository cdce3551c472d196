import { afterEach, describe, expect, it } from "vitest";
import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { MemoryRouter } from "react-router";
import { installFakeShell, removeFakeShell } from "../../test/fakeShell";
import { NotesPanel, type NotesPanelProps } from "./NotesPanel";

afterEach(() => {
  cleanup();
  removeFakeShell();
});

const projects = [
  { id: 3, name: "Course", color_hex: null },
  { id: 4, name: "Reading group", color_hex: "#4caf88" },
];

function draw(props: Partial<NotesPanelProps>) {
  const client = new QueryClient();
  client.setQueryData(["settings"], {});
  const all: NotesPanelProps = { sourceId: "arxiv:1", notes: [], loading: false, projects, projectsLoading: false, defaultProject: null, ...props };
  const view = render(
    <QueryClientProvider client={client}>
      <MemoryRouter>
        <NotesPanel {...all} />
      </MemoryRouter>
    </QueryClientProvider>,
  );
  return { rerender: (p: Partial<NotesPanelProps>) => view.rerender(
    <QueryClientProvider client={client}>
      <MemoryRouter>
        <NotesPanel {...all} {...p} />
      </MemoryRouter>
    </QueryClientProvider>,
  ) };
}

describe("NotesPanel", () => {
  it("saves only with a title or content, and Ctrl+Enter obeys the same rule", async () => {
    const { calls } = installFakeShell(() => ({ ok: true }));
    draw({});
    fireEvent.click(screen.getByRole("button", { name: "+ Add note" }));
    const save = screen.getByRole("button", { name: "Save" }) as HTMLButtonElement;
    fireEvent.change(screen.getByLabelText("Note content"), { target: { value: "  \n " } });
    expect(save.disabled).toBe(true);
    fireEvent.keyDown(screen.getByLabelText("Note content"), { key: "Enter", ctrlKey: true });
    expect(calls).toEqual([]);
    fireEvent.change(screen.getByLabelText("Note title"), { target: { value: " Only a title " } });
    fireEvent.keyDown(screen.getByLabelText("Note content"), { key: "Enter", ctrlKey: true });
    await waitFor(() => expect(calls.length).toBe(1));
    expect(calls[0]).toEqual({ method: "POST", path: "/api/notes", body: { source_id: "arxiv:1", project_id: null, title: "Only a title", content: "" } });
  });

  it("takes the project the user came from once the projects arrive, unless a scope was picked", () => {
    installFakeShell(() => ({ ok: true }));
    const { rerender } = draw({ projects: [], projectsLoading: true });
    fireEvent.click(screen.getByRole("button", { name: "+ Add note" }));
    rerender({ projects, projectsLoading: false, defaultProject: 4 });
    const scope = screen.getByLabelText("Note scope") as HTMLSelectElement;
    expect(scope.value).toBe("4");
    fireEvent.change(scope, { target: { value: "" } });
    rerender({ projects, projectsLoading: false, defaultProject: 3 });
    expect((screen.getByLabelText("Note scope") as HTMLSelectElement).value).toBe("");
  });

  it("shows the read-only Global scope for a paper in no project", () => {
    installFakeShell(() => ({ ok: true }));
    draw({ projects: [] });
    fireEvent.click(screen.getByRole("button", { name: "+ Add note" }));
    expect(screen.queryByLabelText("Note scope")).toBeNull();
    expect(screen.getAllByText("Global").length).toBeGreaterThan(0);
  });
});
