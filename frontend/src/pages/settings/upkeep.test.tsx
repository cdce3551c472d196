import { afterEach, describe, expect, it, vi } from "vitest";
import { cleanup, fireEvent, screen, waitFor } from "@testing-library/react";
import { queryClient } from "../../lib/queryClient";
import { renderInApp } from "../../test/render";
import { installFakeShell, removeFakeShell, type ApiReq } from "../../test/fakeShell";
import { LibraryGroup } from "./LibraryGroup";
import { SourcesGroup } from "./SourcesGroup";
import { SharingGroup } from "./SharingGroup";

// These draw whole groups; a loaded machine makes them slow, not wrong.
vi.setConfig({ testTimeout: 20_000 });

const wrap = renderInApp;

afterEach(() => {
  cleanup();
  removeFakeShell();
  queryClient.clear();
  vi.restoreAllMocks();
});

const fail = (status: number) => {
  throw { status, detail: "busy" };
};

describe("arXiv version check", () => {
  it.each([
    ["nothing found", { checked: 3, new_versions: [] }, "Checked 3 papers, no new versions", false],
    ["two found", { checked: 1, new_versions: [{ source_fk: 1 }, { source_fk: 2 }] }, "Checked 1 paper, found 2 new versions", true],
  ])("%s", async (_what, answer, text, papersInvalidated) => {
    installFakeShell((req) => {
      if (req.path === "/api/versions/check") return answer;
      if (req.path === "/api/versions/new") return { new_versions: [] };
      if (req.path === "/api/feed/rules") return { rules: [] };
      return {};
    });
    queryClient.setQueryData(["papers", "list"], []);
    wrap(<LibraryGroup />);
    fireEvent.click(await screen.findByRole("button", { name: "Check for new versions" }));
    expect(await screen.findByText(text)).toBeTruthy();
    await waitFor(() => expect(queryClient.getQueryState(["papers", "list"])?.isInvalidated).toBe(papersInvalidated));
  });

  it("names a check already running and lists new versions with a dismissal", async () => {
    const { calls } = installFakeShell((req) => {
      if (req.path === "/api/versions/check") fail(409);
      if (req.path === "/api/versions/new") return { new_versions: [{ source_fk: 7, source_id: "arxiv:2101.00001", title: "A $x$ title", version: 3 }] };
      if (req.path === "/api/feed/rules") return { rules: [] };
      return {};
    });
    wrap(<LibraryGroup />);
    expect(await screen.findByText("New version available: v3")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Check for new versions" }));
    expect(await screen.findByText("A check is already running.")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Dismiss A $x$ title" }));
    await waitFor(() => expect(calls.some((c) => c.path === "/api/versions/ack")).toBe(true));
    expect(calls.find((c) => c.path === "/api/versions/ack")?.body).toEqual({ source_fk: 7 });
  });
});

describe("ORCID back-fill", () => {
  it("reports what it filled and the failed lookups, and invalidates the authors it changed", async () => {
    installFakeShell((req) => (req.path === "/api/orcid/backfill" ? { checked: 20, updated: [{ author_id: 4 }], errored: 2 } : {}));
    queryClient.setQueryData(["author", 4], {});
    queryClient.setQueryData(["author", 5], {});
    wrap(<SourcesGroup />);
    fireEvent.click(screen.getByRole("button", { name: "Fetch ORCIDs from sources" }));
    expect(await screen.findByText("Checked 20 authors, filled 1 ORCID")).toBeTruthy();
    expect(screen.getByText("2 lookups failed. CrossRef/OpenAlex may be rate-limiting; try again shortly.")).toBeTruthy();
    await waitFor(() => expect(queryClient.getQueryState(["author", 4])?.isInvalidated).toBe(true));
    expect(queryClient.getQueryState(["author", 5])?.isInvalidated).toBe(false);
  });

  it("names a back-fill already running", async () => {
    installFakeShell(() => fail(409));
    wrap(<SourcesGroup />);
    fireEvent.click(screen.getByRole("button", { name: "Fetch ORCIDs from sources" }));
    expect(await screen.findByText("A backfill is already running.")).toBeTruthy();
  });

  it("keeps a typed contact address out of the console when its save fails", async () => {
    const log = vi.spyOn(console, "error").mockImplementation(() => undefined);
    installFakeShell((req) => (req.path === "/api/settings" ? { OPENALEX_MAILTO: "" } : fail(500)));
    wrap(<SourcesGroup />);
    const field = await screen.findByLabelText("OpenAlex contact email");
    fireEvent.change(field, { target: { value: "private.person@example.org" } });
    fireEvent.click(screen.getAllByRole("button", { name: "Save" })[2]);
    expect(await screen.findByText("Failed to save")).toBeTruthy();
    expect(JSON.stringify(log.mock.calls)).not.toContain("private.person");
  });
});

describe("Sharing", () => {
  const settings = { share_presence_reading: true, p2p_relay_url: "https://relay.one", p2p_relay_only: false, p2p_relay_auth_token_SET: true };
  const accepted = { state: "accepted", detail: "" };
  const shell = (patch: (req: ApiReq) => unknown = () => ({}), relay: unknown = accepted) =>
    installFakeShell((req) => {
      if (req.path === "/api/settings" && req.method === "GET") return settings;
      if (req.path === "/api/settings") return patch(req);
      if (req.path === "/api/share/relay/reconnect") return relay === null ? { ok: true } : { ok: true, relay };
      return { ok: true };
    });

  it("saves the relay keys in one PATCH, then reconnects; an untouched token is not sent", async () => {
    const { calls } = shell();
    wrap(<SharingGroup />);
    const url = (await screen.findByLabelText("Custom relay URL")) as HTMLInputElement;
    await waitFor(() => expect(url.value).toBe("https://relay.one"));
    expect((screen.getByLabelText("Relay auth token") as HTMLInputElement).placeholder).toBe("(set)");
    fireEvent.change(url, { target: { value: "  https://relay.two  " } });
    fireEvent.click(screen.getByRole("switch", { name: "Only use this relay" }));
    fireEvent.click(screen.getByRole("button", { name: "Save & Reconnect" }));
    expect(await screen.findByText("Reconnected.")).toBeTruthy();
    const sent = calls.filter((c) => c.method !== "GET").map((c) => [c.method, c.path, c.body]);
    expect(sent).toEqual([
      ["PATCH", "/api/settings", { updates: { p2p_relay_url: "https://relay.two", p2p_relay_only: true } }],
      ["POST", "/api/share/relay/reconnect", null],
    ]);
  });

  it("does not reconnect after a failed PATCH, and shows its message", async () => {
    const { calls } = shell(() => {
      throw { status: 500, detail: "settings file is read-only" };
    });
    wrap(<SharingGroup />);
    fireEvent.change(await screen.findByLabelText("Relay auth token"), { target: { value: " tok " } });
    fireEvent.click(screen.getByRole("button", { name: "Save & Reconnect" }));
    expect(await screen.findByText("settings file is read-only")).toBeTruthy();
    expect(calls.find((c) => c.method === "PATCH")?.body).toEqual({ updates: { p2p_relay_url: "https://relay.one", p2p_relay_auth_token: "tok", p2p_relay_only: false } });
    expect(calls.some((c) => c.path === "/api/share/relay/reconnect")).toBe(false);
  });

  it.each([
    ["no relay set", null, "Reconnected. No relay is set: other devices reach this one on its direct addresses only.", "text-success"],
    ["refused for its token", { state: "refused", detail: "unauthorized" }, "Check the relay auth token.", "text-danger"],
    [
      "not trusted",
      { state: "unreachable", detail: "certificate verify failed: unable to get local issuer certificate" },
      "choose that CA's certificate above.",
      "text-danger",
    ],
    ["nothing listening", { state: "unreachable", detail: "Connection refused" }, "Check the address and that the relay is running", "text-danger"],
    ["no answer yet", { state: "connecting", detail: "" }, "Connecting to the relay…", undefined],
  ])("after Save & Reconnect, says what the relay made of the node: %s", async (_what, relay, says, tone) => {
    shell(undefined, relay);
    wrap(<SharingGroup />);
    await waitFor(() => expect((screen.getByLabelText("Custom relay URL") as HTMLInputElement).value).toBe("https://relay.one"));
    fireEvent.click(screen.getByRole("button", { name: "Save & Reconnect" }));
    const line = await screen.findByText((text) => text.includes(says));
    if (tone) expect(line.className).toContain(tone);
    // Only an accepted node is "Reconnected." on its own.
    expect(screen.queryByText("Reconnected.")).toBeNull();
  });

  it("says nothing of public or default relays, which this build does not have", async () => {
    shell();
    const { container } = wrap(<SharingGroup />);
    await screen.findByLabelText("Custom relay URL");
    expect(container.textContent).not.toMatch(/public relay|Leave blank for the default|shared_token/);
  });

  it("keeps a CA certificate chosen in the file chooser, shows it, and removes it", async () => {
    let kept: unknown = null;
    const { calls } = installFakeShell(
      (req) => {
        if (req.path === "/api/settings") return settings;
        if (req.path === "/api/share/status")
          return { sharing: "on", off: null, relay: { configured: true, url: "https://relay.one", state: "accepted", detail: "" }, relay_ca: kept };
        if (req.path === "/api/share/relay/ca" && req.method === "POST") {
          kept = { certificates: [{ subject: "CN=norvex test CA", sha256: "ab".repeat(32), not_after: "2027-01-01T00:00:00Z", is_ca: true }] };
          return { ok: true, relay_ca: kept };
        }
        if (req.path === "/api/share/relay/ca" && req.method === "DELETE") {
          kept = null;
          return { removed: true };
        }
        return { ok: true };
      },
      { "plugin:dialog|open": () => "/home/u/relay/ca.pem" },
    );
    wrap(<SharingGroup />);
    expect(await screen.findByText(/Accepted: this device is registered with the relay/)).toBeTruthy();
    fireEvent.click(await screen.findByRole("button", { name: "Choose file…" }));
    expect(await screen.findByText(/Kept: CN=norvex test CA \(valid until 2027-01-01\)\. Press Save & Reconnect to use it\./)).toBeTruthy();
    expect(calls.find((c) => c.path === "/api/share/relay/ca")?.body).toEqual({ path: "/home/u/relay/ca.pem" });
    fireEvent.click(screen.getByRole("button", { name: "Remove" }));
    expect(await screen.findByRole("button", { name: "Choose file…" })).toBeTruthy();
    expect(calls.filter((c) => c.method === "DELETE").length).toBe(1);
  });

  it("shows a refused file's reason, and a cancelled chooser sends nothing", async () => {
    let answer: string | null = null;
    const { calls } = installFakeShell(
      (req) => {
        if (req.path === "/api/settings") return settings;
        if (req.path === "/api/share/relay/ca") throw { status: 400, detail: "the chosen file is not a CA certificate: the file holds a private key" };
        return { ok: true };
      },
      { "plugin:dialog|open": () => answer },
    );
    wrap(<SharingGroup />);
    fireEvent.click(await screen.findByRole("button", { name: "Choose file…" }));
    await waitFor(() => expect(screen.getByRole("button", { name: "Choose file…" }).hasAttribute("disabled")).toBe(false));
    expect(calls.some((c) => c.path === "/api/share/relay/ca")).toBe(false);
    answer = "/home/u/relay/key.pem";
    fireEvent.click(screen.getByRole("button", { name: "Choose file…" }));
    expect(await screen.findByText(/the file holds a private key/)).toBeTruthy();
  });

  it.each([
    ["a locked keyring", "key_unavailable", true],
    ["only this relay, but none set", "relay_only", false],
  ])("while sharing is off (%s) says why and what to do", async (_what, code, retries) => {
    let bound = false;
    const { calls } = installFakeShell((req) => {
      if (req.path === "/api/settings") return settings;
      if (req.path === "/api/share/status")
        return bound
          ? { sharing: "on", off: null, relay: { configured: false, url: null, state: "none", detail: "" }, relay_ca: null }
          : {
              sharing: "off",
              off: { code, message: "Sharing is off: the keys are sealed (the keyring is locked).", action: "Unlock your keyring, or press Retry." },
              relay: { configured: false, url: null, state: "off", detail: "" },
              relay_ca: null,
            };
      if (req.path === "/api/share/relay/reconnect") {
        bound = true;
        return { ok: true };
      }
      return { ok: true };
    });
    wrap(<SharingGroup />);
    const banner = await screen.findByTestId("sharing-off");
    expect(banner.textContent).toContain("the keyring is locked");
    expect(banner.textContent).toContain("Unlock your keyring");
    const retry = screen.queryByRole("button", { name: "Retry" });
    expect(retry !== null).toBe(retries);
    if (!retry) return;
    fireEvent.click(retry);
    await waitFor(() => expect(screen.queryByTestId("sharing-off")).toBeNull());
    expect(calls.filter((c) => c.path === "/api/share/relay/reconnect").length).toBe(1);
  });

  it("turning reading presence off clears it at once; turning it on sends no presence", async () => {
    const { calls } = shell();
    wrap(<SharingGroup />);
    const sw = await screen.findByRole("switch", { name: "Show what I'm reading" });
    await waitFor(() => expect(sw.getAttribute("aria-checked")).toBe("true"));
    fireEvent.click(sw);
    await waitFor(() => expect(calls.some((c) => c.path === "/api/share/presence")).toBe(true));
    expect(calls.find((c) => c.path === "/api/share/presence")?.body).toEqual({ reading: null });
    expect(calls.find((c) => c.method === "PATCH")?.body).toEqual({ updates: { share_presence_reading: false } });
  });
});
