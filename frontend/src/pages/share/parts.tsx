// Small pieces the share page, its dialogs and panels have in common.
import type { ReactNode } from "react";
import { useQueryClient, type QueryClient } from "@tanstack/react-query";

import { PUBLISHED_KEY, RECEIVED_KEY } from "../../lib/api/share";

export { PUBLISHED_KEY, RECEIVED_KEY };
export const settingsKey = (shareId: string) => ["share", "settings", shareId] as const;
export const membersKey = (shareId: string) => ["share", "members", shareId] as const;
export const presenceKey = (shareId: string) => ["share", "presence", shareId] as const;
export const SYNC_ALL_KEY = ["share", "sync"] as const;
export const syncKey = (shareId: string) => ["share", "sync", shareId] as const;
export const importKey = (shareId: string) => ["share", "import-received", shareId] as const;
export const POLL_MS = 60_000;

export function refreshShareLists(client: QueryClient): Promise<unknown> {
  return Promise.all([client.invalidateQueries({ queryKey: PUBLISHED_KEY }), client.invalidateQueries({ queryKey: RECEIVED_KEY })]);
}

export function useRefreshShareLists(): () => Promise<unknown> {
  const client = useQueryClient();
  return () => refreshShareLists(client);
}

export function Pill({ className = "", children }: { className?: string; children: ReactNode }) {
  return <span className={`inline-flex items-center gap-1 rounded-full border border-border px-2 py-0.5 text-[11px] ${className}`}>{children}</span>;
}

export function Dot({ className }: { className: string }) {
  return <span aria-hidden="true" className={`inline-block h-2 w-2 shrink-0 rounded-full ${className}`} />;
}

// A ticket, invite or member code shown for copying by hand: read-only, all of it selected on focus.
export function SecretText({ label, value, rows }: { label: string; value: string; rows: number }) {
  return (
    <textarea
      readOnly
      aria-label={label}
      rows={rows}
      value={value}
      spellCheck={false}
      onFocus={(e) => e.currentTarget.select()}
      // A click after the focus would put the caret where it landed and drop the selection.
      onClick={(e) => e.currentTarget.select()}
      className="w-full resize-none break-all rounded-md border border-border bg-bg p-2 font-mono text-xs text-text"
    />
  );
}
