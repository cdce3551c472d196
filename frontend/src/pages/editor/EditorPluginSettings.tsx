// The "LaTeX editor" section of the Integrations settings: the plug-in's status with Install,
// Update and Uninstall. The update check itself runs from the About group; this section only
// reads the result stored under UPDATE_CHECK_KEY.
import { useQueryClient } from "@tanstack/react-query";
import { useEffect, useRef, useState } from "react";
import { Modal } from "../../components/Modal";
import { Button, LoadingSpinner } from "../../components/ui";
import { env } from "../../lib/backend";
import { errorText, formatDownloadSize } from "./bridge";
import {
  editorCheckText,
  installPlugin,
  onInstallProgress,
  pluginStatus,
  settingsProgressText,
  uninstallPlugin,
  UPDATE_CHECK_KEY,
  type InstallProgress,
  type PluginStatus,
  type UpdateCheck,
} from "./plugin";

export function EditorPluginSettings() {
  const queries = useQueryClient();
  const check = queries.getQueryData<UpdateCheck>([UPDATE_CHECK_KEY]) ?? null;
  const [status, setStatus] = useState<PluginStatus | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [action, setAction] = useState<"install" | "uninstall" | null>(null);
  const [progress, setProgress] = useState<InstallProgress | null>(null);
  const [confirming, setConfirming] = useState(false);
  const live = useRef(true);

  useEffect(() => {
    live.current = true;
    if (env.isDesktopShell)
      pluginStatus().then(
        (s) => live.current && setStatus(s),
        (err) => live.current && setError(errorText(err)),
      );
    return () => {
      live.current = false;
    };
  }, []);

  if (!env.isDesktopShell)
    return (
      <div className="rounded-md border border-border p-3 text-sm">
        The editor plugin is managed from the desktop app (in browser dev the editor runs from its own dev server).
      </div>
    );

  const install = async () => {
    setAction("install");
    setError(null);
    setProgress(null);
    let off: (() => void) | null = null;
    try {
      off = onInstallProgress((p) => live.current && setProgress(p));
    } catch {
      // the install runs without progress
    }
    try {
      const s = await installPlugin();
      if (live.current) setStatus(s);
      queries.removeQueries({ queryKey: [UPDATE_CHECK_KEY] });
    } catch (err) {
      if (live.current) setError(errorText(err));
    } finally {
      off?.();
      if (live.current) {
        setAction(null);
        setProgress(null);
      }
    }
  };

  const uninstall = async () => {
    setConfirming(false);
    setAction("uninstall");
    setError(null);
    try {
      const s = await uninstallPlugin();
      if (live.current) setStatus(s);
      queries.removeQueries({ queryKey: [UPDATE_CHECK_KEY] });
    } catch (err) {
      if (live.current) setError(errorText(err));
    } finally {
      if (live.current) setAction(null);
    }
  };

  const description = !status
    ? "Reading status…"
    : status.installed
      ? `Version ${status.pluginVersion ?? "?"} installed · ${formatDownloadSize(status.onDiskBytes)} on disk · check for updates from the About tab`
      : "Not installed. Enable the Editor tab, and navigate to it to find the download.";
  const canInstall = !!check && check.updateAvailable && !check.noCompatibleRelease;
  const checkLine = check ? editorCheckText(check) : null;

  return (
    <section>
      <h3 className="text-sm font-semibold">LaTeX editor</h3>
      <div className="flex items-center justify-between gap-3 py-2">
        <div>
          <div className="text-sm">Editor plugin</div>
          <div className="text-xs text-muted">{description}</div>
        </div>
        <div className="flex gap-2">
          {canInstall && (
            <Button disabled={action !== null} onClick={() => void install()}>
              {action === "install" ? <LoadingSpinner size={14} /> : status?.installed ? "Update" : "Install"}
            </Button>
          )}
          {status?.installed && (
            <Button variant="muted" disabled={action !== null} onClick={() => setConfirming(true)}>
              {action === "uninstall" ? <LoadingSpinner size={14} /> : "Uninstall"}
            </Button>
          )}
        </div>
      </div>
      {(error || action === "install" || checkLine) && (
        <div className="flex items-center justify-between gap-3 py-2">
          <div className="text-sm">Status</div>
          {error ? (
            <div className="text-xs text-danger">{error}</div>
          ) : action === "install" ? (
            <div className="text-xs">{progress ? settingsProgressText(progress) : "Downloading…"}</div>
          ) : (
            checkLine && <div className={`text-xs text-${checkLine.tone}`}>{checkLine.text}</div>
          )}
        </div>
      )}
      <Modal open={confirming} onClose={() => setConfirming(false)} title="Uninstall editor">
        <p className="text-sm">Uninstall the LaTeX editor and reclaim its disk space?</p>
        <div className="mt-4 flex justify-end gap-2">
          <Button variant="ghost" onClick={() => setConfirming(false)}>
            Cancel
          </Button>
          <Button variant="danger" onClick={() => void uninstall()}>
            Uninstall
          </Button>
        </div>
      </Modal>
    </section>
  );
}
