import { afterEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, fireEvent, screen, waitFor, within } from "@testing-library/react";
import { queryClient } from "../../lib/queryClient";
import { installCli, installMcp, isCliInstalled, listMcpClients, NOT_IN_SHELL, uninstallCli, uninstallMcp, type McpClientStatus } from "../../lib/integrations";
import { renderInApp } from "../../test/render";
import { installFakeShell, removeFakeShell } from "../../test/fakeShell";
import { IntegrationRow, IntegrationsGroup } from "./IntegrationsGroup";

vi.setConfig({ testTimeout: 20_000 });

const wrap = renderInApp;

afterEach(() => {
  cleanup();
  removeFakeShell();
  queryClient.clear();
  vi.restoreAllMocks();
});

const STALE_LINE = "The registered norVex command no longer exists (likely an old install). Reinstall to register the current binary.";
const CONFIG_LINE = "This client's MCP config file exists but isn't valid JSON, so norVex can't tell whether it's registered. Fix or remove the file by hand.";

const rowOf = (label: string) =>
  screen
    .getAllByText(label)
    .map((e) => e.closest(".nv-settings-row"))
    .find((r) => r !== null) as HTMLElement;
const buttons = (row: HTMLElement) => within(row).queryAllByRole("button").map((b) => `${b.textContent}${(b as HTMLButtonElement).disabled ? " (off)" : ""}`);

describe("IntegrationRow", () => {
  type Case = [string, { installed?: boolean; available?: boolean; stale?: boolean; configError?: boolean; busy?: boolean; error?: string }, string | null, string[], string[], boolean];
  // name, state, badge, extra lines, buttons, faded
  it.each<Case>([
    ["installed", { installed: true }, "installed", [], ["Uninstall"], false],
    ["installed but stale", { installed: true, stale: true }, "reinstall needed", [STALE_LINE], ["Reinstall", "Uninstall"], false],
    ["stale, client gone", { installed: true, stale: true, available: false }, "reinstall needed", [STALE_LINE], ["Reinstall (off)", "Uninstall"], false],
    ["available, not installed", {}, null, [], ["Install"], false],
    ["not detected", { available: false }, "(not detected)", [], ["Install (off)"], true],
    ["unreadable config", { configError: true }, "config unreadable", [CONFIG_LINE], ["Install"], false],
    ["unreadable config, client gone", { configError: true, available: false }, "config unreadable", [CONFIG_LINE], ["Install (off)"], true],
    ["stale flag ignored when not installed", { stale: true }, null, [], ["Install"], false],
    ["busy", { installed: true, busy: true }, "installed", [], [], false],
    ["failed", { error: "Config root is not a JSON object" }, null, ["Config root is not a JSON object"], ["Install"], false],
  ])("%s", (_name, s, badge, lines, controls, faded) => {
    wrap(
      <IntegrationRow
        label="Cursor"
        description="desc"
        installed={s.installed ?? false}
        available={s.available ?? true}
        stale={s.stale}
        configError={s.configError}
        busy={s.busy ?? false}
        error={s.error ?? null}
        onInstall={() => undefined}
        onUninstall={() => undefined}
      />,
    );
    const row = rowOf("Cursor");
    const label = within(row).getByText("Cursor");
    expect(label.textContent).toBe(badge === null ? "Cursor" : `Cursor${badge}`);
    const description = row.querySelector(".text-xs.text-muted") as HTMLElement;
    expect([...description.querySelectorAll("span.block")].map((e) => e.textContent)).toEqual(lines);
    if (s.error) expect(within(row).getByText(s.error).className).toContain("text-danger");
    expect(buttons(row)).toEqual(controls);
    if (s.busy) expect(row.querySelector("svg, .animate-spin, [role=status]")).not.toBeNull();
    expect(row.style.opacity).toBe(faded ? "0.45" : "");
  });
});

function held<T>() {
  let settle!: { ok: (v: T) => void; fail: (e: unknown) => void };
  const promise = new Promise<T>((ok, fail) => (settle = { ok, fail }));
  return { promise, ...settle };
}

