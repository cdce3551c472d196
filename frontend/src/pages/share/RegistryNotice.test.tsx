import { afterEach, describe, expect, it } from "vitest";
import { cleanup, render, screen, waitFor } from "@testing-library/react";
import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { installFakeShell, removeFakeShell } from "../../test/fakeShell";
import { REGISTRY_NOTICE, RegistryNotice } from "./RegistryNotice";

afterEach(() => {
  cleanup();
  removeFakeShell();
});

function renderNotice(answer: Record<string, unknown>) {
  const { calls } = installFakeShell(async () => answer);
  const client = new QueryClient({ defaultOptions: { queries: { retry: false } } });
  render(
    <QueryClientProvider client={client}>
      <RegistryNotice />
    </QueryClientProvider>,
  );
  return calls;
}

describe("registry notice", () => {
  it("names the damage the back end reports", async () => {
    const calls = renderNotice({ shared_projects: [], registry_damaged: "bad varint (kept as registry.bin.corrupt)" });
    expect(await screen.findByText(REGISTRY_NOTICE)).toBeTruthy();
    expect(screen.getByText("bad varint (kept as registry.bin.corrupt)")).toBeTruthy();
    expect(calls[0]).toMatchObject({ method: "GET", path: "/api/share/projects" });
  });

  it.each([[{ shared_projects: [], registry_damaged: null }], [{ shared_projects: [] }]])(
    "shows nothing for %j",
    async (answer) => {
      const calls = renderNotice(answer);
      await waitFor(() => expect(calls.length).toBe(1));
      expect(screen.queryByRole("alert")).toBeNull();
    },
  );
});
