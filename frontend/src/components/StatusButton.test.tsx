import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { installFakeShell, removeFakeShell, type ApiReq } from "../test/fakeShell";
import { useBackendStore } from "../lib/backend";
import { shareRole } from "../lib/shareRole";
import {
  LEGACY_STATUS_KEY,
  READING_STATUS_KEY,
  StatusButton,
  fetchReadingStatuses,
  isReadingListProject,
  readingQueue,
  type StatusMap,
} from "./StatusButton";

const remote = { id: "node-1", label: "Lab", node_address: "n1" };

beforeEach(() => localStorage.clear());
afterEach(() => {
  cleanup();
  removeFakeShell();
  useBackendStore.getState().setDefault(null);
});

const legacy = (statuses: unknown) => JSON.stringify({ state: { statuses }, version: 0 });

describe("legacy status upload", () => {
  it.each([
    ["a 404 counts as done", 404, false],
    ["another failure keeps the key", 500, true],
  ])("%s", async (_name, failWith, kept) => {
    const remoteCalls: unknown[] = [];
    localStorage.setItem(LEGACY_STATUS_KEY, legacy({ "arxiv:1": "read", "arxiv:2": "later", "arxiv:3": "reading" }));
    const { calls } = installFakeShell(
      (req: ApiReq) => {
        if (req.method === "PUT" && req.path === "/api/reading-status/arxiv%3A1") throw { status: failWith, detail: "x" };
        return { ok: true };
      },
      {
        api_remote: (args) => {
          remoteCalls.push(args.req);
          return { statuses: { "arxiv:9": "read" } };
        },
      },
    );
    useBackendStore.getState().setDefault(remote);
    const map = await fetchReadingStatuses();
    // The statuses are this device's: they go to the local library, the map comes from the active one.
    expect(calls.map((c) => [c.method, c.path, c.body])).toEqual([
      ["PUT", "/api/reading-status/arxiv%3A1", { status: "read" }],
      ["PUT", "/api/reading-status/arxiv%3A3", { status: "reading" }],
    ]);
    expect(remoteCalls).toEqual([{ method: "GET", path: "/api/reading-status", body: null }]);
    expect(map).toEqual({ "arxiv:9": "read" });
    expect(localStorage.getItem(LEGACY_STATUS_KEY) !== null).toBe(kept);
  });

  it.each([["not JSON", "{nope"], ["no statuses object", JSON.stringify({ state: { statuses: [1] } })]])(
    "a value that is %s is removed without a request",
    async (_name, raw) => {
      localStorage.setItem(LEGACY_STATUS_KEY, raw);
      const { calls } = installFakeShell(() => ({ statuses: {} }));
      await fetchReadingStatuses();
      expect(calls.map((c) => c.method)).toEqual(["GET"]);
      expect(localStorage.getItem(LEGACY_STATUS_KEY)).toBeNull();
    },
  );
});

describe("StatusButton", () => {
  it("cycles from read to unread at once, sends unread, and refetches after a failure", async () => {
    let served: StatusMap = { "arxiv:1": "read" };
    let release: () => void = () => undefined;
    const { calls } = installFakeShell(async (req) => {
      if (req.method === "GET") return { statuses: served };
      await new Promise<void>((r) => (release = r));
      throw { status: 500, detail: "disk" };
    });
    const client = new QueryClient();
    client.setQueryData(READING_STATUS_KEY, served);
    let parentClicks = 0;
    render(
      <QueryClientProvider client={client}>
        <div onClick={() => parentClicks++}>
          <StatusButton sourceId="arxiv:1" />
        </div>
      </QueryClientProvider>,
    );
    fireEvent.click(screen.getByRole("button", { name: "Read" }));
    await screen.findByRole("button", { name: "Unread" });
    expect(client.getQueryData(READING_STATUS_KEY)).toEqual({});
    expect(parentClicks).toBe(0);
    await waitFor(() => expect(calls.some((c) => c.method === "PUT")).toBe(true));
    expect(calls.find((c) => c.method === "PUT")).toEqual({ method: "PUT", path: "/api/reading-status/arxiv%3A1", body: { status: "unread" } });
    served = { "arxiv:1": "read" };
    release();
    await screen.findByRole("button", { name: "Read" });
  });

  it("quick clicks step from the map each click left", async () => {
    const { calls } = installFakeShell(async (req) => (req.method === "GET" ? new Promise(() => undefined) : { ok: true }));
    const client = new QueryClient();
    client.setQueryData(READING_STATUS_KEY, {});
    render(
      <QueryClientProvider client={client}>
        <StatusButton sourceId="p" />
      </QueryClientProvider>,
    );
    const button = screen.getByRole("button");
    fireEvent.click(button);
    fireEvent.click(button);
    fireEvent.click(button);
    await waitFor(() => expect(calls.filter((c) => c.method === "PUT").length).toBe(3));
    expect(calls.filter((c) => c.method === "PUT").map((c) => (c.body as { status: string }).status)).toEqual(["reading", "read", "unread"]);
  });
});

describe("reading lists", () => {
  it("orders the queue reading first, drops read papers and papers outside the set", () => {
    const papers = [{ source_id: "a" }, { source_id: "b" }, { source_id: "c" }, { source_id: "d" }];
    expect(readingQueue(papers, new Set(["a", "b", "c"]), { a: "read", c: "reading" }).map((p) => p.source_id)).toEqual(["c", "b"]);
  });

  it.each([
    [["Reading-List"], true],
    [["reading-lists"], false],
    [[], false],
  ])("tags %j make a reading list: %s", (project_tags, expected) => {
    expect(isReadingListProject({ project_tags })).toBe(expected);
  });

  it.each([
    [{ share_id: "s2" }, [{ share_id: "s1", role: "editor" }, { share_id: "s2", role: "viewer" }], "viewer"],
    [{ share_id: null }, [{ share_id: "s2", role: "viewer" }], undefined],
    [{ share_id: "s3" }, [{ share_id: "s2", role: "viewer" }], undefined],
    [{ share_id: "s2" }, [{ share_id: "s2" }], undefined],
    [{ share_id: "s2" }, undefined, undefined],
  ])("share role of %j", (project, received, role) => {
    expect(shareRole(project, received)).toBe(role);
  });
});
