import { create } from "zustand";
import { persist } from "zustand/middleware";
import { invoke, isDesktopShell as shellPresent } from "./ipc";

export interface Backend {
  id: string;
  label: string;
  node_address: string;
}

export class ApiError extends Error {
  status: number;
  constructor(status: number, message: string) {
    super(message);
    this.name = "ApiError";
    this.status = status;
  }
}

export interface RequestOptions {
  method?: string;
  body?: string | FormData | null;
  headers?: Record<string, string>;
  signal?: AbortSignal;
}

interface BackendState {
  defaultBackend: Backend | null;
  setDefault: (backend: Backend | null) => void;
}

export const useBackendStore = create<BackendState>()(
  persist(
    (set) => ({
      defaultBackend: null,
      setDefault: (backend) => set({ defaultBackend: backend }),
    }),
    { name: "norvex-backend", version: 0 },
  ),
);

// Tests flip this; the application reads it once at load.
export const env = { isDesktopShell: shellPresent };

const UNREACHABLE =
  "Can't reach this node. It may be offline, or this device isn't admitted yet. Check Settings → Remote backends and send your member code to the node operator.";

function record(err: unknown): Record<string, unknown> | null {
  return err !== null && typeof err === "object" ? (err as Record<string, unknown>) : null;
}

function text(v: unknown): string | undefined {
  return typeof v === "string" && v !== "" ? v : undefined;
}

export function fromRemoteError(err: unknown): ApiError {
  const r = record(err);
  const detail = text(r?.detail);
  switch (r?.kind) {
    case "unreachable":
      return new ApiError(503, UNREACHABLE);
    case "remote":
      return new ApiError(typeof r.status === "number" ? r.status : 500, detail ?? "Remote error");
    case "invalid":
      return new ApiError(400, detail ?? "Invalid request");
    default:
      return new ApiError(500, detail ?? "Remote request failed");
  }
}

function fromLocalError(err: unknown): ApiError {
  const r = record(err);
  return new ApiError(typeof r?.status === "number" ? r.status : 500, text(r?.detail) ?? "Request failed");
}

export function errorText(err: unknown, fallback = "Unknown error"): string {
  return err instanceof Error ? err.message : fallback;
}

export function shareErrorText(err: unknown): string {
  return err instanceof ApiError ? err.message : "Unexpected sharing error";
}

function isFormUpload(body: unknown): boolean {
  return typeof FormData !== "undefined" && body instanceof FormData;
}

async function viaIpc(path: string, options: RequestOptions, backend: Backend | null): Promise<unknown> {
  const method = (options.method ?? "GET").toUpperCase();
  const body = typeof options.body === "string" ? JSON.parse(options.body) : null;
  const req = { method, path, body };
  if (backend) {
    try {
      return await invoke("api_remote", { backendId: backend.id, req });
    } catch (err) {
      throw fromRemoteError(err);
    }
  }
  try {
    return await invoke("api", { req });
  } catch (err) {
    throw fromLocalError(err);
  }
}

async function viaHttp(path: string, options: RequestOptions): Promise<unknown> {
  const headers = isFormUpload(options.body)
    ? options.headers
    : { "Content-Type": "application/json", ...(options.headers ?? {}) };
  const res = await fetch(path, {
    method: options.method ?? "GET",
    body: options.body ?? undefined,
    signal: options.signal,
    headers,
  });
  const bodyText = await res.text();
  if (res.status < 200 || res.status > 299) {
    let message = `HTTP ${res.status}`;
    try {
      const detail = text(record(JSON.parse(bodyText))?.detail);
      if (detail) message = detail;
    } catch {
      // not JSON: keep the status text
    }
    throw new ApiError(res.status, message);
  }
  return bodyText === "" ? undefined : JSON.parse(bodyText);
}

export async function callApiOn<T = unknown>(
  path: string,
  options: RequestOptions = {},
  backend: Backend | null = null,
): Promise<T> {
  // A malformed body text fails before any transport is chosen, with the parser's own error.
  if (typeof options.body === "string") JSON.parse(options.body);
  if (backend) {
    if (!env.isDesktopShell) throw new ApiError(500, "Remote backends require the desktop app");
    if (isFormUpload(options.body)) throw new ApiError(400, "Uploads aren't supported on a remote backend");
    return (await viaIpc(path, options, backend)) as T;
  }
  if (env.isDesktopShell && !isFormUpload(options.body)) return (await viaIpc(path, options, null)) as T;
  return (await viaHttp(path, options)) as T;
}

export function callApi<T = unknown>(path: string, options: RequestOptions = {}): Promise<T> {
  return callApiOn<T>(path, options, useBackendStore.getState().defaultBackend);
}

export async function callShareApi<T = unknown>(method: string, path: string, body?: unknown): Promise<T> {
  try {
    return (await invoke("share_api", { req: { method, path, body: body ?? null } })) as T;
  } catch (err) {
    throw fromLocalError(err);
  }
}

export async function callRemoteCommand<T = unknown>(
  command: string,
  args: Record<string, unknown> = {},
): Promise<T> {
  try {
    return (await invoke(command, args)) as T;
  } catch (err) {
    throw fromRemoteError(err);
  }
}

export function backendLabel(backend: Backend | null): string | null {
  if (!backend) return null;
  return backend.label.trim() || "Remote backend";
}

// After a backend is removed the default stays unless it was the removed one.
export function defaultAfterRemoval(current: Backend | null, removedId: string): Backend | null {
  return current && current.id === removedId ? null : current;
}
