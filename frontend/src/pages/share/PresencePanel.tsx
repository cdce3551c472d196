// Who else in an encrypted share is online and what they have open. Names and reading entries
// come from peers and are shown as plain text.
import { useQuery } from "@tanstack/react-query";
import { LoadingSpinner } from "../../components/ui";
import { sharePresence, shareErrorText } from "../../lib/api/share";
import { presenceName, presenceStatus, shownOnline } from "./model";
import { Dot, POLL_MS, presenceKey } from "./parts";

export function PresencePanel({ shareId }: { shareId: string }) {
  const presence = useQuery({ queryKey: presenceKey(shareId), queryFn: () => sharePresence(shareId), refetchInterval: POLL_MS });
  // An answer kept on screen after a failed refresh tells only when each member was last seen.
  const others = (presence.data?.members ?? [])
    .filter((m) => m.member_id !== presence.data?.self_member_id)
    .map((m) => ({ ...m, online: presence.isSuccess && shownOnline(m) }));
  return (
    <section className="flex flex-col gap-2 rounded-lg border border-border p-3">
      <div className="flex items-center gap-2">
        <span className="font-mono text-xs uppercase tracking-wider text-muted">Presence</span>
        {presence.isPending && <LoadingSpinner size={12} />}
      </div>
      {presence.isError && <p className="text-xs text-danger">{shareErrorText(presence.error)}</p>}
      {others.map((m) => (
        <div key={m.member_id} className="flex items-center gap-2 text-sm" data-testid="presence-row">
          <span role="img" aria-label={m.online ? "online" : "offline"}>
            <Dot className={m.online ? "bg-success" : "bg-ink3"} />
          </span>
          <span className="min-w-0 truncate">{presenceName(m)}</span>
          <span className="ml-auto truncate text-xs text-muted">{presenceStatus(m)}</span>
        </div>
      ))}
      {presence.isSuccess && (
        <p className="text-xs text-muted">
          {others.length === 0 && "No other member has synced yet. "}
          Viewer-role members never report presence, so they stay absent here even when online.
        </p>
      )}
    </section>
  );
}
