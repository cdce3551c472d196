// Sharing: the way to the Sharing page, reading presence, and a relay of the user's own (this
// build has no default relay). The relay token is write-only: the settings say only whether one
// is kept, and Save & Reconnect sends it only when the field was edited (an emptied field clears
// it). The relay's CA certificate is chosen through the desktop's file chooser and kept by the
// back end; the relay's state comes from the node, and "Reconnected." is said only once the
// relay accepted it.
import { useState } from "react";
import { useNavigate } from "react-router";
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { env, shareErrorText } from "../../lib/backend";
import { settingsQuery, updateSettings } from "../../lib/settings";
import { forgetRelayCa, keepRelayCa, pickRelayCaFile, reconnectRelay, SHARE_STATUS_KEY, updatePresence, type RelayAnswer } from "../../lib/api/share";
import { Button } from "../../components/ui";
import { TextInput } from "../../components/forms";
import { relayStateText, SharingOffBanner, toneClass, useShareStatus, type Tone } from "../../components/SharingStatus";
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

// What "Save & Reconnect" says once the node was rebound: with a relay, what the relay made of it.
export function reconnectedText(relay: RelayAnswer | undefined): { tone: Tone; text: string } {
  if (!relay) return { tone: "success", text: "Reconnected. No relay is set: other devices reach this one on its direct addresses only." };
  if (relay.state === "accepted") return { tone: "success", text: "Reconnected." };
  const said = relayStateText(relay);
  const ca = relay.ca_problem ? ` The kept CA certificate is not used: ${relay.ca_problem}.` : "";
  return { tone: said.tone === "success" ? "muted" : said.tone, text: `Rebound, but the relay has not accepted this device. ${said.text}${ca}` };
}

export function SharingGroup() {
  return (
    <Section title="Sharing">
      {env.isDesktopShell && <SharingOffBanner />}
      <SettingsPanel>{env.isDesktopShell ? <ShellRows /> : <SettingsRow label="Project sharing" description="Peer-to-peer sharing runs over the desktop app's network node and isn't available in the browser preview." />}</SettingsPanel>
    </Section>
  );
}

