// One share on the page: what it holds, how its sync stands, and what can be done with it.
import { useEffect, useRef, useState } from "react";
import { Lock, Settings } from "lucide-react";
import { useIsMutating, useMutation, useQueryClient } from "@tanstack/react-query";
import { Button, LoadingSpinner } from "../../components/ui";
import { invalidatePapers } from "../../lib/cache";
import { downloadSharedPdf, receivedPapers, shareErrorText, syncShare, type ShareEntry, type SyncResult } from "../../lib/api/share";
import { copyText, downloadResultText, downloadSharedPdfs, plural, relativeAge, syncedText, syncReasonText, type DownloadResult, type PageRole } from "./model";
import { useMounted } from "./hooks";
import { Dot, Pill, refreshShareLists, SYNC_ALL_KEY, syncKey } from "./parts";
import { useImportReceived } from "./useImportReceived";

export function ShareCard({ share, role, onSettings }: { share: ShareEntry; role: PageRole; onSettings: () => void }) {
  const client = useQueryClient();
  const id = share.share_id;
  const reader = role === "Reader";
  const allRunning = useIsMutating({ mutationKey: SYNC_ALL_KEY, exact: true }) > 0;

  const sync = useMutation({
    mutationKey: syncKey(id),
    mutationFn: () => syncShare(id),
    onSettled: () => refreshShareLists(client),
  });
  // A refreshed entry (a new sync time, pausing) makes the last result stale.
  const stamp = `${share.synced_at ?? ""}|${share.paused}`;
  const [syncStamp, setSyncStamp] = useState<string | null>(null);
  const showSync = syncStamp === stamp && (sync.isSuccess || sync.isError);
  const runSync = () => {
    setSyncStamp(stamp);
    sync.mutate();
  };

  const importer = useImportReceived(id);
  const download = usePdfDownload(id, share.project_fk ?? null);
  const syncing = sync.isPending;
  const revoked = reader && share.revoked === true;
  const failing = !share.paused && !!share.sync_error;

  return (
    <div className="flex flex-col gap-2 rounded-xl border border-border bg-panel p-4">
      <div className="flex flex-wrap items-center gap-2">
        <span aria-hidden="true" className={`inline-block h-2.5 w-2.5 rounded-sm ${reader ? "bg-ink3" : "bg-accent"}`} />
        <span className="min-w-0 truncate font-semibold">{share.name || "(pending first sync)"}</span>
        {share.e2ee && (
          <span role="img" aria-label="End-to-end encrypted" title="End-to-end encrypted" className="text-muted">
            <Lock size={14} />
          </span>
        )}
        {reader && share.pending && <Pill className="text-muted">Pending</Pill>}
        <Pill className={revoked || failing ? "border-danger text-danger" : ""}>
          {syncing ? (
            <>
              <LoadingSpinner size={10} /> Syncing
            </>
          ) : revoked ? (
            <>
              <Dot className="bg-danger" />
              Revoked
            </>
          ) : failing ? (
            <>
              <Dot className="bg-danger" />
              Sync failing
            </>
          ) : (
            <>
              <Dot className={share.synced_at ? "bg-success" : "bg-ink3"} />
              {share.synced_at ? "Synced" : "Not synced"}
            </>
          )}
        </Pill>
        <Pill className={reader ? "text-muted" : "border-accent text-accent"}>{role}</Pill>
      </div>
      {share.description && <p className="truncate text-sm text-muted">{share.description}</p>}
      <div className="flex items-center gap-2 text-xs text-muted">
        <Dot className={share.paused ? "bg-ink3" : "bg-accent"} />
        <span>
          {share.paused
            ? "Sync paused"
            : reader && share.pending
              ? "Waiting for the host, nothing has arrived yet"
              : (failing || revoked) && share.synced_at
                ? `Last synced ${relativeAge(share.synced_at)}`
                : syncedText(share.synced_at)}
          {" · "}
          {copyText(role, share)}
        </span>
      </div>
      {failing && !showSync && (
        <p className="text-xs text-danger">
          {syncReasonText(share.sync_error)} · failing since {relativeAge(share.sync_failing_since)}
        </p>
      )}
      <div className="flex gap-4">
        <Count n={share.paper_count} word="paper" />
        <Count n={share.note_count} word="note" />
        <Count n={share.tag_count} word="tag" />
      </div>
      <div className="flex flex-wrap items-center justify-end gap-2">
        {reader && share.e2ee && share.project_fk != null && !revoked && (
          <>
            <Button variant="muted" size="sm" disabled={download.running} onClick={() => void download.start()}>
              {download.running ? (
                <span className="inline-flex items-center gap-1">
                  <LoadingSpinner size={10} /> {download.progress.done}/{download.progress.total}
                </span>
              ) : (
                "Download PDFs"
              )}
            </Button>
            {download.running && (
              <Button variant="ghost" size="sm" onClick={download.cancel}>
                Cancel
              </Button>
            )}
          </>
        )}
        {reader && !share.pending && share.project_fk == null && (
          <Button size="sm" disabled={importer.busy} onClick={() => importer.run()}>
            {importer.busy ? <LoadingSpinner size={10} /> : "Import to library"}
          </Button>
        )}
        <Button variant="muted" size="sm" disabled={syncing || allRunning || share.paused} onClick={runSync}>
          {syncing ? <LoadingSpinner size={10} /> : "Sync now"}
        </Button>
        <Button variant="ghost" size="sm" aria-label="Share settings" title="Share settings" onClick={onSettings}>
          <Settings size={14} />
        </Button>
      </div>
      {showSync && <SyncLines result={sync.data} error={sync.error} />}
      {importer.error && <p className="text-xs text-danger">{importer.error}</p>}
      {download.error && <p className="text-xs text-danger">{download.error}</p>}
      {download.result && (
        <p className={`text-xs ${download.result.failed.length > 0 ? "text-danger" : "text-muted"}`}>{downloadResultText(download.result)}</p>
      )}
    </div>
  );
}

