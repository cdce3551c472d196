// The shell's installers for the command-line shim and for MCP client registrations. Outside the
// desktop shell nothing is installed, so the status reads answer "nothing there" without asking.
import { env } from "./backend";
import { invoke } from "./ipc";

export interface McpClientStatus {
  id: string;
  name: string;
  installed: boolean;
  available: boolean;
  stale: boolean;
  config_error: boolean;
}

export const NOT_IN_SHELL = "Integrations can only be installed from the desktop app; this page is not running inside the desktop shell.";

function shellOnly<T>(command: string, args?: Record<string, unknown>): Promise<T> {
  if (!env.isDesktopShell) return Promise.reject(new Error(NOT_IN_SHELL));
  return invoke<T>(command, args);
}

export async function isCliInstalled(): Promise<boolean> {
  if (!env.isDesktopShell) return false;
  return (await invoke<unknown>("is_cli_installed")) === true;
}

export const installCli = () => shellOnly<void>("install_cli");
export const uninstallCli = () => shellOnly<void>("uninstall_cli");

export async function listMcpClients(): Promise<McpClientStatus[]> {
  if (!env.isDesktopShell) return [];
  return await invoke<McpClientStatus[]>("list_mcp_clients");
}

export const installMcp = (clientId: string) => shellOnly<void>("install_mcp", { clientId });
export const uninstallMcp = (clientId: string) => shellOnly<void>("uninstall_mcp", { clientId });

const MCP_PLACES: Record<string, string> = {
  claude: "Claude Desktop",
  "claude-code": "Claude Code CLI (~/.claude.json)",
  cursor: "Cursor (~/.cursor/mcp.json)",
  antigravity: "Antigravity (~/.gemini/config/mcp_config.json)",
  windsurf: "Windsurf (~/.codeium/windsurf/mcp_config.json)",
  vscode: "VS Code's user mcp.json",
};

export function mcpClientDescription(client: { id: string; name: string }): string {
  const place = Object.prototype.hasOwnProperty.call(MCP_PLACES, client.id) ? MCP_PLACES[client.id] : client.name;
  return `Registers norVex as an MCP server in ${place}.`;
}

