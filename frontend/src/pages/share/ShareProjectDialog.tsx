// Publishing a project of this library: as a plain ticket (a read-only copy for whoever holds
// it) or end-to-end encrypted (members are invited later from the share's settings).
import { useRef, useState } from "react";
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { Modal } from "../../components/Modal";
import { Button, LoadingSpinner, Select } from "../../components/ui";
import { TextInput } from "../../components/forms";
import { createLocalProject, listLocalProjects } from "../../lib/api/projects";
import { publishSecure, publishTicket, shareErrorText } from "../../lib/api/share";
import { useCopy, useMounted } from "./hooks";
import { PUBLISHED_KEY, SecretText } from "./parts";

const NEW = "new";
type Mode = "plain" | "e2ee";
type Outcome = { kind: "ticket"; ticket: string } | { kind: "published" } | { kind: "error"; message: string } | null;

export const PUBLISHED_ENCRYPTED_TEXT = "Published encrypted. Open the share's settings to invite members — each device sends you its member code first.";

export function ShareProjectDialog({ open, onClose }: { open: boolean; onClose: () => void }) {
  const client = useQueryClient();
  const mounted = useMounted();
  const [project, setProject] = useState("");
  const [name, setName] = useState("");
  const [mode, setMode] = useState<Mode>("plain");
  const [running, setRunning] = useState(false);
  const [outcome, setOutcome] = useState<Outcome>(null);
  const { copied, copy, reset: resetCopied } = useCopy();
  // Only the latest submission may change the dialog; a new project created for a submission
  // that failed later is reused by the next one, and one creation per name is shared by
  // overlapping submissions, so a double submit never makes the same project twice.
  const seq = useRef(0);
  const generation = useRef(0);
  const remembered = useRef<{ name: string; id: number } | null>(null);
  const creating = useRef(new Map<string, Promise<number>>());

  const projects = useQuery({ queryKey: ["projects", "active", "local"], queryFn: () => listLocalProjects("active"), enabled: open });

  const abandon = () => {
    seq.current += 1;
    setRunning(false);
    setOutcome(null);
    resetCopied();
  };

  const close = () => {
    abandon();
    generation.current += 1;
    remembered.current = null;
    creating.current = new Map();
    setProject("");
    setName("");
    setMode("plain");
    onClose();
  };

  const projectId = async (projectName: string): Promise<number> => {
    if (remembered.current?.name === projectName) return remembered.current.id;
    const under = creating.current.get(projectName);
    if (under) return under;
    const gen = generation.current;
    const map = creating.current;
    const made = (async () => {
      const p = await createLocalProject({ name: projectName });
      void client.invalidateQueries({ queryKey: ["projects"] });
      if (generation.current === gen) remembered.current = { name: projectName, id: p.id };
      return p.id;
    })();
    map.set(projectName, made);
    try {
      return await made;
    } finally {
      map.delete(projectName);
    }
  };

  const submit = async () => {
    const newName = name.trim();
    if (running || project === "" || (project === NEW && newName === "")) return;
    const mine = ++seq.current;
    const latest = () => mounted.current && seq.current === mine;
    setRunning(true);
    setOutcome(null);
    resetCopied();
    try {
      let id: number;
      if (project === NEW) {
        id = await projectId(newName);
        if (!latest()) return;
        setProject(String(id));
        setName("");
      } else {
        id = Number(project);
      }
      if (mode === "plain") {
        const ticket = await publishTicket(id);
        if (!latest()) return;
        setOutcome({ kind: "ticket", ticket });
      } else {
        await publishSecure(id);
        if (!latest()) return;
        setOutcome({ kind: "published" });
      }
      remembered.current = null;
      void client.invalidateQueries({ queryKey: PUBLISHED_KEY });
    } catch (err) {
      if (latest()) setOutcome({ kind: "error", message: shareErrorText(err) });
    } finally {
      if (latest()) setRunning(false);
    }
  };

  const blocked = running || project === "" || (project === NEW && name.trim() === "");
  return (
    <Modal open={open} onClose={close} title="Share a project" size="lg">
      <div className="flex flex-col gap-3 text-sm">
        <p className="text-muted">
          {mode === "plain"
            ? "Generate a ticket, then paste it in norVex on another computer to send a read-only copy of the project."
            : "Publish an encrypted copy of the project. There is no ticket. You may generate an invite string for each member from the share's settings using their member code."}
        </p>
        <label className="flex flex-col gap-1">
          <span className="text-xs text-muted">Project to share</span>
          <Select
            aria-label="Project to share"
            value={project}
            onChange={(e) => {
              abandon();
              setProject(e.target.value);
            }}
          >
            <option value="" disabled>
              Select a project…
            </option>
            <option value={NEW}>＋ New project…</option>
            {(projects.data ?? []).map((p) => (
              <option key={p.id} value={String(p.id)}>
                {p.name}
              </option>
            ))}
          </Select>
        </label>
        {project === NEW && (
          <TextInput
            aria-label="New project name"
            placeholder="New project name…"
            value={name}
            onChange={(e) => setName(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === "Enter") void submit();
            }}
          />
        )}
        <label className="flex flex-col gap-1">
          <span className="text-xs text-muted">Share mode</span>
          <Select
            aria-label="Share mode"
            value={mode}
            onChange={(e) => {
              abandon();
              setMode(e.target.value as Mode);
            }}
          >
            <option value="plain">Plain ticket</option>
            <option value="e2ee">End-to-end encrypted</option>
          </Select>
        </label>
        <div className="flex justify-end">
          <Button disabled={blocked} onClick={() => void submit()}>
            {running ? <LoadingSpinner size={14} /> : mode === "plain" ? "Create ticket" : "Publish encrypted"}
          </Button>
        </div>
        {outcome?.kind === "error" && <p className="text-danger">{outcome.message}</p>}
        {outcome?.kind === "published" && <p className="text-muted">{PUBLISHED_ENCRYPTED_TEXT}</p>}
        {outcome?.kind === "ticket" && (
          <div className="flex flex-col gap-1">
            <div className="flex items-center justify-between">
              <span className="font-mono text-xs uppercase text-muted">Invite ticket</span>
              <Button variant="muted" size="sm" onClick={() => void copy("ticket", outcome.ticket)}>
                {copied === "ticket" ? "Copied" : "Copy"}
              </Button>
            </div>
            <SecretText label="Invite ticket" value={outcome.ticket} rows={3} />
          </div>
        )}
      </div>
    </Modal>
  );
}
