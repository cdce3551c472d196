// About: the installed version, how often to look for releases, the release check by hand, and
// installing a found update through the desktop shell (the page itself downloads and runs
// nothing).
import { useEffect, useState } from "react";
import { useLocation } from "react-router";
import { useQuery } from "@tanstack/react-query";
import { env } from "../../lib/backend";
import { invoke } from "../../lib/ipc";
import { settingsQuery, updateSettings } from "../../lib/settings";
import { applyUpdate, checkForRelease, decidedFrequency, FREQUENCIES, getAppVersion, getLinuxPackageKind, type Frequency, type ReleaseCheck } from "../../lib/updates";
import { openExternalUrl } from "../../lib/contextMenu";
import { Button, LoadingSpinner } from "../../components/ui";
import { Loading, Section, SETTINGS_FAILED, SettingsPanel, SettingsRow } from "./controls";
import { editorCheckText, FRESH_MS, freshResult, installErrorText, resultText, resultView, versionLine, type EditorCheck } from "./about";
import { messageOf, useRequestCounter } from "./fields";

export const releaseCheckQuery = {
  queryKey: ["update-check"],
  queryFn: async (): Promise<ReleaseCheck> => {
    const r = await checkForRelease();
    if (r.error !== undefined) throw new Error(r.error);
    return r;
  },
  staleTime: FRESH_MS,
  gcTime: Infinity,
  retry: false,
  refetchOnWindowFocus: false,
  refetchOnReconnect: false,
};

const Checking = () => (
  <span className="inline-flex items-center gap-1 text-xs text-muted">
    <LoadingSpinner size={14} /> Checking…
  </span>
);

export function AboutGroup() {
  const location = useLocation();
  const onAboutHash = location.hash === "#about";
  const [version, setVersion] = useState<{ asked: boolean; value: string | null }>({ asked: false, value: null });
  const [kind, setKind] = useState<{ asked: boolean; value: string | null }>({ asked: false, value: null });
  const [installing, setInstalling] = useState(false);
  const [installError, setInstallError] = useState<string | null>(null);

  useEffect(() => {
    let live = true;
    getAppVersion().then((v) => live && setVersion({ asked: true, value: v }), () => live && setVersion({ asked: true, value: null }));
    getLinuxPackageKind().then((k) => live && setKind({ asked: true, value: k }), () => live && setKind({ asked: true, value: null }));
    return () => {
      live = false;
    };
  }, []);

  const release = useQuery({ ...releaseCheckQuery, enabled: onAboutHash });
  const editor = useQuery({
    queryKey: ["editor-plugin-update-check"],
    queryFn: () => invoke<EditorCheck>("plugin:quindral|check_updates"),
    enabled: false,
    retry: false,
    gcTime: Infinity,
  });
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const t = setInterval(() => setNow(Date.now()), 60_000);
    return () => clearInterval(t);
  }, []);

  const checking = release.isFetching || editor.isFetching;
  const check = () => {
    setInstallError(null);
    setNow(Date.now());
    void release.refetch();
    if (env.isDesktopShell) void editor.refetch();
  };
  const fresh = freshResult(release.data, release.dataUpdatedAt, Math.max(now, release.dataUpdatedAt));
  const failed = release.isError ? messageOf(release.error, "Check failed") : null;

  const install = async () => {
    setInstalling(true);
    setInstallError(null);
    try {
      await applyUpdate(kind.value);
    } catch (err) {
      setInstallError(messageOf(err, "Install failed."));
    } finally {
      setInstalling(false);
    }
  };
  const openRelease = (url: string) => {
    if (/^https?:\/\//i.test(url)) openExternalUrl(url);
  };

  return (
    <Section title="About">
      <SettingsPanel>
        <SettingsRow label="norVex" description={versionLine(version.asked, version.value)}>
          <Button variant="muted" size="sm" disabled={checking} onClick={check}>
            {checking ? (
              <span className="inline-flex items-center gap-1">
                <LoadingSpinner size={14} /> Checking…
              </span>
            ) : (
              "Check for updates"
            )}
          </Button>
        </SettingsRow>
        <FrequencyRow />
        {(release.isFetching || fresh || failed) && (
          <SettingsRow
            label="Update status"
            description={
              release.isFetching ? (
                <Checking />
              ) : fresh ? (
                <ResultLine r={fresh} installing={installing} canInstall={kind.asked} onInstall={() => void install()} onOpen={openRelease} installError={installError ? installErrorText(installError, kind.value) : null} lastFailed={failed} />
              ) : (
                <span className="text-danger">{failed}</span>
              )
            }
          />
        )}
        {env.isDesktopShell && (editor.isFetching || editor.data || editor.isError) && (
          <SettingsRow
            label="Editor plugin"
            description={
              editor.isFetching ? (
                <Checking />
              ) : editor.isError ? (
                <span className="text-danger">{messageOf(editor.error, "Check failed")}</span>
              ) : editor.data ? (
                <EditorLine c={editor.data} />
              ) : null
            }
          />
        )}
      </SettingsPanel>
    </Section>
  );
}

