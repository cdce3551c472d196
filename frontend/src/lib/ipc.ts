// The desktop shell injects its bridge object into the application's own top frame only.
export interface ShellBridge {
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): number;
  unlisten(id: number): void;
  convertFileSrc(path: string): string;
  metadata: { currentWindow: { label: string }; currentWebview: { label: string } };
}

declare global {
  interface Window {
    __NORVEX_INTERNALS__?: ShellBridge;
  }
}

export function shellBridge(): ShellBridge | undefined {
  return typeof window !== "undefined" ? window.__NORVEX_INTERNALS__ : undefined;
}

export const isDesktopShell: boolean = typeof window !== "undefined" && !!shellBridge();

export function invoke<T = unknown>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  const bridge = shellBridge();
  if (!bridge) return Promise.reject(new Error("not running inside the desktop app"));
  return bridge.invoke(command, args) as Promise<T>;
}
