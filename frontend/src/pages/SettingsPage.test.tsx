import { afterEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { QueryClientProvider } from "@tanstack/react-query";
import { createMemoryRouter, RouterProvider } from "react-router";
import { queryClient } from "../lib/queryClient";
import { installFakeShell, removeFakeShell } from "../test/fakeShell";
import SettingsPage from "./SettingsPage";

// These draw whole groups; a loaded machine makes them slow, not wrong.
vi.setConfig({ testTimeout: 20_000 });

afterEach(() => {
  cleanup();
  removeFakeShell();
  queryClient.clear();
});

describe("the settings frame", () => {
  it("follows known hashes, keeps its group on an unknown one, and a tab click drops the hash", async () => {
    installFakeShell(() => ({}), { "plugin:app|version": () => "0.6.0", get_linux_package_kind: () => null });
    const router = createMemoryRouter([{ path: "/settings", element: <SettingsPage /> }], { initialEntries: ["/settings#sharing"] });
    render(
      <QueryClientProvider client={queryClient}>
        <RouterProvider router={router} />
      </QueryClientProvider>,
    );
    const selected = () => screen.getByRole("tab", { selected: true }).textContent;
    expect(selected()).toContain("Sharing");
    await act(() => router.navigate("/settings#nowhere"));
    expect(selected()).toContain("Sharing");
    await act(() => router.navigate("/settings#shortcuts"));
    expect(selected()).toContain("Shortcuts");
    fireEvent.mouseDown(screen.getByRole("tab", { name: /Library/ }));
    expect(selected()).toContain("Library");
    expect(router.state.location.hash).toBe("");
    // The same deep link again is a change now, since the hash was dropped.
    await act(() => router.navigate("/settings#shortcuts"));
    expect(selected()).toContain("Shortcuts");
  });
});
