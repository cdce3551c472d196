import { afterEach, describe, expect, it } from "vitest";
import { QueryClient, QueryObserver } from "@tanstack/react-query";
import { installFakeShell, removeFakeShell } from "../test/fakeShell";
import { callApi } from "./backend";
import { addToProjectMutation, createProjectWithPapersMutation, invalidateLibrary, notAddedMessage, onGraphInvalidated } from "./cache";

afterEach(removeFakeShell);

function watched(client: QueryClient, key: unknown[], path: string) {
  const o = new QueryObserver(client, { queryKey: key, queryFn: () => callApi(path), staleTime: Infinity });
  return o.subscribe(() => undefined);
}

describe("invalidation", () => {
  it("deleting papers marks the graph stale without fetching it, calls the listener once and refetches the shown list", async () => {
    const { calls } = installFakeShell((req) => (req.path.startsWith("/api/graph") ? { papers: [] } : { papers: [{ source_id: "a" }] }));
    const client = new QueryClient({ defaultOptions: { queries: { retry: false } } });
    const stopGraph = watched(client, ["graph", false], "/api/graph");
    const stopList = watched(client, ["papers", "list", "published_desc"], "/api/papers?limit=5000&offset=0&sort=published&dir=desc");
    await new Promise((r) => setTimeout(r, 20));
    calls.length = 0;
    let fired = 0;
    const off = onGraphInvalidated(() => fired++);
    await invalidateLibrary(client);
    off();
    expect(fired).toBe(1);
    expect(calls.map((c) => c.path)).toEqual(["/api/papers?limit=5000&offset=0&sort=published&dir=desc"]);
    expect(client.getQueryState(["graph", false])?.isInvalidated).toBe(true);
    // An unregistered listener is not called again.
    await invalidateLibrary(client);
    expect(fired).toBe(1);
    stopGraph();
    stopList();
  });
});

describe("the shared add-to-project mutations", () => {
  function recorder() {
    const log = { error: undefined as string | null | undefined, selected: [] as string[], done: 0, cleared: 0 };
    return {
      log,
      cb: {
        setError: (t: string | null) => (log.error = t),
        selectFailed: (ids: string[]) => (log.selected = ids),
        clearName: () => log.cleared++,
        done: () => log.done++,
      },
    };
  }
  const client = new QueryClient();

  it.each([
    [1, 3, "1 of 3 papers could not be added"],
    [1, 1, "1 of 1 paper could not be added"],
  ])("%i of %i failing selects the failures and names them", async (failedCount, total, message) => {
    const ids = Array.from({ length: total }, (_, i) => `p${i}`);
    installFakeShell(() => ({ ok: true, failed: ids.slice(0, failedCount) }));
    const { log, cb } = recorder();
    const m = addToProjectMutation(client, cb);
    m.onMutate();
    const failed = await m.mutationFn({ projectId: 1, sourceIds: ids });
    m.onSuccess(failed, { projectId: 1, sourceIds: ids });
    expect(log).toMatchObject({ error: message, selected: ["p0"], done: 0 });
    expect(notAddedMessage(failedCount, total)).toBe(message);
  });

  it("creating with one failure clears the name and uses the singular", async () => {
    installFakeShell((req) => (req.path === "/api/projects" ? { project: { id: 2 } } : { failed: ["b"] }));
    const { log, cb } = recorder();
    const m = createProjectWithPapersMutation(client, cb);
    const r = await m.mutationFn({ name: "X", sourceIds: ["a", "b"] });
    m.onSuccess(r);
    expect(log).toMatchObject({ error: "Project created, but 1 paper could not be added", selected: ["b"], cleared: 1 });
  });
});
