// One share's settings: sync direction, pausing, the local project it is linked to, the member
// and presence panels of an encrypted share, its read-only history, and unpublish or leave.
import { useState, type ReactNode } from "react";
import { Lock } from "lucide-react";
import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { Modal } from "../../components/Modal";
import { Button, LoadingSpinner, Select } from "../../components/ui";
import { HistoryDialog } from "../../components/history/HistoryDialog";
import { listLocalProjects } from "../../lib/api/projects";
import {
  getShareSettings,
  leaveReceived,
  putShareSettings,
  shareErrorText,
  unlinkReceived,
  unpublishShare,
  type ShareEntry,
  type ShareSettings,
  type SyncDirection,
} from "../../lib/api/share";
import { invalidateProjects } from "../../lib/cache";
import type { PageRole } from "./model";
import { MembersPanel } from "./MembersPanel";
import { PresencePanel } from "./PresencePanel";
import { refreshShareLists, settingsKey } from "./parts";
import { useImportReceived } from "./useImportReceived";

export const LEAVE_NOT_FORGOTTEN =
  "The mirror is gone, but the peer-to-peer node was offline so its registration survived — rejoining now would reuse the same document. Start the app with networking available and leave again.";

const DIRECTIONS: Array<{ value: SyncDirection; label: string }> = [
  { value: "two_way", label: "Two-way" },
  { value: "shared_to_local", label: "Shared → local only" },
  { value: "local_to_shared", label: "Local → shared only" },
];

