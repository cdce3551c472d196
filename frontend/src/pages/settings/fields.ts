// The rules behind the settings fields: how a field is seeded from the server, the request
// counter that keeps a slow older save from overwriting a newer one, and the checks each field
// makes before it saves.
import { useCallback, useEffect, useRef, useState } from "react";
import { ApiError } from "../../lib/backend";

// ---- seeding ----

// once: takes the server value the first time it arrives, never again;
// follow: overwritten whenever the server value differs from the one last copied;
// effect: overwritten whenever the server value changes.
export type SeedWay = "once" | "follow" | "effect";

export interface SeedState {
  text: string;
  copied: string | undefined;
  seeded: boolean;
}

export function seedStep(way: SeedWay, state: SeedState, server: string | undefined): SeedState {
  if (server === undefined) return state;
  switch (way) {
    case "once":
      return state.seeded ? state : { text: server, copied: server, seeded: true };
    case "follow":
      return state.copied === server ? state : { text: server, copied: server, seeded: true };
    case "effect":
      return state.seeded && state.copied === server ? state : { text: server, copied: server, seeded: true };
  }
}

// A text field seeded from a server value (undefined while the settings load).
export function useSeededField(way: SeedWay, server: string | undefined, initial = "") {
  const [state, setState] = useState<SeedState>(() => seedStep(way, { text: initial, copied: undefined, seeded: false }, server));
  const next = seedStep(way, state, server);
  if (next !== state) setState(next);
  const setText = useCallback((text: string) => setState((s) => ({ ...s, text })), []);
  return [next.text, setText] as const;
}

// ---- the request counter ----

export class RequestCounter {
  private n = 0;
  start(): number {
    return ++this.n;
  }
  isLatest(token: number): boolean {
    return token === this.n;
  }
}

// Runs a save and hands its outcome on only when no later save started meanwhile; outcomes
// that arrive after the field was unmounted are dropped.
export function useRequestCounter() {
  const counter = useRef(new RequestCounter());
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);
  return useCallback(function run<T>(work: () => Promise<T>, onOk: (v: T) => void, onError: (e: unknown) => void): Promise<void> {
    const token = counter.current.start();
    const live = () => mounted.current && counter.current.isLatest(token);
    return work().then(
      (v) => {
        if (live()) onOk(v);
      },
      (e) => {
        if (live()) onError(e);
      },
    );
  }, []);
}

// ---- field checks ----

export function formatByteSize(n: number): string {
  if (n < 1024) return `${n} B`;
  if (n < 1024 ** 2) return `${(n / 1024).toFixed(1)} KB`;
  if (n < 1024 ** 3) return `${(n / 1024 ** 2).toFixed(1)} MB`;
  return `${(n / 1024 ** 3).toFixed(1)} GB`;
}

// The PDF storage limit: a whole number of megabytes, at least 1; anything else keeps Save off.
export function parsePdfLimit(text: string): number | null {
  const t = text.trim();
  if (!/^\d+$/.test(t)) return null;
  const n = Number(t);
  return n >= 1 ? n : null;
}

export type BlurOutcome<T> = { kind: "unchanged"; text: string } | { kind: "invalid"; message: string } | { kind: "save"; value: T };

export function feedUrlBlur(text: string, server: string): BlurOutcome<string> {
  const t = text.trim();
  if (t === server) return { kind: "unchanged", text: t };
  if (t !== "" && !/^https?:\/\//i.test(t)) return { kind: "invalid", message: "Must be http:// or https://" };
  return { kind: "save", value: t };
}

export function retentionBlur(text: string, server: string): BlurOutcome<number> {
  const t = text.trim();
  if (t === server) return { kind: "unchanged", text: t };
  if (!/^\d+$/.test(t) || Number(t) < 1) return { kind: "invalid", message: "Must be a positive whole number" };
  return { kind: "save", value: Number(t) };
}

// The leading decimal number of the text, when above 0; anything else puts the stored value back.
export function parseMaxHistory(text: string): number | null {
  const m = /^\s*(\d+)/.exec(text);
  if (!m) return null;
  const n = parseInt(m[1], 10);
  return n > 0 ? n : null;
}

const s = (n: number, one: string, many: string) => (n === 1 ? one : many);

export function versionCheckText(checked: number, found: number): string {
  const tail = found === 0 ? "no new versions" : found === 1 ? "found 1 new version" : `found ${found} new versions`;
  return `Checked ${checked} ${s(checked, "paper", "papers")}, ${tail}`;
}

export function versionCheckError(err: unknown): string {
  return err instanceof ApiError && err.status === 409
    ? "A check is already running."
    : "Version check failed. arXiv may be unreachable or rate-limiting. Try again in a minute.";
}

export function orcidText(checked: number, updated: number): string {
  const tail = updated === 0 ? "no ORCIDs found" : updated === 1 ? "filled 1 ORCID" : `filled ${updated} ORCIDs`;
  return `Checked ${checked} ${s(checked, "author", "authors")}, ${tail}`;
}

export function orcidErroredText(errored: number): string {
  return `${errored} ${s(errored, "lookup", "lookups")} failed. CrossRef/OpenAlex may be rate-limiting; try again shortly.`;
}

export function orcidError(err: unknown): string {
  return err instanceof ApiError && err.status === 409
    ? "A backfill is already running."
    : "ORCID backfill failed. CrossRef/OpenAlex may be unreachable. Try again in a minute.";
}

export function pendingText(pending: number): string {
  if (pending === 0) return "Every paper is indexed.";
  return pending === 1 ? "1 paper not indexed yet." : `${pending} papers not indexed yet.`;
}

export function paperCountText(n: number): string {
  return `${n} ${s(n, "paper", "papers")}`;
}

export function firstAuthorText(authors: string[] | null | undefined): string | null {
  if (!authors || authors.length === 0) return null;
  return authors.length > 1 ? `${authors[0]} et al.` : authors[0];
}

export function membershipQuestion(count: number): string {
  return `It belonged to ${count} ${s(count, "project", "projects")} before deletion. Keep those memberships?`;
}

// The message of a failed action, or the action's own fallback when the error carries none.
export function messageOf(err: unknown, fallback: string): string {
  return err instanceof Error && err.message !== "" ? err.message : fallback;
}

export const str = (v: unknown): string | undefined => (typeof v === "string" ? v : undefined);
