// Sharing: the way to the Sharing page, reading presence, and a custom relay. The relay token
// is write-only: the settings say only whether one is kept, and Save & Reconnect sends it only
// when the field was edited (an emptied field clears it).
import { useState } from "react";
import { useNavigate } from "react-router";
import { useQuery } from "@tanstack/react-query";
import { env, shareErrorText } from "../../lib/backend";
import { settingsQuery, updateSettings } from "../../lib/settings";
import { reconnectRelay, updatePresence } from "../../lib/api/share";
import { Button } from "../../components/ui";
import { TextInput } from "../../components/forms";
import { Section, SettingsPanel, SettingsRow, ToggleSwitch } from "./controls";
import { str, useSeededField } from "./fields";

export interface RelayForm {
  url: string;
  token: string;
  tokenEdited: boolean;
  relayOnly: boolean;
}

export function relayUpdates(f: RelayForm): Record<string, unknown> {
  const out: Record<string, unknown> = { p2p_relay_url: f.url.trim() };
  if (f.tokenEdited) out.p2p_relay_auth_token = f.token.trim();
  out.p2p_relay_only = f.relayOnly;
  return out;
}

export function SharingGroup() {
  return (
    <Section title="Sharing">
      <SettingsPanel>{env.isDesktopShell ? <ShellRows /> : <SettingsRow label="Project sharing" description="Peer-to-peer sharing runs over the desktop app's network node and isn't available in the browser preview." />}</SettingsPanel>
    </Section>
  );
}

function ShellRows() {
  const navigate = useNavigate();
  const settings = useQuery(settingsQuery);
  const d = settings.data;
  const reading = d?.share_presence_reading === true;
  const [url, setUrl] = useSeededField("once", d ? (str(d.p2p_relay_url) ?? "") : undefined);
  const [relayOnlyText, setRelayOnly] = useSeededField("once", d ? String(d.p2p_relay_only === true) : undefined, "false");
  const relayOnly = relayOnlyText === "true";
  const [token, setToken] = useState("");
  const [tokenEdited, setTokenEdited] = useState(false);
  const tokenKept = d?.p2p_relay_auth_token_SET === true;
  const [state, setState] = useState<{ kind: "idle" | "running" | "done" } | { kind: "failed"; message: string }>({ kind: "idle" });

  const toggleReading = (v: boolean) => {
    updateSettings({ share_presence_reading: v }).catch(() => undefined);
    if (!v) updatePresence(null).catch(() => undefined);
  };
  const apply = async () => {
    setState({ kind: "running" });
    try {
      await updateSettings(relayUpdates({ url, token, tokenEdited, relayOnly }));
      await reconnectRelay();
      setTokenEdited(false);
      setToken("");
      setState({ kind: "done" });
    } catch (err) {
      setState({ kind: "failed", message: shareErrorText(err) });
    }
  };
  const applyText =
    state.kind === "failed" ? state.message : state.kind === "done" ? "Reconnected." : "Saves the settings above and rebinds the p2p node; no app restart needed.";

  return (
    <>
      <SettingsRow label="Project sharing" description="Manage project sharing, invites, and members from the Sharing page.">
        <Button onClick={() => navigate("/shared")}>Open Sharing</Button>
      </SettingsRow>
      <SettingsRow
        label="Show what I'm reading"
        description="Members of a shared project can see which of its papers you have open. Online status is always shared with members."
      >
        <ToggleSwitch label="Show what I'm reading" checked={reading} disabled={settings.isPending} onChange={toggleReading} />
      </SettingsRow>
      <SettingsRow label="Relay server" description="Use a self-hosted relay server of the peer-to-peer network instead of the public relays. Leave blank for the default.">
        <TextInput aria-label="Custom relay URL" placeholder="https://relay.example.org" value={url} onChange={(e) => setUrl(e.target.value)} style={{ width: 240 }} />
      </SettingsRow>
      <SettingsRow label="Relay auth token" description={<>Bearer token for a relay configured with shared_token access. Optional.{tokenKept && !tokenEdited && <span className="block">A token is set; type a new one to replace it, or clear the field to remove it.</span>}</>}>
        <TextInput
          type="password"
          autoComplete="off"
          aria-label="Relay auth token"
          placeholder={tokenKept && !tokenEdited ? "(set)" : "(optional)"}
          value={token}
          onChange={(e) => {
            setToken(e.target.value);
            setTokenEdited(true);
          }}
          onKeyDown={(e) => {
            // Emptying an already empty field still means: clear the kept token.
            if ((e.key === "Backspace" || e.key === "Delete") && token === "" && tokenKept) setTokenEdited(true);
          }}
          style={{ width: 240 }}
        />
      </SettingsRow>
      <SettingsRow label="Only use this relay" description="Refuse to reconnect when this relay isn't configured or fails to bind, instead of falling back to the public relay.">
        <ToggleSwitch label="Only use this relay" checked={relayOnly} disabled={settings.isPending} onChange={(v) => setRelayOnly(String(v))} />
      </SettingsRow>
      <SettingsRow label="Apply relay changes" description={<span className={state.kind === "failed" ? "text-danger" : state.kind === "done" ? "text-success" : undefined}>{applyText}</span>}>
        <Button disabled={state.kind === "running"} onClick={() => void apply()}>
          {state.kind === "running" ? "Reconnecting…" : "Save & Reconnect"}
        </Button>
      </SettingsRow>
    </>
  );
}
