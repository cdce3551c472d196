// The remote-backend commands of the desktop shell; failures become ApiErrors.
import { callRemoteCommand, env, type Backend } from "../backend";

export function isDesktopShell(): boolean {
  return env.isDesktopShell;
}

export function listRemoteBackends(): Promise<Backend[]> {
  return callRemoteCommand<Backend[]>("remote_backends_list");
}

export function addRemoteBackend(label: string, address: string): Promise<unknown> {
  return callRemoteCommand("remote_backend_add", { label: label.trim(), address });
}

export function removeRemoteBackend(id: string): Promise<unknown> {
  return callRemoteCommand("remote_backend_remove", { id });
}

export function remoteMemberCode(): Promise<string> {
  return callRemoteCommand<string>("remote_member_code");
}

// The path of the local cached copy of a remote paper's PDF; versions of 0 or less name none.
export function remotePdf(backendId: string, sourceId: string, version?: number | null): Promise<string> {
  const args: Record<string, unknown> = { backendId, sourceId };
  if (version !== undefined && version !== null && version > 0) args.version = version;
  return callRemoteCommand<string>("remote_pdf", args);
}