describe("the Integrations group in the shell", () => {
  const client = (id: string, name: string, more: Partial<McpClientStatus> = {}): McpClientStatus => ({ id, name, installed: false, available: true, stale: false, config_error: false, ...more });

  it("runs MCP actions per client: only that client is busy, other clients keep their errors", async () => {
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    const answers: Record<string, ReturnType<typeof held<null>>> = {};
    const sent: Array<[string, unknown]> = [];
    const clients = [client("cursor", "Cursor"), client("vscode", "VS Code", { installed: true })];
    installFakeShell(() => null, {
      is_cli_installed: () => false,
      list_mcp_clients: () => clients,
      install_mcp: (args) => {
        sent.push(["install_mcp", args]);
        return (answers[`install:${String(args.clientId)}`] = held()).promise;
      },
      uninstall_mcp: (args) => {
        sent.push(["uninstall_mcp", args]);
        return (answers[`uninstall:${String(args.clientId)}`] = held()).promise;
      },
    });
    wrap(<IntegrationsGroup />);
    await screen.findByText("Registers norVex as an MCP server in Cursor (~/.cursor/mcp.json).");
    expect(screen.getByText("Registers norVex as an MCP server in VS Code's user mcp.json.")).toBeTruthy();

    fireEvent.click(within(rowOf("Cursor")).getByText("Install"));
    await waitFor(() => expect(buttons(rowOf("Cursor"))).toEqual([]));
    expect(buttons(rowOf("VS Code"))).toEqual(["Uninstall"]);
    fireEvent.click(within(rowOf("VS Code")).getByText("Uninstall"));
    await waitFor(() => expect(buttons(rowOf("VS Code"))).toEqual([]));
    expect(sent).toEqual([
      ["install_mcp", { clientId: "cursor" }],
      ["uninstall_mcp", { clientId: "vscode" }],
    ]);

    await act(async () => answers["install:cursor"].fail("Unknown MCP client: cursor"));
    await waitFor(() => expect(within(rowOf("Cursor")).getByText("Unknown MCP client: cursor")).toBeTruthy());
    expect(buttons(rowOf("VS Code"))).toEqual([]);

    clients[1] = client("vscode", "VS Code");
    await act(async () => answers["uninstall:vscode"].ok(null));
    await waitFor(() => expect(buttons(rowOf("VS Code"))).toEqual(["Install"]));
    // The other client's success and refetch leave Cursor's failure in place.
    expect(within(rowOf("Cursor")).getByText("Unknown MCP client: cursor")).toBeTruthy();

    // A new attempt clears only its own client's error.
    fireEvent.click(within(rowOf("VS Code")).getByText("Install"));
    await waitFor(() => expect(buttons(rowOf("VS Code"))).toEqual([]));
    expect(within(rowOf("Cursor")).getByText("Unknown MCP client: cursor")).toBeTruthy();
    fireEvent.click(within(rowOf("Cursor")).getByText("Install"));
    await waitFor(() => expect(within(rowOf("Cursor")).queryByText("Unknown MCP client: cursor")).toBeNull());
  });

  it("shows the shell's message when the CLI install fails, and a fresh status after success", async () => {
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    let installed = false;
    let fail = true;
    const { invoke } = installFakeShell(() => null, {
      is_cli_installed: () => installed,
      list_mcp_clients: () => [],
      install_cli: () => {
        if (fail) throw new Error("Failed to create symlink /home/u/.local/bin/norvex: Permission denied");
        installed = true;
        return null;
      },
    });
    wrap(<IntegrationsGroup />);
    const install = await waitFor(() => within(rowOf("norvex CLI")).getByText("Install"));
    expect(screen.getByText("Adds the `norvex` command to your terminal PATH.")).toBeTruthy();
    expect(await screen.findByText("No MCP clients detected.")).toBeTruthy();
    fireEvent.click(install);
    expect(await screen.findByText("Failed to create symlink /home/u/.local/bin/norvex: Permission denied")).toBeTruthy();
    fail = false;
    fireEvent.click(within(rowOf("norvex CLI")).getByText("Install"));
    await waitFor(() => expect(buttons(rowOf("norvex CLI"))).toEqual(["Uninstall"]));
    expect(screen.queryByText(/Failed to create symlink/)).toBeNull();
    expect(invoke.mock.calls.filter(([c]) => c === "is_cli_installed")).toHaveLength(2);
  });

  it.each([
    ["is_cli_installed", "Failed to check if CLI is installed. Could not determine home directory"],
    ["list_mcp_clients", "Failed to detect MCP clients. Could not determine home directory"],
  ])("a failing %s shows its line and leaves the other section working", async (broken, line) => {
    const commands: Record<string, () => unknown> = { is_cli_installed: () => true, list_mcp_clients: () => [client("cursor", "Cursor")] };
    commands[broken] = () => {
      throw new Error("Could not determine home directory");
    };
    installFakeShell(() => null, commands);
    wrap(<IntegrationsGroup />);
    // The query is retried once before it counts as failed.
    expect((await screen.findByText(line, undefined, { timeout: 5_000 })).className).toContain("text-danger");
    expect(await screen.findByText(broken === "is_cli_installed" ? "Cursor" : "norvex CLI")).toBeTruthy();
  });
});

describe("the Integrations group in the browser build", () => {
  it("says so, shows a faded MCP row that cannot install, and asks nothing of a shell", async () => {
    // A bridge object without the shell flag: nothing may reach it.
    const bridge = vi.fn(async () => true);
    window.__NORVEX_INTERNALS__ = { invoke: bridge } as unknown as NonNullable<typeof window.__NORVEX_INTERNALS__>;
    wrap(<IntegrationsGroup />);
    expect(screen.getByText("Available in the desktop app. The browser dev build can't install system-level integrations.").className).toContain("italic");
    const row = rowOf("MCP clients");
    expect(row.style.opacity).toBe("0.45");
    expect(within(row).getByText("(not detected)")).toBeTruthy();
    expect(buttons(row)).toEqual(["Install (off)"]);
    expect(buttons(rowOf("norvex CLI"))).toEqual(["Install (off)"]);
    await expect(Promise.all([isCliInstalled(), listMcpClients()])).resolves.toEqual([false, []]);
    for (const run of [installCli, uninstallCli, () => installMcp("cursor"), () => uninstallMcp("cursor")]) await expect(run()).rejects.toThrow(NOT_IN_SHELL);
    await act(async () => undefined);
    expect(bridge).not.toHaveBeenCalled();
  });
});