function ShellRows() {
  const navigate = useNavigate();
  const client = useQueryClient();
  const settings = useQuery(settingsQuery);
  const status = useShareStatus();
  const d = settings.data;
  const reading = d?.share_presence_reading === true;
  const [url, setUrl] = useSeededField("once", d ? (str(d.p2p_relay_url) ?? "") : undefined);
  const [relayOnlyText, setRelayOnly] = useSeededField("once", d ? String(d.p2p_relay_only === true) : undefined, "false");
  const relayOnly = relayOnlyText === "true";
  const [token, setToken] = useState("");
  const [tokenEdited, setTokenEdited] = useState(false);
  const tokenKept = d?.p2p_relay_auth_token_SET === true;
  const [state, setState] = useState<{ kind: "idle" | "running" } | { kind: "done"; relay?: RelayAnswer } | { kind: "failed"; message: string }>({
    kind: "idle",
  });
  const [caState, setCaState] = useState<{ kind: "idle" | "running" | "chosen" } | { kind: "failed"; message: string }>({ kind: "idle" });
  const refreshStatus = () => client.invalidateQueries({ queryKey: SHARE_STATUS_KEY });

  const toggleReading = (v: boolean) => {
    updateSettings({ share_presence_reading: v }).catch(() => undefined);
    if (!v) updatePresence(null).catch(() => undefined);
  };
  const apply = async () => {
    setState({ kind: "running" });
    try {
      await updateSettings(relayUpdates({ url, token, tokenEdited, relayOnly }));
      const answer = await reconnectRelay();
      setTokenEdited(false);
      setToken("");
      if (caState.kind === "chosen") setCaState({ kind: "idle" });
      setState({ kind: "done", relay: answer?.relay });
    } catch (err) {
      setState({ kind: "failed", message: shareErrorText(err) });
    }
    void refreshStatus();
  };
  const chooseCa = async () => {
    setCaState({ kind: "running" });
    try {
      const path = await pickRelayCaFile();
      if (path) await keepRelayCa(path);
      setCaState({ kind: path ? "chosen" : "idle" });
    } catch (err) {
      setCaState({ kind: "failed", message: shareErrorText(err) });
    }
    void refreshStatus();
  };
  const removeCa = async () => {
    setCaState({ kind: "running" });
    try {
      await forgetRelayCa();
      setCaState({ kind: "idle" });
    } catch (err) {
      setCaState({ kind: "failed", message: shareErrorText(err) });
    }
    void refreshStatus();
  };
  const applied = state.kind === "done" ? reconnectedText(state.relay) : null;
  const applyText =
    state.kind === "failed" ? state.message : applied ? applied.text : "Saves the settings above and rebinds the p2p node; no app restart needed.";
  const applyTone: Tone | undefined = state.kind === "failed" ? "danger" : applied?.tone;
  const kept = status.data?.relay_ca ?? null;
  const caText =
    caState.kind === "failed"
      ? caState.message
      : kept?.problem
        ? `The kept certificate is not used: ${kept.problem}. Choose the file again.`
        : kept && kept.certificates.length > 0
          ? `Kept: ${kept.certificates.map((c) => `${c.subject || "a certificate"} (valid until ${c.not_after.slice(0, 10)})`).join("; ")}.` +
            (caState.kind === "chosen" ? " Press Save & Reconnect to use it." : "")
          : "For a relay whose certificate comes from its own certificate authority: choose that CA's certificate (a .pem file). norVex keeps a copy in its data folder.";
  const relay = status.data?.relay;
  const relayNow = relay && relay.configured ? relayStateText(relay) : null;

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
      <SettingsRow
        label="Relay server"
        description="The https:// address of a relay server you run (norvex-relay) or were given, so devices on other networks can reach this one. This build has no default relay: leave it blank and other devices reach this one only on its direct addresses."
      >
        <TextInput aria-label="Custom relay URL" placeholder="https://relay.example.org:3340/" value={url} onChange={(e) => setUrl(e.target.value)} style={{ width: 240 }} />
      </SettingsRow>
      <SettingsRow label="Relay CA certificate" description={<span className={caState.kind === "failed" || kept?.problem ? "text-danger" : undefined}>{caText}</span>}>
        <Button variant="muted" disabled={caState.kind === "running"} onClick={() => void chooseCa()}>
          {kept ? "Replace…" : "Choose file…"}
        </Button>
        {kept && (
          <Button variant="ghost" disabled={caState.kind === "running"} onClick={() => void removeCa()}>
            Remove
          </Button>
        )}
      </SettingsRow>
      <SettingsRow
        label="Relay auth token"
        description={<>The token the relay's operator gave you (one of the relay's --token-file lines). Optional: an open relay needs none.{tokenKept && !tokenEdited && <span className="block">A token is set; type a new one to replace it, or clear the field to remove it.</span>}</>}
      >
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
      <SettingsRow label="Only use this relay" description="Keep sharing off when no usable relay address is set, instead of going on with direct connections only.">
        <ToggleSwitch label="Only use this relay" checked={relayOnly} disabled={settings.isPending} onChange={(v) => setRelayOnly(String(v))} />
      </SettingsRow>
      {relayNow && (
        <SettingsRow label="Relay status" description={<span className={toneClass(relayNow.tone)} data-testid="relay-status">{relayNow.text}</span>} />
      )}
      <SettingsRow label="Apply relay changes" description={<span className={applyTone ? toneClass(applyTone) : undefined}>{applyText}</span>}>
        <Button disabled={state.kind === "running"} onClick={() => void apply()}>
          {state.kind === "running" ? "Reconnecting…" : "Save & Reconnect"}
        </Button>
      </SettingsRow>
    </>
  );
}
