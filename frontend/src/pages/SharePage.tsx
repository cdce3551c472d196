// Shared projects: publish a project of this library as a ticket or encrypted, join one by
// ticket or invite, and watch and steer every share this device hosts or reads. All of it runs
// on this device's own node; outside the desktop shell the page only says so.
import { useEffect, useRef, useState, type ReactNode } from "react";
import { useIsMutating, useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { Button, LoadingSpinner, PulsingLogo } from "../components/ui";
import { TextInput } from "../components/forms";
import {
  isDesktopShell,
  joinShare,
  JOIN_CONNECTING_TEXT,
  memberCode,
  publishedSharesQuery,
  receivedSharesQuery,
  shareErrorText,
  syncShare,
  type ShareEntry,
} from "../lib/api/share";
import { failingShares, latestSync, plural, relativeAge, syncCountsFailed, syncReasonText, type PageRole } from "./share/model";
import { useCopy, useDelayedFlag, useMounted } from "./share/hooks";
import { SharingOffBanner } from "../components/SharingStatus";
import { Dot, POLL_MS, RECEIVED_KEY, refreshShareLists, SecretText, SYNC_ALL_KEY } from "./share/parts";
import { RegistryNotice } from "./share/RegistryNotice";
import { ShareCard } from "./share/ShareCard";
import { ShareProjectDialog } from "./share/ShareProjectDialog";
import { ShareSettingsDialog } from "./share/ShareSettingsDialog";

export const BROWSER_NOTICE = "Peer-to-peer sharing runs over the desktop app's network node and isn't available in the browser preview.";

// What a share carries, as the sync that brings a share into a library does it: papers join
// the project and keep the title they first arrived with, while project notes, annotations and
// paper tags follow later edits. Notes outside any project stay on this device.
export const WHAT_TRAVELS =
  "What travels: the project's papers (a paper's later title or abstract edits do not reach existing copies), its notes and annotations, and paper tags. Global notes, outside any project, stay on this device.";

export default function SharePage() {
  if (!isDesktopShell()) {
    return (
      <div className="mx-auto max-w-5xl p-6">
        <div className="rounded-md border border-border bg-panel p-4 text-sm text-muted">{BROWSER_NOTICE}</div>
      </div>
    );
  }
  return <ShellSharePage />;
}

function ShellSharePage() {
  const client = useQueryClient();
  const mounted = useMounted();
  const published = useQuery({ ...publishedSharesQuery(), refetchInterval: POLL_MS });
  const received = useQuery({ ...receivedSharesQuery(), refetchInterval: POLL_MS });
  const [projectDialog, setProjectDialog] = useState(false);
  const [settingsOf, setSettingsOf] = useState<{ shareId: string; role: PageRole } | null>(null);

  const hosted = published.data ?? [];
  const readings = received.data ?? [];
  const all = [...hosted, ...readings];
  const loaded = published.isSuccess && received.isSuccess;
  const failures = [published, received].filter((q) => q.isError).map((q) => shareErrorText(q.error));

  const openEntry = settingsOf ? (settingsOf.role === "Hoster" ? hosted : readings).find((e) => e.share_id === settingsOf.shareId) : undefined;
  // Unpublished, left or gone elsewhere: the dialog of a share no longer listed closes itself.
  const gone = settingsOf !== null && loaded && openEntry === undefined;
  if (gone) setSettingsOf(null);

  return (
    <div className="mx-auto max-w-6xl p-6">
      <div className="mb-5 flex flex-wrap items-start gap-4">
        <div className="min-w-0 flex-1">
          <h1 className="font-display text-2xl">Shared projects</h1>
          <p className="mt-1 text-sm text-muted">Libraries you share with collaborators over peer-to-peer tickets ; papers, notes and tags travel with the share.</p>
          <p className="mt-1 text-xs text-muted">{WHAT_TRAVELS}</p>
        </div>
        <SyncAllControl entries={all} />
        <Button onClick={() => setProjectDialog(true)}>Share a project</Button>
      </div>

      {/* Sharing as a whole, from the back end's own status answer: off, why and what to do. */}
      <SharingOffBanner className="mb-4" />
      {/* A registry set aside at start: the shares it named reach no member until published again. */}
      <RegistryNotice />
      <JoinBox onJoined={() => mounted.current && void client.invalidateQueries({ queryKey: RECEIVED_KEY })} />

      {failures.length > 0 && (
        <div className="mb-4 rounded-md border border-danger p-3 text-sm text-danger">Failed to load shared projects: {failures.join("; ")}</div>
      )}
      {published.isPending || received.isPending ? (
        <PulsingLogo size={48} className="flex justify-center py-10" />
      ) : all.length === 0 && failures.length === 0 ? (
        <p className="py-10 text-center text-muted">Invite collaborators to start sharing papers, tags and annotations.</p>
      ) : (
        <div className="grid grid-cols-1 gap-4 lg:grid-cols-2">
          {hosted.map((e) => (
            <ShareCard key={`Hoster:${e.share_id}`} share={e} role="Hoster" onSettings={() => setSettingsOf({ shareId: e.share_id, role: "Hoster" })} />
          ))}
          {readings.map((e) => (
            <ShareCard key={`Reader:${e.share_id}`} share={e} role="Reader" onSettings={() => setSettingsOf({ shareId: e.share_id, role: "Reader" })} />
          ))}
        </div>
      )}

      <ShareProjectDialog open={projectDialog} onClose={() => setProjectDialog(false)} />
      {settingsOf && openEntry && <ShareSettingsDialog share={openEntry} role={settingsOf.role} onClose={() => setSettingsOf(null)} />}
    </div>
  );
}

function JoinBox({ onJoined }: { onJoined: () => void }) {
  const mounted = useMounted();
  const [input, setInput] = useState("");
  const [joining, setJoining] = useState(false);
  const [joinError, setJoinError] = useState<string | null>(null);
  const [pendingReason, setPendingReason] = useState<string | null>(null);
  const [code, setCode] = useState<string | null>(null);
  const [codeError, setCodeError] = useState<string | null>(null);
  const { copied, copy } = useCopy();
  const slow = useDelayedFlag(joining);
  // The code once known, so a later click copies it without asking the node again.
  const known = useRef<string | null>(null);

  const join = async () => {
    const ticket = input.trim();
    if (joining || ticket === "") return;
    setJoining(true);
    setJoinError(null);
    setCodeError(null);
    setPendingReason(null);
    try {
      const answer = await joinShare(ticket);
      if (!mounted.current) return;
      setInput("");
      if (answer?.pending) setPendingReason(answer.reason ?? null);
      onJoined();
    } catch (err) {
      if (mounted.current) setJoinError(shareErrorText(err));
    } finally {
      if (mounted.current) setJoining(false);
    }
  };

  // The clipboard write starts inside the click, with the code still on its way: a browser
  // lets a page write the clipboard only while the click's user activation lasts, and asking
  // the node may take longer than that.
  const showCode = () => {
    setCodeError(null);
    setJoinError(null);
    const value = known.current !== null ? Promise.resolve(known.current) : memberCode();
    void copy("member-code", value);
    value.then(
      (text) => {
        known.current = text;
        if (mounted.current) setCode(text);
      },
      (err) => mounted.current && setCodeError(shareErrorText(err)),
    );
  };

  return (
    <div className="mb-5 rounded-xl border border-border bg-panel p-4">
      <div className="mb-3 flex items-center gap-2">
        <span aria-hidden="true" className="inline-block h-2.5 w-2.5 animate-pulse rounded-full bg-success" />
        <h2 className="font-semibold">Join a shared project</h2>
        <span className="font-mono text-xs text-muted">norVex p2p · paste a ticket or invite from another norVex</span>
      </div>
      <div className="flex gap-2">
        <TextInput
          aria-label="Share ticket or invite"
          placeholder="Paste a ticket or invite…"
          className="font-mono"
          value={input}
          spellCheck={false}
          autoComplete="off"
          onChange={(e) => setInput(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === "Enter") void join();
          }}
        />
        <Button disabled={joining || input.trim() === ""} onClick={() => void join()}>
          {joining ? <LoadingSpinner size={14} /> : "Join"}
        </Button>
      </div>
      <div className="mt-3 flex flex-wrap items-center gap-3">
        <Button variant="muted" size="sm" onClick={showCode}>
          {copied === "member-code" ? "Copied" : "Your member code"}
        </Button>
        <span className="text-xs text-muted">Send this to a host to be invited to an encrypted share.</span>
      </div>
      {code !== null && (
        <div className="mt-2">
          <SecretText label="Your member code" value={code} rows={2} />
        </div>
      )}
      {joinError && <p className="mt-2 text-sm text-danger">{joinError}</p>}
      {codeError && <p className="mt-2 text-sm text-danger">{codeError}</p>}
      {slow && <p className="mt-2 text-sm text-muted">{JOIN_CONNECTING_TEXT}</p>}
      {pendingReason && <p className="mt-2 text-sm text-muted">{pendingReason}</p>}
    </div>
  );
}

