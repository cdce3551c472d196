// Integrations: the command-line shim, MCP registrations in AI clients, and the LaTeX editor
// plug-in, all installed through the desktop shell.
import { useState, type ReactNode } from "react";
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { env } from "../../lib/backend";
import { installCli, installMcp, isCliInstalled, listMcpClients, mcpClientDescription, uninstallCli, uninstallMcp } from "../../lib/integrations";
import { Button, LoadingSpinner } from "../../components/ui";
import { EditorPluginSettings } from "../editor/EditorPluginSettings";
import { errorText } from "../editor/bridge";
import { Section, SettingsPanel, SettingsRow } from "./controls";

const STATUS_FRESH_MS = 10_000;
const CLI_KEY = ["cli_installed"];
const MCP_KEY = ["mcp_clients"];

const tint = (color: string) => ({ color, background: `color-mix(in srgb, ${color} 15%, transparent)` });

function StatusBadge({ installed, stale, available, configError }: { installed: boolean; stale: boolean; available: boolean; configError: boolean }) {
  const pill = "ml-2 rounded-full px-1.5 py-px text-[11px] font-normal";
  if (installed)
    return stale ? (
      <span className={pill} style={tint("var(--color-danger)")}>reinstall needed</span>
    ) : (
      <span className={pill} style={tint("var(--color-success)")}>installed</span>
    );
  if (configError)
    return (
      <span className={pill} style={tint("var(--color-danger)")}>
        config unreadable
      </span>
    );
  if (!available) return <span className="ml-2 text-[11px] font-normal text-muted">(not detected)</span>;
  return null;
}

export function IntegrationRow({
  label,
  description,
  installed,
  available,
  stale = false,
  configError = false,
  busy,
  error,
  onInstall,
  onUninstall,
}: {
  label: string;
  description: ReactNode;
  installed: boolean;
  available: boolean;
  stale?: boolean;
  configError?: boolean;
  busy: boolean;
  error: string | null;
  onInstall: () => void;
  onUninstall: () => void;
}) {
  return (
    <SettingsRow
      style={!available && !installed ? { opacity: 0.45 } : undefined}
      label={
        <>
          {label}
          <StatusBadge installed={installed} stale={stale} available={available} configError={configError} />
        </>
      }
      description={
        <>
          {description}
          {installed && stale && (
            <span className="mt-1 block">The registered norVex command no longer exists (likely an old install). Reinstall to register the current binary.</span>
          )}
          {!installed && configError && (
            <span className="mt-1 block">
              This client's MCP config file exists but isn't valid JSON, so norVex can't tell whether it's registered. Fix or remove the file by hand.
            </span>
          )}
          {error !== null && <span className="mt-1 block text-danger">{error}</span>}
        </>
      }
    >
      {busy ? (
        <LoadingSpinner size={16} />
      ) : installed ? (
        <>
          {stale && (
            <Button size="sm" disabled={!available} onClick={onInstall}>
              Reinstall
            </Button>
          )}
          <Button size="sm" variant="danger" onClick={onUninstall}>
            Uninstall
          </Button>
        </>
      ) : (
        <Button size="sm" disabled={!available} onClick={onInstall}>
          Install
        </Button>
      )}
    </SettingsRow>
  );
}

function CommandLineSection() {
  const queries = useQueryClient();
  const status = useQuery({ queryKey: CLI_KEY, queryFn: isCliInstalled, staleTime: STATUS_FRESH_MS, enabled: env.isDesktopShell });
  const [running, setRunning] = useState(false);
  const [error, setError] = useState<string | null>(null);

  const act = async (run: () => Promise<void>) => {
    setRunning(true);
    setError(null);
    try {
      await run();
      await queries.invalidateQueries({ queryKey: CLI_KEY });
    } catch (err) {
      console.error("Command-line integration failed", err);
      setError(errorText(err));
    } finally {
      setRunning(false);
    }
  };

  return (
    <Section title="Command line">
      {status.isError ? (
        <p className="text-xs text-danger">Failed to check if CLI is installed. {errorText(status.error)}</p>
      ) : (
        <SettingsPanel>
          <IntegrationRow
            label="norvex CLI"
            description="Adds the `norvex` command to your terminal PATH."
            installed={status.data === true}
            available={env.isDesktopShell}
            busy={status.isLoading || running}
            error={error}
            onInstall={() => void act(installCli)}
            onUninstall={() => void act(uninstallCli)}
          />
        </SettingsPanel>
      )}
    </Section>
  );
}

function McpClientsSection() {
  const queries = useQueryClient();
  const list = useQuery({ queryKey: MCP_KEY, queryFn: listMcpClients, staleTime: STATUS_FRESH_MS, enabled: env.isDesktopShell });
  // Keyed by client id, so actions on different clients run side by side.
  const [busy, setBusy] = useState<Record<string, boolean>>({});
  const [errors, setErrors] = useState<Record<string, string | null>>({});

  const act = async (id: string, run: (clientId: string) => Promise<void>) => {
    setBusy((b) => ({ ...b, [id]: true }));
    setErrors((e) => ({ ...e, [id]: null }));
    try {
      await run(id);
      await queries.invalidateQueries({ queryKey: MCP_KEY });
    } catch (err) {
      console.error(`MCP registration for ${id} failed`, err);
      setErrors((e) => ({ ...e, [id]: errorText(err) }));
    } finally {
      setBusy((b) => ({ ...b, [id]: false }));
    }
  };

  let body: ReactNode;
  if (!env.isDesktopShell)
    body = (
      <SettingsPanel>
        <IntegrationRow
          label="MCP clients"
          description="Register norVex with Claude Desktop, Claude Code, Cursor, Antigravity, Windsurf, or VS Code."
          installed={false}
          available={false}
          busy={false}
          error={null}
          onInstall={() => undefined}
          onUninstall={() => undefined}
        />
      </SettingsPanel>
    );
  else if (list.isError) body = <p className="text-xs text-danger">Failed to detect MCP clients. {errorText(list.error)}</p>;
  else if (list.isLoading)
    body = (
      <p className="inline-flex items-center text-xs text-muted">
        <LoadingSpinner size={14} /> Detecting clients…
      </p>
    );
  else if (!list.data || list.data.length === 0) body = <p className="text-xs text-muted">No MCP clients detected.</p>;
  else
    body = (
      <SettingsPanel>
        {list.data.map((c) => (
          <IntegrationRow
            key={c.id}
            label={c.name}
            description={mcpClientDescription(c)}
            installed={c.installed}
            available={c.available}
            stale={c.stale}
            configError={c.config_error}
            busy={busy[c.id] === true}
            error={errors[c.id] ?? null}
            onInstall={() => void act(c.id, installMcp)}
            onUninstall={() => void act(c.id, uninstallMcp)}
          />
        ))}
      </SettingsPanel>
    );

  return <Section title="MCP clients">{body}</Section>;
}

export function IntegrationsGroup() {
  return (
    <>
      <Section title="Integrations">
        <p className="text-sm text-muted">Install norVex tools so other apps can use them outside the GUI.</p>
        {!env.isDesktopShell && (
          <p className="text-sm italic text-muted">Available in the desktop app. The browser dev build can't install system-level integrations.</p>
        )}
      </Section>
      <CommandLineSection />
      <McpClientsSection />
      <SettingsPanel>
        <EditorPluginSettings />
      </SettingsPanel>
    </>
  );
}
