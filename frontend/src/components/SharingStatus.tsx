// How this device's sharing node stands, for the Settings page and the Shared page: whether
// sharing is on, and when it is off why and what to do; what the relay made of the node.
import { useState } from "react";
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { Button } from "./ui";
import { reconnectRelay, SHARE_STATUS_KEY, shareErrorText, shareStatus, type RelayAnswer } from "../lib/api/share";

export const STATUS_POLL_MS = 5000;

export type Tone = "success" | "danger" | "muted";

// One sentence for the relay's state, and what to do about it where the user can.
export function relayStateText(relay: Pick<RelayAnswer, "state" | "detail">): { tone: Tone; text: string } {
  const why = relay.detail.trim();
  switch (relay.state) {
    case "accepted":
      return { tone: "success", text: "Accepted: this device is registered with the relay, so devices on other networks can reach it there." };
    case "refused":
      return {
        tone: "danger",
        text: `The relay refused this device${why ? `: ${why}` : ""}.${why === "unauthorized" ? " Check the relay auth token." : ""}`,
      };
    case "unreachable":
      return {
        tone: "danger",
        text:
          `Could not reach the relay${why ? `: ${why}` : ""}.` +
          (why.includes("certificate")
            ? " If the relay's certificate comes from its own certificate authority, choose that CA's certificate above."
            : " Check the address and that the relay is running; norVex keeps trying."),
      };
    case "connecting":
      return { tone: "muted", text: "Connecting to the relay…" };
    case "none":
      return {
        tone: "muted",
        text: "No relay is set: other devices reach this one only on its direct addresses (the same network, or an open UDP port).",
      };
    default:
      return { tone: "muted", text: "Sharing is off, so no relay is used." };
  }
}

export const toneClass = (tone: Tone) => (tone === "success" ? "text-success" : tone === "danger" ? "text-danger" : undefined);

export function useShareStatus() {
  return useQuery({ queryKey: SHARE_STATUS_KEY, queryFn: shareStatus, refetchInterval: STATUS_POLL_MS });
}

// Shown only while sharing is off: why, what to do, and (unless the settings must change first)
// a Retry that binds the node again, asking the keyring to unlock when it is locked.
export function SharingOffBanner({ className }: { className?: string } = {}) {
  const client = useQueryClient();
  const status = useShareStatus();
  const [retry, setRetry] = useState<{ kind: "idle" | "running" } | { kind: "failed"; message: string }>({ kind: "idle" });
  const off = status.data?.sharing === "off" ? status.data.off : null;
  if (!off) return null;
  const run = async () => {
    setRetry({ kind: "running" });
    try {
      await reconnectRelay();
      setRetry({ kind: "idle" });
    } catch (err) {
      setRetry({ kind: "failed", message: shareErrorText(err) });
    }
    await client.invalidateQueries({ queryKey: SHARE_STATUS_KEY });
    await client.invalidateQueries({ queryKey: ["share"] });
  };
  return (
    <div role="alert" className={`rounded-md border border-danger bg-panel p-4 text-sm ${className ?? ""}`} data-testid="sharing-off">
      <div className="font-medium text-danger">{off.message}</div>
      <div className="mt-1 text-muted">{off.action}</div>
      {retry.kind === "failed" && !retry.message.startsWith(off.message) && <div className="mt-1 text-danger">{retry.message}</div>}
      {off.code !== "relay_only" && (
        <Button className="mt-3" size="sm" disabled={retry.kind === "running"} onClick={() => void run()}>
          {retry.kind === "running" ? "Retrying…" : "Retry"}
        </Button>
      )}
    </div>
  );
}
