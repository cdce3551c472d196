import { QueryClient } from "@tanstack/react-query";
import { afterEach, describe, expect, it } from "vitest";
import { installFakeShell, removeFakeShell } from "../test/fakeShell";
import { firstSettingsQuery, settingsQuery } from "./settings";

afterEach(() => {
  removeFakeShell();
  delete window.__NORVEX_FIRST_SETTINGS__;
});

describe("first settings read", () => {
  it("uses the answer the page asked for early, once", async () => {
    const shell = installFakeShell(() => ({ theme: "from-bridge" }));
    window.__NORVEX_FIRST_SETTINGS__ = Promise.resolve({ theme: "early" });
    const client = new QueryClient();
    await client.prefetchQuery(firstSettingsQuery());
    expect(client.getQueryData(["settings"])).toEqual({ theme: "early" });
    expect(shell.calls).toEqual([]);
    expect(window.__NORVEX_FIRST_SETTINGS__).toBeUndefined();
    // Every later read is a request of its own.
    expect(firstSettingsQuery()).toBe(settingsQuery);
    await expect(client.fetchQuery({ ...firstSettingsQuery(), staleTime: 0 })).resolves.toEqual({ theme: "from-bridge" });
    expect(shell.calls).toEqual([{ method: "GET", path: "/api/settings", body: null }]);
  });

  it("a failed early answer leaves the next reader to ask again", async () => {
    const shell = installFakeShell(() => ({ theme: "from-bridge" }));
    window.__NORVEX_FIRST_SETTINGS__ = Promise.reject({ status: 500, detail: "database is locked" });
    window.__NORVEX_FIRST_SETTINGS__.catch(() => undefined);
    const client = new QueryClient({ defaultOptions: { queries: { retry: false } } });
    await client.prefetchQuery(firstSettingsQuery());
    expect(client.getQueryState(["settings"])?.status).toBe("error");
    await expect(client.fetchQuery(settingsQuery)).resolves.toEqual({ theme: "from-bridge" });
    expect(shell.calls).toHaveLength(1);
  });

  it("asks the shell itself where the page asked for nothing", () => {
    expect(firstSettingsQuery()).toBe(settingsQuery);
  });
});