function EditorLine({ c }: { c: EditorCheck }) {
  const t = editorCheckText(c);
  return (
    <>
      <span className={t.ok ? "text-success" : "text-danger"}>{t.text}</span>
      {c.updateAvailable && !c.noCompatibleRelease && <span className="block text-muted">Install from Settings → Integrations.</span>}
    </>
  );
}

function ResultLine({
  r,
  installing,
  canInstall,
  onInstall,
  onOpen,
  installError,
  lastFailed,
}: {
  r: ReleaseCheck;
  installing: boolean;
  canInstall: boolean;
  onInstall: () => void;
  onOpen: (url: string) => void;
  installError: string | null;
  lastFailed: string | null;
}) {
  const view = resultView(r);
  const text = resultText(view);
  return (
    <span className="flex flex-col gap-1.5">
      <span className={view.kind === "update" || view.kind === "current" ? "text-success" : "text-text"}>{text}</span>
      {view.kind === "update" && (
        <span className="flex items-center gap-2">
          {env.isDesktopShell && (
            <Button size="sm" disabled={installing || !canInstall} onClick={onInstall}>
              {installing ? (
                <span className="inline-flex items-center gap-1">
                  <LoadingSpinner size={14} /> Installing…
                </span>
              ) : (
                "Install and restart"
              )}
            </Button>
          )}
          <Button size="sm" variant={env.isDesktopShell ? "muted" : "primary"} onClick={() => onOpen(r.releaseUrl)}>
            Download
          </Button>
        </span>
      )}
      {view.kind === "browser" && (
        <span>
          <Button size="sm" variant="muted" onClick={() => onOpen(r.releaseUrl)}>
            View
          </Button>
        </span>
      )}
      {installError && <span className="text-danger">{installError}</span>}
      {lastFailed && <span className="text-danger">Last check failed: {lastFailed}</span>}
    </span>
  );
}

function FrequencyRow() {
  const settings = useQuery(settingsQuery);
  const [pending, setPending] = useState<Frequency | null>(null);
  const [failed, setFailed] = useState(false);
  const run = useRequestCounter();
  const stored = decidedFrequency(settings.data?.update_check_frequency);
  const choose = (value: string) => {
    const f = decidedFrequency(value);
    if (!f) return;
    setFailed(false);
    setPending(f);
    void run(
      () => updateSettings({ update_check_frequency: f }),
      () => setPending(null),
      () => {
        setPending(null);
        setFailed(true);
      },
    );
  };
  return (
    <SettingsRow label="Check automatically" descriptionId="update-frequency-desc" description="Look for a new release in the background on this schedule. Off by default.">
      {settings.isPending ? (
        <Loading />
      ) : settings.isError || !settings.data ? (
        <span className="text-xs text-danger">{SETTINGS_FAILED}</span>
      ) : (
        <>
          {failed && <span className="text-xs text-danger">Failed to save</span>}
          <select
            aria-label="Check for updates automatically"
            aria-describedby="update-frequency-desc"
            className="rounded-md border border-border bg-panel px-2 py-1 text-sm text-text"
            value={pending ?? stored ?? ""}
            onChange={(e) => choose(e.target.value)}
          >
            <option value="" disabled>
              Not set
            </option>
            {FREQUENCIES.map((f) => (
              <option key={f.value} value={f.value}>
                {f.label}
              </option>
            ))}
          </select>
        </>
      )}
    </SettingsRow>
  );
}