export function ShareSettingsDialog({ share, role, onClose }: { share: ShareEntry; role: PageRole; onClose: () => void }) {
  const client = useQueryClient();
  const id = share.share_id;
  const hoster = role === "Hoster";
  const [historyOpen, setHistoryOpen] = useState(false);
  const [armed, setArmed] = useState(false);
  const [notForgotten, setNotForgotten] = useState(false);

  const settings = useQuery({ queryKey: settingsKey(id), queryFn: () => getShareSettings(id) });
  const active = useQuery({ queryKey: ["projects", "active", "local"], queryFn: () => listLocalProjects("active") });
  const archived = useQuery({ queryKey: ["projects", "archived", "local"], queryFn: () => listLocalProjects("archived") });
  const locals = [...(active.data ?? []), ...(archived.data ?? [])];
  // The list entry names the project the share is bound to, hosted or imported alike; the
  // share id on the local project is the fallback for an entry that does not.
  const local =
    share.project_fk != null ? locals.find((p) => p.id === share.project_fk) : hoster ? locals.find((p) => p.share_id === id) : undefined;
  const localsLoading = active.isPending || archived.isPending;

  const update = useMutation({
    mutationFn: (change: Partial<ShareSettings>) => putShareSettings(id, change),
    onSuccess: (stored) => {
      client.setQueryData(settingsKey(id), stored);
      return refreshShareLists(client);
    },
  });
  const importer = useImportReceived(id);
  const unlink = useMutation({
    mutationFn: () => unlinkReceived(id),
    onSuccess: () => Promise.all([refreshShareLists(client), invalidateProjects(client)]),
  });
  const leave = useMutation({
    mutationFn: () => leaveReceived(id),
    onSuccess: async (answer) => {
      await refreshShareLists(client);
      if (answer?.forgotten === false) setNotForgotten(true);
      else onClose();
    },
  });
  const unpublish = useMutation({
    mutationFn: () => unpublishShare(id),
    onSuccess: async () => {
      await refreshShareLists(client);
      onClose();
    },
  });

  const paused = settings.data ? settings.data.paused : share.paused;
  const direction = settings.data?.direction ?? "two_way";
  const controlsOff = settings.isPending || settings.isError || update.isPending;
  const firstError = [
    update.isError && update.error,
    importer.error,
    unlink.isError && unlink.error,
    leave.isError && leave.error,
    unpublish.isError && unpublish.error,
    settings.isError && settings.error,
  ].find((e) => e);
  const errorLine = typeof firstError === "string" ? firstError : firstError ? shareErrorText(firstError) : null;
  const ending = leave.isPending || unpublish.isPending;
  const showMembers = share.e2ee && (hoster || share.role === "admin" || share.role === "co-admin");

  return (
    <>
      <Modal open onClose={onClose} title={`Settings: ${share.name || "pending share"}`} size="xl">
        <div className="flex flex-col gap-4 text-sm">
          {share.e2ee && (
            <p className="flex items-center gap-2 text-muted">
              <Lock size={14} /> End-to-end encrypted · syncs every 5 minutes
            </p>
          )}
          <Row label="Sync direction">
            <Select
              aria-label="Sync direction"
              value={direction}
              disabled={controlsOff}
              onChange={(e) => update.mutate({ direction: e.target.value as SyncDirection })}
            >
              {DIRECTIONS.map((d) => (
                <option key={d.value} value={d.value}>
                  {d.label}
                </option>
              ))}
            </Select>
          </Row>
          <Row label="Auto-sync">
            <Button variant="muted" size="sm" disabled={controlsOff} onClick={() => update.mutate({ paused: !paused })}>
              {paused ? "Resume sync" : "Pause sync"}
            </Button>
          </Row>
          <Row label="Local project">
            {hoster ? (
              <span>{local?.name ?? (localsLoading ? "…" : share.project_fk != null ? `Project #${share.project_fk}` : "-")}</span>
            ) : share.pending ? (
              <span className="text-muted">Waiting for the first sync</span>
            ) : share.project_fk == null ? (
              <Button size="sm" disabled={importer.busy} onClick={importer.run}>
                {importer.busy ? <LoadingSpinner size={10} /> : "Import to library"}
              </Button>
            ) : (
              <span className="flex items-center gap-2">
                <span>{local?.name ?? `Project #${share.project_fk}`}</span>
                <Button variant="muted" size="sm" title="Unlink local project" disabled={unlink.isPending} onClick={() => unlink.mutate()}>
                  {unlink.isPending ? <LoadingSpinner size={10} /> : "Unlink"}
                </Button>
              </span>
            )}
          </Row>
          <Row label="History">
            <Button variant="muted" size="sm" onClick={() => setHistoryOpen(true)}>
              History
            </Button>
          </Row>
          {errorLine && <p className="text-danger">{errorLine}</p>}
          {notForgotten && <p className="text-danger">{LEAVE_NOT_FORGOTTEN}</p>}
          {showMembers && <MembersPanel shareId={id} hosted={hoster} />}
          {share.e2ee && !share.pending && <PresencePanel shareId={id} />}
          <div className="flex items-center gap-3 border-t border-border pt-3">
            <p className="flex-1 text-xs text-muted">
              {hoster
                ? share.e2ee
                  ? "Revokes all members and stops serving the share. Your project stays."
                  : "Stops serving the share. Your project stays."
                : share.e2ee
                  ? "Removes the mirror and forgets the share, so a rejoin starts fresh. Imported data stays."
                  : "Removes the mirror. Imported data stays."}
            </p>
            {armed && (
              <Button variant="ghost" size="sm" disabled={ending} onClick={() => setArmed(false)}>
                Cancel
              </Button>
            )}
            <Button
              variant="danger"
              size="sm"
              disabled={ending}
              onClick={() => {
                if (!armed) setArmed(true);
                else if (hoster) unpublish.mutate();
                else leave.mutate();
              }}
            >
              {ending ? <LoadingSpinner size={10} /> : armed ? (hoster ? "Confirm unpublish" : "Confirm leave share") : hoster ? "Unpublish" : "Leave share"}
            </Button>
          </div>
        </div>
      </Modal>
      <HistoryDialog open={historyOpen} onClose={() => setHistoryOpen(false)} scope={{ kind: "share", shareId: id }} title={`History: ${share.name || "pending share"}`} />
    </>
  );
}

function Row({ label, children }: { label: string; children: ReactNode }) {
  return (
    <div className="flex items-center justify-between gap-3">
      <span className="text-muted">{label}</span>
      {children}
    </div>
  );
}
