import { afterEach, describe, expect, it, vi } from "vitest";
import { installFakeShell, removeFakeShell } from "../test/fakeShell";
import { applyUpdate, checkForRelease, compareVersions, isCheckDue, RELEASE_PAGE } from "./updates";

afterEach(() => {
  removeFakeShell();
  vi.useRealTimers();
});

describe("compareVersions", () => {
  it.each([
    ["0.6.1", "0.6.0", 1],
    ["v0.6.1", "0.6.0", 1],
    ["0.6.0", "0.6.0", 0],
    ["0.7.0-beta.1", "0.6.0", 1],
    ["1.0.0-rc1", "1.0.0", -1],
    ["1.0", "1.0.0", 0],
    ["0.10.0", "0.9.9", 1],
    ["1.x", "1.0", 0],
    ["1.0.0-a", "1.0.0-b", 0],
  ])("%s against %s is %i", (a, b, expected) => {
    expect(compareVersions(a, b)).toBe(expected);
  });
});

describe("is a background check due", () => {
  const now = Date.UTC(2026, 0, 30);
  const day = 86_400_000;
  it.each([
    ["weekly", now - 6 * day, false],
    ["weekly", now - 7 * day, true],
    ["weekly", now + day, true],
    ["weekly", null, true],
    ["weekly", "soon", true],
    ["never", null, false],
    ["hourly", null, false],
    [undefined, null, false],
    ["daily", now - day + 1, false],
    ["monthly", now - 30 * day, true],
  ])("%s, last %s → %s", (freq, last, due) => {
    expect(isCheckDue(freq, last === null ? null : String(last), now)).toBe(due);
  });
});

describe("the release check", () => {
  const answer = (status: number, body: string) => vi.fn(async () => new Response(body, { status }));
  const inShell = () => installFakeShell(() => null, { "plugin:app|version": () => "0.6.0" });

  it.each([
    [404, "{}", { latest: null, hasUpdate: false }],
    [500, "{}", { error: "GitHub returned 500. Try again later." }],
    [200, "<html>", { error: "GitHub sent an unexpected response. Try again later." }],
    [200, JSON.stringify({ tag_name: " v0.7.0 ", html_url: "https://r.example/0.7.0" }), { latest: "0.7.0", hasUpdate: true, releaseUrl: "https://r.example/0.7.0" }],
    [200, JSON.stringify({ tag_name: "0.6.0", html_url: "javascript:alert(1)" }), { latest: "0.6.0", hasUpdate: false, releaseUrl: RELEASE_PAGE }],
    [200, JSON.stringify({ tag_name: "" }), { latest: null, hasUpdate: false }],
  ])("status %i %s", async (status, body, expected) => {
    inShell();
    const r = await checkForRelease(answer(status, body));
    expect(r).toMatchObject({ current: "0.6.0", ...expected });
    if (!("error" in expected)) expect(r.error).toBeUndefined();
  });

  it("gives up after 10 seconds of no answer", async () => {
    vi.useFakeTimers();
    const hang = vi.fn(
      (_url: RequestInfo | URL, init?: RequestInit) =>
        new Promise<Response>((_ok, fail) => init?.signal?.addEventListener("abort", () => fail(new DOMException("aborted", "AbortError")))),
    );
    const p = checkForRelease(hang as unknown as typeof fetch);
    await vi.advanceTimersByTimeAsync(9_999);
    let settled = false;
    void p.then(() => (settled = true));
    await Promise.resolve();
    expect(settled).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    await expect(p).resolves.toMatchObject({ error: "Couldn't reach GitHub. Check your connection and try again." });
  });

  it("in a plain browser knows no version and cannot install", async () => {
    const r = await checkForRelease(answer(200, JSON.stringify({ tag_name: "9.9.9" })));
    expect(r).toMatchObject({ current: null, latest: "9.9.9", hasUpdate: false });
    await expect(applyUpdate(null)).rejects.toThrow(/desktop app/);
  });

  it("installs through the updater, or the package, then restarts", async () => {
    const { invoke } = installFakeShell(() => null, {
      "plugin:updater|check": () => null,
      apply_linux_package_update: () => null,
      "plugin:process|restart": () => null,
    });
    await expect(applyUpdate(null)).rejects.toThrow("No update found.");
    expect(invoke.mock.calls.map((c) => c[0])).toEqual(["plugin:updater|check"]);
    await applyUpdate("deb");
    expect(invoke.mock.calls.map((c) => c[0]).slice(1)).toEqual(["apply_linux_package_update", "plugin:process|restart"]);
  });

  it("installs the update the check found by its rid, and restarts only after it is in place", async () => {
    let installed = false;
    const { invoke } = installFakeShell(() => null, {
      "plugin:updater|check": () => ({ rid: 7, currentVersion: "0.6.0", version: "0.7.0", date: null, body: null }),
      "plugin:updater|download_and_install": () => {
        if (installed) throw new Error("The update's signature does not verify against the updater key");
        installed = true;
        return null;
      },
      "plugin:process|restart": () => null,
    });
    await applyUpdate(null);
    expect(invoke.mock.calls.map((c) => [c[0], c[1]])).toEqual([
      ["plugin:updater|check", {}],
      ["plugin:updater|download_and_install", { rid: 7 }],
      ["plugin:process|restart", {}],
    ]);
    invoke.mockClear();
    await expect(applyUpdate(null)).rejects.toThrow("does not verify");
    expect(invoke.mock.calls.map((c) => c[0])).not.toContain("plugin:process|restart");
  });

  it("keeps the shell's own message, which it rejects with as a plain string", async () => {
    const { invoke } = installFakeShell(() => null, {
      apply_linux_package_update: () => Promise.reject("Could not launch pkexec: No such file or directory"),
      "plugin:process|restart": () => null,
    });
    await expect(applyUpdate("deb")).rejects.toThrow(new Error("Could not launch pkexec: No such file or directory"));
    expect(invoke.mock.calls.map((c) => c[0])).toEqual(["apply_linux_package_update"]);
  });
});
