import { afterEach, describe, expect, it } from "vitest";
import { cleanup, render, screen, waitFor } from "@testing-library/react";
import { QueryClient, QueryClientProvider, useQuery } from "@tanstack/react-query";
import { publishedSharesQuery } from "../../lib/api/share";
import { installFakeShell, removeFakeShell } from "../../test/fakeShell";
import { REGISTRY_NOTICE, RegistryNotice } from "./RegistryNotice";

afterEach(() => {
  cleanup();
  removeFakeShell();
});

// The hosted list as the Shared page reads it, beside the notice.
function HostedNames() {
  const list = useQuery(publishedSharesQuery());
  return <ul>{list.data?.map((s) => <li key={s.share_id}>{s.name}</li>)}</ul>;
}

function renderNotice(answer: Record<string, unknown>, withList = false) {
  const { calls } = installFakeShell(async () => answer);
  const client = new QueryClient({ defaultOptions: { queries: { retry: false } } });
  render(
    <QueryClientProvider client={client}>
      <RegistryNotice />
      {withList && <HostedNames />}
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

  it("shares one request with the hosted list", async () => {
    const calls = renderNotice(
      { shared_projects: [{ share_id: "h1", name: "Hosted" }], registry_damaged: "bad varint" },
      true,
    );
    expect(await screen.findByText("Hosted")).toBeTruthy();
    expect(await screen.findByText(REGISTRY_NOTICE)).toBeTruthy();
    expect(calls.filter((c) => c.path === "/api/share/projects")).toHaveLength(1);
  });
});
