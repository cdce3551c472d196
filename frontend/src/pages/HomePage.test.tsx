import { afterEach, describe, expect, it } from "vitest";
import { cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { MemoryRouter } from "react-router";
import { installFakeShell, removeFakeShell } from "../test/fakeShell";
import HomePage from "./HomePage";

afterEach(() => {
  cleanup();
  removeFakeShell();
});

const entry = (i: number, over: Record<string, unknown> = {}) => ({
  title: `Entry ${i}`,
  link: `https://feeds.example/${i}`,
  authors: ["A"],
  summary: "",
  published: "",
  arxiv_id: `2401.${String(i).padStart(5, "0")}`,
  version: 1,
  ...over,
});

function draw(feed: unknown) {
  const { calls } = installFakeShell((req) => {
    if (req.path === "/api/stats") return { paper_count: 0, pdf_count: 0, category_count: 0, tag_count: 0, recent_papers: [] };
    if (req.path === "/api/settings") return { home_feed_url: "  https://feeds.example/rss  " };
    if (req.path.startsWith("/api/feed?")) {
      if (feed === "fail") throw { status: 404, detail: "route not found" };
      return feed;
    }
    if (req.path === "/api/feed/dismiss") return { ok: true };
    throw { status: 404, detail: "route not found" };
  });
  const client = new QueryClient({ defaultOptions: { queries: { retry: false } } });
  render(
    <QueryClientProvider client={client}>
      <MemoryRouter>
        <HomePage />
      </MemoryRouter>
    </QueryClientProvider>,
  );
  return calls;
}

describe("the home feed, against a fake client", () => {
  it("shows 25 of 40 entries and asks for the trimmed address", async () => {
    const calls = draw({ title: "My feed", entries: Array.from({ length: 40 }, (_, i) => entry(i)), saved_arxiv_ids: ["2401.00001"] });
    await screen.findByText("Showing 25 of 40 entries");
    expect(screen.getByText("My feed")).toBeTruthy();
    expect(screen.getAllByText(/^Entry \d+$/).length).toBe(25);
    expect(calls.some((c) => c.path === `/api/feed?url=${encodeURIComponent("https://feeds.example/rss")}`)).toBe(true);
    const saved = screen.getByText("Entry 1").closest("li")!;
    expect((within(saved).getByRole("button", { name: "Saved" }) as HTMLButtonElement).disabled).toBe(true);
  });

  it("offers nothing without an identifier, Save only without a version, and dismisses one version", async () => {
    const calls = draw({
      title: "",
      entries: [entry(1, { arxiv_id: null, link: "javascript:alert(1)" }), entry(2, { version: null }), entry(3)],
      saved_arxiv_ids: [],
    });
    await screen.findByText("Entry 3");
    expect(screen.getByText("Home feed")).toBeTruthy();
    const none = screen.getByText("Entry 1").closest("li")!;
    expect(within(none).queryAllByRole("button")).toEqual([]);
    // An outside address that is not http(s) is never a link.
    expect(none.querySelector("a")).toBeNull();
    const saveOnly = screen.getByText("Entry 2").closest("li")!;
    expect(within(saveOnly).getAllByRole("button").map((b) => b.textContent)).toEqual(["Save"]);
    const full = screen.getByText("Entry 3").closest("li")!;
    fireEvent.click(within(full).getByRole("button", { name: "Dismiss" }));
    await waitFor(() => expect(calls.some((c) => c.path === "/api/feed/dismiss")).toBe(true));
    expect(calls.find((c) => c.path === "/api/feed/dismiss")!.body).toEqual({ arxiv_id: "2401.00003", version: 1, permanent: false });
  });

  it("shows the failure and where the address is set", async () => {
    draw("fail");
    await screen.findByText("route not found");
    expect(screen.getByText("Feed URL is set in Settings → Library.")).toBeTruthy();
  });
});
