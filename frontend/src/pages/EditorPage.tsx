// The LaTeX editor: the plug-in's install gate, then the editor in a frame served by the
// plug-in's scheme, talking to this page through the message bridge. The frame has no access
// to the shell's commands; everything it does goes through the bridge's file operations on the
// open vault project or the folder the user picked.
import { useCallback, useEffect, useRef, useState } from "react";
import { useLocation } from "react-router";
import { Modal } from "../components/Modal";
import { TextInput } from "../components/forms";
import { Button, Card } from "../components/ui";
import { callApi, env, useBackendStore, type Backend } from "../lib/backend";
import { setEditorFrame, useThemeStore } from "../stores/theme";
import {
  EditorBridge,
  editorFrameUrl,
  editorOrigin,
  errorText,
  formatDownloadSize,
  postEditorTheme,
  SUPPORTED_BRIDGE_PROTOCOLS,
  type EditorDoc,
} from "./editor/bridge";
import { EditorFileSystemRouter, VaultFileSystem } from "./editor/fileSystems";
import {
  checkPluginUpdates,
  folderName,
  installPlugin,
  missingGate,
  onInstallProgress,
  pickFolder,
  pluginStatus,
  progressLine,
  progressPercent,
  type Gate,
} from "./editor/plugin";

interface ProjectEntry {
  noteId: number;
  projectName: string;
  mainFile: string;
  sourceFk: number;
  projectId: number | null;
  updatedAt: string | null;
}

const themeState = () => {
  const s = useThemeStore.getState();
  return { preset: s.preset, mode: s.mode, overrides: s.overrides, overrideAlphas: s.overrideAlphas };
};

