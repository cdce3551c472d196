import { afterEach, describe, expect, it } from "vitest";
import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { MemoryRouter } from "react-router";
import { installFakeShell, removeFakeShell } from "../../test/fakeShell";
import EditorPage from "../EditorPage";
import { editorCheckText, progressLine, settingsProgressText } from "./plugin";

afterEach(() => {
  cleanup();
  removeFakeShell();
});

const notInstalled = { installed: false, pluginVersion: null, bridgeProtocol: null, onDiskBytes: null };
const installed = { installed: true, pluginVersion: "1.0.0", bridgeProtocol: 1, onDiskBytes: 80_000_000 };
const check = (over: Record<string, unknown> = {}) => ({
  compatible: true,
  noCompatibleRelease: false,
  latestVersion: "1.0.0",
  updateAvailable: true,
  downloadBytes: 95_400_000,
  ...over,
});

// The page with a fake shell: plug-in commands answer from `commands`, progress listeners are
// kept so a test can send events.
function draw(commands: Record<string, (args: Record<string, unknown>) => unknown>) {
  const listeners = new Map<number, (p: unknown) => void>();
  const shell = installFakeShell(async (req) => (req.path === "/api/editor/projects" ? { projects: [] } : {}), commands);
  let next = 1;
  Object.assign(window.__NORVEX_INTERNALS__!, {
    listen: (_event: string, h: (p: unknown) => void) => (listeners.set(next, h), next++),
    unlisten: (id: number) => listeners.delete(id),
  });
  render(
    <MemoryRouter initialEntries={["/editor"]}>
      <EditorPage />
    </MemoryRouter>,
  );
  return { ...shell, emit: (p: unknown) => listeners.forEach((h) => h(p)), listeners };
}

describe("the editor page's plug-in gate", () => {
  it("says the browser is not supported outside the shell", () => {
    render(
      <MemoryRouter initialEntries={["/editor"]}>
        <EditorPage />
      </MemoryRouter>,
    );
    expect(screen.getByText(/runs inside the norVex desktop app for now/)).toBeTruthy();
  });

  it("shows the editor frame when installed, without an update check", async () => {
    const { invoke } = draw({ "plugin:quindral|status": () => installed });
    const frame = await screen.findByTitle("QuIndral LaTeX editor");
    expect(frame.getAttribute("src")).toMatch(/^quindral:\/\/localhost\/editor\?host=/);
    expect(invoke.mock.calls.some((c) => c[0] === "plugin:quindral|check_updates")).toBe(false);
  });

  it("offers no install when no release fits", async () => {
    draw({ "plugin:quindral|status": () => notInstalled, "plugin:quindral|check_updates": () => check({ noCompatibleRelease: true }) });
    expect(await screen.findByText(/No editor release matches this version of norVex/)).toBeTruthy();
    expect(screen.queryByText("Install")).toBeNull();
  });

  it("installs with progress, then shows the editor; a failure offers a retry", async () => {
    let fail = true;
    const s = draw({
      "plugin:quindral|status": () => notInstalled,
      "plugin:quindral|check_updates": () => check(),
      "plugin:quindral|install": () =>
        new Promise((resolve, reject) => {
          s.emit({ artifact: "texliveCache", phase: "download", received: 50, total: 200 });
          setTimeout(() => (fail ? reject({ kind: "offline", message: "couldn't reach the release server" }) : resolve(installed)), 30);
        }),
    });
    expect(await screen.findByText(/about 95 MB/)).toBeTruthy();
    fireEvent.click(screen.getByText("Install"));
    expect(await screen.findByText("Downloading the TeX Live… 25%")).toBeTruthy();
    expect(await screen.findByText("couldn't reach the release server")).toBeTruthy();
    expect(s.listeners.size).toBe(0);
    fail = false;
    fireEvent.click(screen.getByText("Retry install"));
    await screen.findByTitle("QuIndral LaTeX editor");
    await waitFor(() => expect(s.listeners.size).toBe(0));
  });

  it("reports a failed status read on the install card", async () => {
    draw({ "plugin:quindral|status": () => Promise.reject({ kind: "io", message: "corrupt active manifest: x" }), "plugin:quindral|check_updates": () => check() });
    expect(await screen.findByText("corrupt active manifest: x")).toBeTruthy();
    expect(screen.getByText("Retry install")).toBeTruthy();
  });
});

describe("progress and check texts", () => {
  it.each([
    [{ artifact: "editorBuild", phase: "download", received: 1, total: 0 }, "Downloading the editor…"],
    [{ artifact: "editorBuild", phase: "download", received: 300, total: 200 }, "Downloading the editor… 100%"],
    [{ artifact: "texliveCache", phase: "verify", received: 1, total: 1 }, "Verifying the TeX Live download…"],
    [{ artifact: "editorBuild", phase: "promote", received: 0, total: 0 }, "Finishing up…"],
  ] as const)("page line for %o", (p, text) => expect(progressLine(p)).toBe(text));
  it.each([
    [{ phase: "download", received: 50, total: 200 }, "Downloading 25%"],
    [{ phase: "download", received: 5, total: 0 }, "Downloading…"],
    [{ phase: "verify", received: 5, total: 5 }, "Verifying download…"],
  ] as const)("settings line for %o", (p, text) => expect(settingsProgressText(p)).toBe(text));
  it("says what a stored check found", () => {
    expect(editorCheckText(check()).text).toBe("Version 1.0.0 is available (95 MB download).");
    expect(editorCheckText(check({ updateAvailable: false })).text).toBe("The editor is up to date.");
    expect(editorCheckText(check({ noCompatibleRelease: true })).tone).toBe("danger");
  });
});