export function SyncAllControl({ entries }: { entries: ShareEntry[] }) {
  const client = useQueryClient();
  const anySync = useIsMutating({ mutationKey: SYNC_ALL_KEY }) > 0;
  const run = useMutation({
    mutationKey: SYNC_ALL_KEY,
    mutationFn: async (list: ShareEntry[]) => {
      let failed = 0;
      for (const e of list) {
        try {
          if (syncCountsFailed(await syncShare(e.share_id))) failed += 1;
        } catch {
          failed += 1;
        }
      }
      return { failed };
    },
    onSettled: () => refreshShareLists(client),
  });
  // A card's own sync started while no sync-all runs makes the last sync-all count stale. Told
  // by the mutation cache itself: a quick sync may start and end between two renders.
  const { reset } = run;
  useEffect(
    () =>
      client.getMutationCache().subscribe((event) => {
        if (event.type !== "added") return;
        const key = event.mutation.options.mutationKey;
        const cardSync = key?.length === 3 && key[0] === SYNC_ALL_KEY[0] && key[1] === SYNC_ALL_KEY[1];
        if (cardSync && client.isMutating({ mutationKey: SYNC_ALL_KEY, exact: true }) === 0) reset();
      }),
    [client, reset],
  );

  const last = latestSync(entries);
  const failed = run.data?.failed ?? 0;
  const failing = failingShares(entries);
  // The badge claims only what the shares' own state says: nothing while there is none,
  // the failing ones by name while any fails.
  let badge: ReactNode = null;
  if (anySync) {
    badge = (
      <>
        <LoadingSpinner size={12} /> Syncing changes…
      </>
    );
  } else if (failing.length > 0) {
    badge = (
      <>
        <Dot className="bg-danger" />
        <span className="text-danger">
          {failing.length} share{plural(failing.length)} failing to sync:{" "}
          {failing.map((e) => `${e.name || "(pending first sync)"} (since ${relativeAge(e.sync_failing_since)})`).join(", ")}
        </span>
      </>
    );
  } else if (last !== null) {
    badge = (
      <>
        <Dot className="bg-success" />
        All changes synced · Last sync {relativeAge(last)}
      </>
    );
  } else if (entries.length > 0) {
    badge = (
      <>
        <Dot className="bg-ink3" />
        Not synced yet
      </>
    );
  }
  return (
    <div className="flex flex-col items-end gap-1">
      <div className="flex items-center gap-2">
        {badge !== null && (
          <span data-testid="sync-badge" className="inline-flex items-center gap-2 rounded-full border border-border px-3 py-1 text-xs" title={failing.map((e) => syncReasonText(e.sync_error)).join("; ") || undefined}>
            {badge}
          </span>
        )}
        <Button variant="muted" disabled={anySync || entries.length === 0} onClick={() => run.mutate(entries)}>
          Sync now
        </Button>
      </div>
      {failed > 0 && (
        <span className="text-xs text-danger">
          {failed} share{plural(failed)} failed to sync
        </span>
      )}
    </div>
  );
}
