// Remote backends: other installations whose library this app can use over the peer-to-peer
// link, the choice of the library every page works on, and this device's member code.
import { useEffect, useRef, useState } from "react";
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { defaultAfterRemoval, env, errorText, useBackendStore, type Backend } from "../../lib/backend";
import { addRemoteBackend, listRemoteBackends, remoteMemberCode, removeRemoteBackend } from "../../lib/api/remote";
import { Button, Select } from "../../components/ui";
import { TextInput } from "../../components/forms";
import { Section, SettingsPanel, SettingsRow } from "./controls";

const LOCAL = "__local__";
const BACKENDS_KEY = ["remote-backends"];
const MEMBER_CODE_KEY = ["remote-member-code"];
const COPIED_MS = 1500;

const ADD_HINT =
  "Paste the node address its operator gives you (norvexnode…). Adding stores it — access is granted by the node's member list.";

// What a remote backend is, since this build serves no library of its own to others.
export const REMOTE_BACKEND_TEXT =
  "A remote backend is a headless norVex node that serves its library to its members over the peer-to-peer API lane. This build ships no such node, and this installation does not serve its own library to other devices: to share a project with another device, use Shared projects.";

export const NODE_CODE_LABEL = "This device's code for remote nodes";

// Every page reads the library through the query cache, so a switch empties it once and each
// page refetches from the library now chosen.
export function useSwitchBackend() {
  const client = useQueryClient();
  return (next: Backend | null) => {
    const current = useBackendStore.getState().defaultBackend;
    if ((current?.id ?? null) === (next?.id ?? null)) return;
    useBackendStore.getState().setDefault(next);
    client.clear();
  };
}

function ActiveLibraryRow({ backends }: { backends: Backend[] }) {
  const active = useBackendStore((s) => s.defaultBackend);
  const switchTo = useSwitchBackend();
  return (
    <SettingsRow
      label="Active library"
      description="Which library this app uses. Remote mode is online-only; reads and writes go to the remote node's library (per your role there). The indicator in the sidebar shows when you're not on your local library."
    >
      <Select
        size="sm"
        aria-label="Active library backend"
        value={active?.id ?? LOCAL}
        onChange={(e) => {
          const v = e.target.value;
          switchTo(v === LOCAL ? null : (backends.find((b) => b.id === v) ?? null));
        }}
      >
        <option value={LOCAL}>Local</option>
        {backends.map((b) => (
          <option key={b.id} value={b.id}>
            {b.label}
          </option>
        ))}
      </Select>
    </SettingsRow>
  );
}

function AddBackendRow() {
  const client = useQueryClient();
  const [label, setLabel] = useState("");
  const [address, setAddress] = useState("");
  const [adding, setAdding] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const add = async () => {
    setAdding(true);
    setError(null);
    try {
      await addRemoteBackend(label, address);
      setLabel("");
      setAddress("");
      await client.invalidateQueries({ queryKey: BACKENDS_KEY });
    } catch (err) {
      setError(errorText(err, "Failed to add backend"));
    } finally {
      setAdding(false);
    }
  };
  return (
    <SettingsRow label="Add a backend" description={error !== null ? <span className="text-danger">{error}</span> : ADD_HINT}>
      <TextInput placeholder="Label" aria-label="Backend label" value={label} style={{ width: 110 }} onChange={(e) => setLabel(e.target.value)} />
      <TextInput
        placeholder="norvexnode…"
        aria-label="Node address"
        value={address}
        style={{ width: 200 }}
        onChange={(e) => setAddress(e.target.value)}
      />
      <Button size="sm" disabled={adding || address.trim() === ""} onClick={() => void add()}>
        {adding ? "Adding…" : "Add"}
      </Button>
    </SettingsRow>
  );
}

function MemberCodeRow() {
  const code = useQuery({ queryKey: MEMBER_CODE_KEY, queryFn: remoteMemberCode, retry: false });
  const [copied, setCopied] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => () => {
    if (timer.current) clearTimeout(timer.current);
  }, []);
  const copy = async () => {
    if (!code.data) return;
    try {
      await navigator.clipboard.writeText(code.data);
    } catch {
      return; // the clipboard refused; the code stays on screen to copy by hand
    }
    setCopied(true);
    if (timer.current) clearTimeout(timer.current);
    timer.current = setTimeout(() => setCopied(false), COPIED_MS);
  };
  return (
    <SettingsRow
      label={NODE_CODE_LABEL}
      description={
        <>
          Send this code to the node operator — they add it to the node's member list to admit this device. It is not the
          member code of Shared projects, which a host needs to invite this device to an encrypted share.
          {code.isError ? (
            <span className="mt-1 block text-danger">{errorText(code.error, "Failed to read the member code")}</span>
          ) : code.data ? (
            <span className="mt-1 block font-mono" style={{ wordBreak: "break-all" }}>
              {code.data}
            </span>
          ) : null}
        </>
      }
    >
      <Button size="sm" variant="muted" disabled={!code.data} onClick={() => void copy()}>
        {copied ? "Copied" : "Copy"}
      </Button>
    </SettingsRow>
  );
}

export function RemoteBackendsGroup() {
  const client = useQueryClient();
  const switchTo = useSwitchBackend();
  const inShell = env.isDesktopShell;
  const list = useQuery({ queryKey: BACKENDS_KEY, queryFn: listRemoteBackends, enabled: inShell, retry: false });
  const [removing, setRemoving] = useState(false);

  if (!inShell) {
    return (
      <Section title="Remote Library Backends">
        <SettingsPanel>
          <SettingsRow
            label="Remote backends"
            description="Querying a remote norVex node runs over the desktop app's network node and isn't available in the browser preview."
          />
        </SettingsPanel>
      </Section>
    );
  }

  const backends = list.data ?? [];
  const remove = async (id: string) => {
    setRemoving(true);
    try {
      await removeRemoteBackend(id);
      const current = useBackendStore.getState().defaultBackend;
      if (defaultAfterRemoval(current, id) !== current) switchTo(null);
      await client.invalidateQueries({ queryKey: BACKENDS_KEY });
    } catch {
      // The button becomes usable again; the list still shows the backend.
    } finally {
      setRemoving(false);
    }
  };

  return (
    <Section title="Remote Library Backends">
      <SettingsPanel>
        <SettingsRow label="What a remote backend is" description={REMOTE_BACKEND_TEXT} />
        <ActiveLibraryRow backends={backends} />
        {list.isError && (
          <SettingsRow
            label="Registered backends"
            description={<span className="text-danger">{errorText(list.error, "Failed to load the backend registry")}</span>}
          />
        )}
        {backends.map((b) => (
          <SettingsRow
            key={b.id}
            label={b.label}
            description={
              <span className="font-mono" style={{ wordBreak: "break-all" }}>
                {b.node_address}
              </span>
            }
          >
            <Button size="sm" variant="muted" disabled={removing} onClick={() => void remove(b.id)}>
              Remove
            </Button>
          </SettingsRow>
        ))}
        <AddBackendRow />
        <MemberCodeRow />
      </SettingsPanel>
    </Section>
  );
}
