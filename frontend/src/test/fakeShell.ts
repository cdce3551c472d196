// A stand-in for the desktop shell's bridge in unit tests: `api` requests go to a handler that
// answers like the router (a value, or a thrown {status, detail}), and every call is recorded.
import { vi } from "vitest";
import { env } from "../lib/backend";
import type { ShellBridge } from "../lib/ipc";

export interface ApiReq {
  method: string;
  path: string;
  body: unknown;
}

export type ApiHandler = (req: ApiReq) => unknown | Promise<unknown>;

export function installFakeShell(api: ApiHandler, commands: Record<string, (args: Record<string, unknown>) => unknown> = {}) {
  const calls: ApiReq[] = [];
  const invoke = vi.fn(async (command: string, args: Record<string, unknown> = {}) => {
    if (command === "api" || command === "share_api") {
      const req = args.req as ApiReq;
      calls.push(req);
      return await api(req);
    }
    const c = commands[command];
    if (!c) throw new Error(`unexpected command ${command}`);
    return await c(args);
  });
  env.isDesktopShell = true;
  window.__NORVEX_INTERNALS__ = { invoke } as Partial<ShellBridge> as ShellBridge;
  return { calls, invoke };
}

export function removeFakeShell() {
  env.isDesktopShell = false;
  delete window.__NORVEX_INTERNALS__;
}