function Count({ n, word }: { n: number; word: string }) {
  return (
    <span className="text-sm text-muted">
      <span className="font-display text-lg text-text">{n}</span> {word}
      {plural(n)}
    </span>
  );
}

function SyncLines({ result, error }: { result: SyncResult | undefined; error: Error | null }) {
  const lines = [];
  if (error || !result?.synced || result.reason) {
    const muted = result?.synced === true && result.pending === true;
    lines.push(
      <p key="reason" className={`text-xs ${muted && !error ? "text-muted" : "text-danger"}`}>
        {error ? shareErrorText(error) : syncReasonText(result?.reason)}
      </p>,
    );
  }
  if (!error && result?.synced && result.applied != null) {
    lines.push(
      <p key="counts" className="font-mono text-[11px] text-muted">
        applied {result.applied} · no key {result.no_key ?? 0} · failed {result.failed ?? 0}
      </p>,
    );
  }
  return <>{lines}</>;
}

// The shared PDFs of an imported encrypted share, one paper at a time, with its stops. Leaving
// the page asks the run to stop before its next paper.
function usePdfDownload(shareId: string, projectFk: number | null) {
  const client = useQueryClient();
  const mounted = useMounted();
  const cancelled = useRef(false);
  const [running, setRunning] = useState(false);
  const [progress, setProgress] = useState({ done: 0, total: 0 });
  const [outcome, setOutcome] = useState<{ projectFk: number | null; result: DownloadResult | null; error: string | null } | null>(null);
  useEffect(
    () => () => {
      cancelled.current = true;
    },
    [],
  );
  const start = async () => {
    if (running) return;
    cancelled.current = false;
    setRunning(true);
    setOutcome(null);
    try {
      const result = await downloadSharedPdfs({
        papers: () => receivedPapers(shareId),
        download: (sourceId) => downloadSharedPdf(shareId, sourceId),
        cancelled: () => cancelled.current,
        progress: (done, total) => mounted.current && setProgress({ done, total }),
      });
      if (!mounted.current) return;
      setOutcome({ projectFk, result, error: null });
      void invalidatePapers(client);
    } catch (err) {
      if (mounted.current) setOutcome({ projectFk, result: null, error: shareErrorText(err) });
    } finally {
      if (mounted.current) setRunning(false);
    }
  };
  // A result belongs to the project the share was imported into; a new one clears it.
  const current = outcome && outcome.projectFk === projectFk ? outcome : null;
  return {
    running,
    progress,
    start,
    cancel: () => {
      cancelled.current = true;
    },
    result: current?.result ?? null,
    error: current?.error ?? null,
  };
}
