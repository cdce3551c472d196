import { afterEach, beforeAll, expect, it } from "vitest";
import { useEffect } from "react";
import { act, cleanup, render, screen } from "@testing-library/react";
import { MemoryRouter, useNavigate } from "react-router";
import { KeptEditorPage } from "./KeptEditorPage";

afterEach(cleanup);

// The editor page is a lazy module with a large import graph; transforming it takes seconds on a
// busy machine. Loading it before the test leaves the test to wait only for React, and the wait
// below is for the text to show, bounded by the suite's own limit rather than a guess.
beforeAll(() => import("../EditorPage"));

const nav: { go: (path: string) => void } = { go: () => undefined };
function Nav({ onNavigate }: { onNavigate: (navigate: (path: string) => void) => void }) {
  const navigate = useNavigate();
  useEffect(() => {
    onNavigate((p) => void navigate(p));
  }, [navigate, onNavigate]);
  return null;
}
const go = (path: string) => nav.go(path);

it("mounts on the first visit and only hides elsewhere", async () => {
  render(
    <MemoryRouter initialEntries={["/library"]}>
      <Nav
        onNavigate={(n) => {
          nav.go = n;
        }}
      />
      <KeptEditorPage />
    </MemoryRouter>,
  );
  expect(screen.queryByTestId("kept-editor")).toBeNull();
  act(() => go("/editor"));
  const page = await screen.findByText(/runs inside the norVex desktop app/, undefined, { timeout: 100_000 });
  expect(screen.getByTestId("kept-editor").hidden).toBe(false);
  act(() => go("/library"));
  expect(screen.getByTestId("kept-editor").hidden).toBe(true);
  act(() => go("/editor"));
  expect(screen.getByText(/runs inside the norVex desktop app/)).toBe(page);
});