export default function EditorPage() {
  const onRoute = useLocation().pathname === "/editor";
  const [gate, setGate] = useState<Gate>({ state: "checking" });
  const [projects, setProjects] = useState<ProjectEntry[]>([]);
  const [selected, setSelected] = useState<number | null>(null);
  const [folder, setFolder] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [warning, setWarning] = useState<string | null>(null);
  const [pendingSwitch, setPendingSwitch] = useState<number | null>(null);
  const [newName, setNewName] = useState<string | null>(null);
  const [pendingBackend, setPendingBackend] = useState<{ previous: Backend | null; note: number | null } | null>(null);
  const revertingBackend = useRef(false);

  const mounted = useRef(true);
  const frame = useRef<HTMLIFrameElement | null>(null);
  const bridge = useRef<EditorBridge | null>(null);
  const openNote = useRef<number | null>(null);
  const bridgeReady = useRef(false);
  const waitingNote = useRef<number | null>(null);
  const dirty = useRef(false);
  const diskRoot = useRef<string | null>(null);
  const checkState = useRef<"idle" | "running" | "done">("idle");
  const visited = useRef(false);
  const onRouteRef = useRef(onRoute);
  onRouteRef.current = onRoute;

  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  // Gate at mount.
  useEffect(() => {
    if (!env.isDesktopShell) {
      setGate({ state: "browser" });
      return;
    }
    pluginStatus().then(
      (s) => mounted.current && setGate(s.installed ? { state: "ready" } : missingGate()),
      (err) => mounted.current && setGate(missingGate(errorText(err))),
    );
  }, []);

  // Each return to the route reads the status again.
  useEffect(() => {
    if (!onRoute || !env.isDesktopShell) return;
    pluginStatus().then(
      (s) =>
        mounted.current &&
        setGate((g) => {
          if (s.installed && g.state === "missing" && !g.installing) return { state: "ready" };
          if (!s.installed && g.state === "ready") return missingGate();
          return g;
        }),
      () => undefined,
    );
  }, [onRoute]);

  // The update check, once while the page lives.
  useEffect(() => {
    if (!onRoute || gate.state !== "missing" || gate.check || gate.installing || checkState.current !== "idle") return;
    checkState.current = "running";
    checkPluginUpdates().then(
      (check) => {
        if (!mounted.current) return;
        checkState.current = onRouteRef.current ? "done" : "idle";
        setGate((g) => (g.state === "missing" ? { ...g, check } : g));
      },
      () => {
        checkState.current = "idle";
      },
    );
  }, [onRoute, gate]);

  const install = useCallback(async () => {
    setGate((g) => (g.state === "missing" ? { ...g, installing: true, error: null, progress: null } : g));
    let unsubscribe: (() => void) | null = null;
    try {
      unsubscribe = onInstallProgress((progress) => {
        if (mounted.current) setGate((g) => (g.state === "missing" ? { ...g, progress } : g));
      });
    } catch {
      // progress is a nicety; the install still runs
    }
    try {
      const s = await installPlugin();
      if (s.installed && mounted.current) setGate({ state: "ready" });
    } catch (err) {
      if (mounted.current) setGate((g) => (g.state === "missing" ? { ...g, error: errorText(err) } : g));
    } finally {
      unsubscribe?.();
      if (mounted.current) setGate((g) => (g.state === "missing" ? { ...g, installing: false, progress: null } : g));
    }
  }, []);

  const openProject = useCallback(async (noteId: number) => {
    try {
      const doc = await callApi<Omit<EditorDoc, "projectId">>(`/api/editor/projects/${noteId}/doc`);
      openNote.current = noteId;
      diskRoot.current = null;
      setFolder(null);
      setSelected(noteId);
      setError(null);
      bridge.current?.sendDocOpen({ ...doc, projectId: noteId });
    } catch (err) {
      setError(errorText(err));
    }
  }, []);

  const requestProject = useCallback(
    (noteId: number) => {
      if (bridgeReady.current) {
        void openProject(noteId);
      } else {
        waitingNote.current = noteId;
        openNote.current = noteId;
        setSelected(noteId);
      }
    },
    [openProject],
  );

  const switchProject = useCallback(
    (noteId: number) => {
      if (noteId === openNote.current) return;
      if (dirty.current && (openNote.current !== null || diskRoot.current !== null)) {
        setPendingSwitch(noteId);
        return;
      }
      requestProject(noteId);
    },
    [requestProject],
  );

  const loadProjects = useCallback(async (): Promise<ProjectEntry[]> => {
    try {
      const r = await callApi<{ projects: ProjectEntry[] }>("/api/editor/projects");
      if (mounted.current) setProjects(r.projects);
      return r.projects;
    } catch (err) {
      if (mounted.current) {
        setError(errorText(err));
        setProjects([]);
      }
      return [];
    }
  }, []);

  // First visit: the list, and the first project when nothing is open.
  useEffect(() => {
    if (!onRoute || visited.current || gate.state !== "ready") return;
    visited.current = true;
    void loadProjects().then((list) => {
      if (list.length > 0 && openNote.current === null && mounted.current) switchProject(list[0].noteId);
    });
  }, [onRoute, gate.state, loadProjects, switchProject]);

  // A note id means nothing in another library: a switch of the backend closes the vault
  // project, so no save lands in the same-numbered note over there. With unsaved changes the
  // user is asked first; until then no file request reaches either library.
  const closeForBackend = useCallback(() => {
    openNote.current = null;
    waitingNote.current = null;
    setSelected(null);
    visited.current = false;
    void loadProjects();
  }, [loadProjects]);
  useEffect(
    () =>
      useBackendStore.subscribe((s, prev) => {
        if (s.defaultBackend === prev.defaultBackend || revertingBackend.current) return;
        if (openNote.current === null && waitingNote.current === null) {
          void loadProjects();
          return;
        }
        if (dirty.current) {
          setPendingBackend({ previous: prev.defaultBackend, note: openNote.current });
          openNote.current = null;
          return;
        }
        closeForBackend();
      }),
    [loadProjects, closeForBackend],
  );

  // The bridge lives while the editor is shown.
  useEffect(() => {
    if (gate.state !== "ready") return;
    const el = frame.current;
    const win = el?.contentWindow ?? null;
    const b = new EditorBridge(win, editorOrigin, {
      getThemeState: themeState,
      fs: new EditorFileSystemRouter(() => diskRoot.current, new VaultFileSystem(() => openNote.current)),
      onReady: (protocol) => {
        bridgeReady.current = true;
        dirty.current = false;
        setWarning(
          protocol !== undefined && !SUPPORTED_BRIDGE_PROTOCOLS.includes(protocol)
            ? `The editor reports bridge protocol ${protocol}, which this version of norVex doesn't support; if features misbehave, check the norVex GitHub for more information.`
            : null,
        );
        const note = waitingNote.current ?? openNote.current;
        waitingNote.current = null;
        if (note !== null) void openProject(note);
      },
      onDirty: (d) => {
        dirty.current = d;
      },
      onPickFolder: async () => {
        const path = await pickFolder();
        if (!mounted.current || path === null) return null;
        diskRoot.current = path;
        openNote.current = null;
        setSelected(null);
        const name = folderName(path);
        setFolder(name);
        return name;
      },
    });
    bridge.current = b;
    setEditorFrame(win);
    const onLoad = () => {
      setEditorFrame(el?.contentWindow ?? null);
      postEditorTheme(el?.contentWindow, editorOrigin, themeState());
    };
    el?.addEventListener("load", onLoad);
    return () => {
      el?.removeEventListener("load", onLoad);
      b.destroy();
      bridge.current = null;
      bridgeReady.current = false;
      setEditorFrame(null);
    };
  }, [gate.state, openProject]);

  const create = async () => {
    const name = (newName ?? "").trim();
    if (!name) return;
    setNewName(null);
    try {
      const made = await callApi<{ noteId: number }>("/api/editor/projects", {
        method: "POST",
        body: JSON.stringify({ project_name: name }),
      });
      await loadProjects();
      switchProject(made.noteId);
    } catch (err) {
      setError(errorText(err));
    }
  };

  return (
    <div className="flex h-full flex-col">
      <header className="flex items-center gap-3 border-b border-border px-4 py-2">
        <div className="flex-1">
          <h1 className="text-lg font-semibold">Editor</h1>
          <p className="text-xs text-muted">LaTeX editor (QuIndral)</p>
        </div>
        {gate.state === "ready" && (
          <>
            {projects.length > 0 && (
              <select
                title="Open editor project"
                className="rounded-md border border-border bg-bg px-2 py-1 text-sm"
                value={folder ? "__folder" : (selected ?? "")}
                onChange={(e) => {
                  const id = Number(e.target.value);
                  if (Number.isInteger(id) && id > 0) switchProject(id);
                }}
              >
                <option value="" disabled hidden />
                {folder && (
                  <option value="__folder" disabled hidden>
                    {folder} (folder)
                  </option>
                )}
                {projects.map((p) => (
                  <option key={p.noteId} value={p.noteId}>
                    {p.projectName}
                  </option>
                ))}
              </select>
            )}
            <Button onClick={() => setNewName("Untitled")}>New project</Button>
          </>
        )}
      </header>
      {error && <p className="px-4 py-1 text-sm text-danger">{error}</p>}
      {warning && <p className="px-4 py-1 text-xs text-muted">⚠ {warning}</p>}
      <div className="relative flex-1">
        {gate.state === "browser" && (
          <p className="p-6 text-sm">The LaTeX editor runs inside the norVex desktop app for now, browser view isn't supported yet.</p>
        )}
        {gate.state === "checking" && <p className="p-6 text-sm text-muted">Checking the editor plugin…</p>}
        {gate.state === "missing" && <InstallCard gate={gate} onInstall={install} />}
        {gate.state === "ready" && (
          <iframe
            ref={frame}
            title="QuIndral LaTeX editor"
            src={editorFrameUrl()}
            className="absolute inset-0 h-full w-full border-0"
          />
        )}
      </div>
      <Modal open={pendingSwitch !== null} onClose={() => setPendingSwitch(null)} title="Unsaved changes">
        <p className="text-sm">This project has unsaved changes that will be lost. Switch project anyway?</p>
        <div className="mt-4 flex justify-end gap-2">
          <Button variant="outline" onClick={() => setPendingSwitch(null)}>
            Cancel
          </Button>
          <Button
            onClick={() => {
              const id = pendingSwitch;
              setPendingSwitch(null);
              if (id !== null) requestProject(id);
            }}
          >
            Switch anyway
          </Button>
        </div>
      </Modal>
      <Modal open={pendingBackend !== null} onClose={() => undefined} title="Unsaved changes">
        <p className="text-sm">
          The open project has unsaved changes, and its library is no longer the one in use. Switch library anyway and
          close the project?
        </p>
        <div className="mt-4 flex justify-end gap-2">
          <Button
            variant="outline"
            onClick={() => {
              const p = pendingBackend;
              setPendingBackend(null);
              if (!p) return;
              revertingBackend.current = true;
              useBackendStore.getState().setDefault(p.previous);
              revertingBackend.current = false;
              openNote.current = p.note;
            }}
          >
            Cancel
          </Button>
          <Button
            onClick={() => {
              setPendingBackend(null);
              closeForBackend();
            }}
          >
            Switch anyway
          </Button>
        </div>
      </Modal>
      <Modal open={newName !== null} onClose={() => setNewName(null)} title="New project">
        <label className="block text-sm">
          Project name
          <TextInput
            autoFocus
            aria-label="Project name"
            placeholder="Project name"
            value={newName ?? ""}
            onChange={(e) => setNewName(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === "Enter" && (e.ctrlKey || e.metaKey)) void create();
            }}
          />
        </label>
        <div className="mt-4 flex justify-end gap-2">
          <Button variant="outline" onClick={() => setNewName(null)}>
            Cancel
          </Button>
          <Button disabled={!(newName ?? "").trim()} onClick={() => void create()}>
            Create
          </Button>
        </div>
      </Modal>
    </div>
  );
}

