import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ApiError, callApi, callApiOn, callShareApi, env, errorText, fromRemoteError, shareErrorText, useBackendStore } from "./backend";
import type { ShellBridge } from "./ipc";

const remote = { id: "b1", label: "Lab", node_address: "norvexnode1" };
let invoke: ReturnType<typeof vi.fn>;

function shell(on: boolean) {
  env.isDesktopShell = on;
  if (on) {
    invoke = vi.fn();
    window.__NORVEX_INTERNALS__ = { invoke } as Partial<ShellBridge> as ShellBridge;
  } else {
    delete window.__NORVEX_INTERNALS__;
  }
}

beforeEach(() => {
  useBackendStore.setState({ defaultBackend: null });
});
afterEach(() => {
  shell(false);
  vi.unstubAllGlobals();
});

describe("IPC transport", () => {
  it("builds the request record", async () => {
    shell(true);
    invoke.mockResolvedValue({ papers: [] });
    await expect(callApi("/api/papers?limit=5")).resolves.toEqual({ papers: [] });
    expect(invoke).toHaveBeenLastCalledWith("api", { req: { method: "GET", path: "/api/papers?limit=5", body: null } });
    await callApi("/api/settings", { method: "patch", body: "{}" });
    expect(invoke).toHaveBeenLastCalledWith("api", { req: { method: "PATCH", path: "/api/settings", body: {} } });
  });

  it("follows the default backend at call time, and callApiOn stays local", async () => {
    shell(true);
    invoke.mockResolvedValue(1);
    useBackendStore.getState().setDefault(remote);
    await callApi("/api/stats");
    expect(invoke).toHaveBeenLastCalledWith("api_remote", { backendId: "b1", req: { method: "GET", path: "/api/stats", body: null } });
    await callApiOn("/api/settings");
    expect(invoke.mock.lastCall?.[0]).toBe("api");
    expect(JSON.parse(localStorage.getItem("norvex-backend")!)).toEqual({ state: { defaultBackend: remote }, version: 0 });
  });

  it.each([
    [{ kind: "remote", status: 409, detail: "busy" }, 409, "busy"],
    [{ kind: "remote" }, 500, "Remote error"],
    [{ kind: "invalid" }, 400, "Invalid request"],
    [{ kind: "transport", detail: "reset" }, 500, "reset"],
    [{ kind: "unreachable", detail: "x" }, 503, expect.stringMatching(/^Can't reach this node\./)],
    ["bare text", 500, "Remote request failed"],
  ])("maps remote rejection %j", async (rejection, status, message) => {
    shell(true);
    invoke.mockRejectedValue(rejection);
    useBackendStore.getState().setDefault(remote);
    const err = (await callApi("/api/x").catch((e: unknown) => e)) as ApiError;
    expect(err).toBeInstanceOf(ApiError);
    expect(err.name).toBe("ApiError");
    expect(err.status).toBe(status);
    expect(err.message).toEqual(message);
    expect(fromRemoteError(rejection).status).toBe(status);
  });

  it("maps local and share rejections", async () => {
    shell(true);
    invoke.mockRejectedValueOnce({ status: 404, detail: "route not found" }).mockRejectedValueOnce("bare");
    await expect(callApi("/api/nope")).rejects.toMatchObject({ status: 404, message: "route not found" });
    await expect(callApi("/api/nope")).rejects.toMatchObject({ status: 500, message: "Request failed" });
    invoke.mockRejectedValueOnce({ detail: "no" });
    await expect(callShareApi("POST", "/api/share/x", { a: 1 })).rejects.toMatchObject({ status: 500, message: "no" });
    expect(invoke).toHaveBeenLastCalledWith("share_api", { req: { method: "POST", path: "/api/share/x", body: { a: 1 } } });
  });

  it("refuses remote calls that cannot work before sending anything", async () => {
    shell(false);
    const fetchMock = vi.fn();
    vi.stubGlobal("fetch", fetchMock);
    useBackendStore.getState().setDefault(remote);
    await expect(callApi("/api/papers")).rejects.toMatchObject({ status: 500, message: "Remote backends require the desktop app" });
    shell(true);
    await expect(callApi("/api/upload", { method: "POST", body: new FormData() })).rejects.toMatchObject({
      status: 400,
      message: "Uploads aren't supported on a remote backend",
    });
    expect(invoke).not.toHaveBeenCalled();
    expect(fetchMock).not.toHaveBeenCalled();
  });

  it("fails on a malformed body with the parser's error", async () => {
    shell(true);
    const err = await callApi("/api/x", { method: "POST", body: "{nope" }).catch((e) => e);
    expect(err).toBeInstanceOf(SyntaxError);
    expect(invoke).not.toHaveBeenCalled();
  });
});

describe("HTTP transport", () => {
  const answer = (status: number, body: string) => vi.fn().mockResolvedValue(new Response(body, { status }));

  it.each([
    [404, JSON.stringify({ detail: "" }), "HTTP 404"],
    [404, "not json", "HTTP 404"],
    [422, JSON.stringify({ detail: "bad limit" }), "bad limit"],
  ])("rejects status %i body %s", async (status, body, message) => {
    vi.stubGlobal("fetch", answer(status, body));
    await expect(callApi("/api/x")).rejects.toMatchObject({ status, message });
  });

  it("resolves empty and JSON bodies and merges headers", async () => {
    const f = answer(200, "");
    vi.stubGlobal("fetch", f);
    await expect(callApi("/api/x", { method: "DELETE", headers: { "Content-Type": "text/x", A: "b" } })).resolves.toBeUndefined();
    expect(f.mock.lastCall?.[1].headers).toEqual({ "Content-Type": "text/x", A: "b" });
    vi.stubGlobal("fetch", answer(200, '{"a":1}'));
    await expect(callApi("/api/x")).resolves.toEqual({ a: 1 });
  });
});

describe("error texts", () => {
  it("uses fallbacks for non-errors", () => {
    expect(errorText("thrown text")).toBe("Unknown error");
    expect(errorText("x", "Paper not found.")).toBe("Paper not found.");
    expect(errorText(new ApiError(404, "gone"))).toBe("gone");
    expect(shareErrorText(new Error("plain"))).toBe("Unexpected sharing error");
    expect(shareErrorText(new ApiError(409, "conflict"))).toBe("conflict");
  });
});