function InstallCard({ gate, onInstall }: { gate: Extract<Gate, { state: "missing" }>; onInstall: () => void }) {
  const pct = progressPercent(gate.progress);
  return (
    <Card className="m-6 max-w-xl p-5">
      <h2 className="text-base font-semibold">Install the LaTeX editor</h2>
      {gate.check?.noCompatibleRelease ? (
        <p className="mt-2 text-sm">No editor release matches this version of norVex; check the recent releases for more information.</p>
      ) : (
        <p className="mt-2 text-sm">
          The editor is a one-time download (about {formatDownloadSize(gate.check?.downloadBytes ?? null)}; ~78 MB of TeX
          Live on disk). After installing, it works fully offline.
        </p>
      )}
      {gate.error && <p className="mt-2 text-sm text-danger">{gate.error}</p>}
      {gate.installing ? (
        <div className="mt-3">
          <p className="text-sm">{progressLine(gate.progress)}</p>
          <div className="mt-1 h-1.5 w-full rounded bg-surface2">
            <div className="h-1.5 rounded bg-accent" style={{ width: `${pct ?? 0}%` }} />
          </div>
        </div>
      ) : (
        !gate.check?.noCompatibleRelease && (
          <Button className="mt-3" onClick={onInstall}>
            {gate.error ? "Retry install" : "Install"}
          </Button>
        )
      )}
    </Card>
  );
}
