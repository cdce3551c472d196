import { afterEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, fireEvent, render, renderHook, screen, waitFor } from "@testing-library/react";
import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { MemoryRouter } from "react-router";
import type { ReactNode } from "react";
import { installFakeShell, removeFakeShell, type ApiReq } from "../../test/fakeShell";
import { ApiError, useBackendStore } from "../../lib/backend";
import type { MemberEntry, MembersAnswer, ShareEntry } from "../../lib/api/share";
import SharePage, { BROWSER_NOTICE } from "../SharePage";
import { MembersPanel } from "./MembersPanel";
import { PresencePanel } from "./PresencePanel";
import { ShareProjectDialog } from "./ShareProjectDialog";
import { ShareSettingsDialog } from "./ShareSettingsDialog";
import { useDelayedFlag } from "./hooks";
import { copyText, downloadResultText, downloadSharedPdfs, failingShares, manageable, presenceStatus, relativeAge, roleChoices, shownOnline, syncCountsFailed, syncReasonText } from "./model";

afterEach(() => {
  useBackendStore.setState({ defaultBackend: null });
  cleanup();
  removeFakeShell();
  vi.useRealTimers();
});

function renderWithClient(ui: ReactNode) {
  const client = new QueryClient({ defaultOptions: { queries: { retry: false } } });
  render(
    <QueryClientProvider client={client}>
      <MemoryRouter>{ui}</MemoryRouter>
    </QueryClientProvider>,
  );
  return client;
}

const fail = (status: number, detail: string) => {
  throw { status, detail };
};

const NOW = Date.parse("2026-03-10T12:00:00Z");
const ago = (ms: number) => new Date(NOW - ms).toISOString();

describe("relativeAge", () => {
  it.each([
    [ago(59_000), "just now"],
    [ago(60_000), "1m ago"],
    [ago(59 * 60_000 + 59_000), "59m ago"],
    [ago(90 * 60_000), "1h ago"],
    [ago(1439 * 60_000), "23h ago"],
    [ago(3 * 86_400_000), "3d ago"],
    [ago(-5 * 60_000), "just now"],
    ["2026-03-10T11:00:00+00:00", "1h ago"],
    ["not a time", "recently"],
    ["", "recently"],
    [null, "recently"],
  ])("%j is %j", (time, text) => {
    expect(relativeAge(time, NOW)).toBe(text);
  });

  it("a member seen ahead of this clock is out of sync, not 'just now'", () => {
    const base = { member_id: "ab", name: null, reading: null };
    expect(presenceStatus({ ...base, online: false, last_seen: ago(-60_000) }, NOW)).toBe("clock out of sync");
    expect(presenceStatus({ ...base, online: false, last_seen: ago(2 * 3_600_000) }, NOW)).toBe("seen 2h ago");
    expect(presenceStatus({ ...base, online: true, reading: "arxiv:2401.00001", last_seen: ago(0) }, NOW)).toBe("reading arxiv:2401.00001");
    expect(presenceStatus({ ...base, online: true, last_seen: ago(0) }, NOW)).toBe("online");
  });
});

describe("sync reasons", () => {
  it.each([
    ["no ticket", "No valid ticket"],
    ["p2p offline", "P2P offline"],
    ["project gone", "Project deleted"],
    ["bad ticket", "Bad ticket"],
    ["paused", "Sync paused"],
    ["direction", "Skipped by sync direction"],
    ["revoked or awaiting key", "Access revoked or key not yet received"],
    ["awaiting first sync", "The host has not answered yet, nothing to show"],
    ["no key for any content", "Content arrived but none of it decrypts; it was published before your invite, so the host must republish it"],
    ["project registry damaged", "Not in this device's project registry, which was damaged and set aside; publish the share again and invite its members anew"],
    ["something new", "something new"],
    ["toString", "toString"],
    [null, "Sync failed"],
    [undefined, "Sync failed"],
  ])("%j reads %j", (reason, text) => {
    expect(syncReasonText(reason)).toBe(text);
  });

  it.each([
    [{ synced: true }, false],
    [{ synced: false, reason: "paused" }, false],
    [{ synced: false, reason: "direction" }, false],
    [{ synced: false, reason: "p2p offline" }, true],
    [{ synced: false }, true],
  ])("%j counts as failed: %s", (result, failed) => {
    expect(syncCountsFailed(result)).toBe(failed);
  });
});

describe("delayedFlag", () => {
  it("holds only after the flag stayed up for the whole delay, and drops at once", () => {
    vi.useFakeTimers();
    const { result, rerender } = renderHook(({ flag }) => useDelayedFlag(flag), { initialProps: { flag: true } });
    act(() => void vi.advanceTimersByTime(1499));
    expect(result.current).toBe(false);
    act(() => void vi.advanceTimersByTime(1));
    expect(result.current).toBe(true);
    rerender({ flag: false });
    expect(result.current).toBe(false);
    // A flag that dropped and rose again starts its delay over.
    rerender({ flag: true });
    expect(result.current).toBe(false);
    act(() => void vi.advanceTimersByTime(1000));
    rerender({ flag: false });
    rerender({ flag: true });
    act(() => void vi.advanceTimersByTime(1000));
    expect(result.current).toBe(false);
    act(() => void vi.advanceTimersByTime(500));
    expect(result.current).toBe(true);
  });
});

const member = (over: Partial<MemberEntry>): MemberEntry => ({
  member_id: "m".repeat(64),
  name: null,
  role: "viewer",
  invited_at: "2026-03-01T00:00:00+00:00",
  revoked: false,
  verified: true,
  invite: null,
  ...over,
});

describe("what the page claims", () => {
  // Online only inside the window after the last heartbeat, whatever an answer kept in the cache says.
  it.each([
    [true, ago(9 * 60_000), true],
    [true, ago(10 * 60_000), false],
    [true, ago(-30 * 60_000), true],
    [true, ago(-2 * 3_600_000), false],
    [true, "not a time", false],
    [false, ago(0), false],
  ])("an answer online=%s seen %s is shown online: %s", (online, last_seen, shown) => {
    expect(shownOnline({ online, last_seen }, NOW)).toBe(shown);
  });

  it.each([
    ["Hoster", { e2ee: true, role: "admin" }, "published from your library"],
    ["Reader", { e2ee: false }, "read-only mirror"],
    ["Reader", { e2ee: true, role: "viewer" }, "read-only mirror"],
    ["Reader", { e2ee: true, role: "editor" }, "editable copy · editor"],
    ["Reader", { e2ee: true, role: "co-admin" }, "editable copy · co-admin"],
    ["Reader", { e2ee: true, role: "editor", revoked: true }, "access revoked"],
    ["Reader", { e2ee: true }, "received copy"],
  ] as const)("a %s card of %j reads %j", (role, share, text) => {
    expect(copyText(role, share)).toBe(text);
  });

  it("only shares whose syncs fail now and that are not paused count as failing", () => {
    const list = [
      { share_id: "ok", paused: false },
      { share_id: "failing", paused: false, sync_error: "no ticket", sync_failing_since: ago(0) },
      { share_id: "paused", paused: true, sync_error: "no ticket", sync_failing_since: ago(0) },
    ];
    expect(failingShares(list).map((e) => e.share_id)).toEqual(["failing"]);
  });

  // A co-admin may move members between viewer and editor only; THE ADMIN also makes co-admins.
  it.each([
    ["admin", ["viewer", "editor", "co-admin"]],
    ["co-admin", ["viewer", "editor"]],
  ])("the role select of %s offers %j", (selfRole, offered) => {
    expect(roleChoices(selfRole).map((r) => r.value)).toEqual(offered);
  });
});

describe("manageable members", () => {
  const SELF = "s".repeat(64);
  it.each([
    ["admin", member({ role: "viewer" }), true],
    ["admin", member({ role: "editor" }), true],
    ["admin", member({ role: "co-admin" }), true],
    ["admin", member({ role: "admin" }), false],
    ["co-admin", member({ role: "editor" }), true],
    ["co-admin", member({ role: "co-admin" }), false],
    ["co-admin", member({ role: "admin" }), false],
    ["admin", member({ role: "editor", revoked: true }), false],
    ["admin", member({ role: "editor", member_id: "" }), false],
    ["admin", member({ role: "editor", member_id: SELF }), false],
    // Unverified members stay manageable: they can be revoked, only their role select waits.
    ["admin", member({ role: "editor", verified: false }), true],
  ])("as %s: %j → %s", (selfRole, m, ok) => {
    expect(manageable(m, { self_member_id: SELF, self_role: selfRole })).toBe(ok);
  });
});

describe("download stops", () => {
  const papers = (n: number, withPdf = true) => Array.from({ length: n }, (_, i) => ({ source_id: `arxiv:2401.0000${i}`, title: i === 1 ? "" : `P${i}`, has_pdf: withPdf }));
  const run = async (list: ReturnType<typeof papers>, outcomes: Array<"ok" | number>, cancelAfter = Infinity) => {
    const tried: string[] = [];
    const progress: string[] = [];
    const result = await downloadSharedPdfs({
      papers: async () => list,
      download: async (id) => {
        tried.push(id);
        const o = outcomes[tried.length - 1] ?? "ok";
        if (o !== "ok") throw new ApiError(o, `status ${o}`);
      },
      cancelled: () => tried.length >= cancelAfter,
      progress: (d, t) => progress.push(`${d}/${t}`),
    });
    return { result, tried, progress, text: downloadResultText(result) };
  };

  it.each([
    ["no PDFs at all", papers(3, false), [], Infinity, 0, null, "No PDFs shared in this project"],
    ["every one saved", papers(2), ["ok", "ok"], Infinity, 2, null, "Saved 2 of 2 PDFs"],
    [
      "three failures in a row",
      papers(5),
      [502, 502, 502],
      Infinity,
      3,
      "stopped after 3 consecutive failures",
      "Saved 0 of 5 PDFs (stopped after 3 consecutive failures): P0: status 502; arxiv:2401.00001: status 502; P2: status 502",
    ],
    ["the storage limit", papers(4), ["ok", 413], Infinity, 2, "storage limit reached", "Saved 1 of 4 PDFs (storage limit reached): arxiv:2401.00001: status 413"],
    ["cancelled", papers(4), ["ok", "ok"], 2, 2, "cancelled", "Saved 2 of 4 PDFs (cancelled)"],
    [
      "failures that are not in a row",
      papers(7),
      [500, "ok", 500, "ok", 500, "ok", 500],
      Infinity,
      7,
      null,
      "Saved 3 of 7 PDFs: P0: status 500; P2: status 500; P4: status 500; and 1 more failed",
    ],
    ["one PDF", papers(1), ["ok"], Infinity, 1, null, "Saved 1 of 1 PDF"],
  ])("%s", async (_what, list, outcomes, cancelAfter, triedCount, stopped, text) => {
    const r = await run(list, outcomes as Array<"ok" | number>, cancelAfter);
    expect(r.tried.length).toBe(triedCount);
    expect(r.result.stopped).toBe(stopped);
    expect(r.text).toBe(text);
  });

  it("progress advances only for papers that did not stop the run", async () => {
    const r = await run(papers(4), ["ok", 413]);
    expect(r.progress).toEqual(["0/0", "0/4", "1/4"]);
  });
});

describe("members panel", () => {
  const SELF = "a".repeat(64);
  const EDITOR = "b".repeat(64);
  const answer = (): MembersAnswer => ({
    self_member_id: SELF,
    self_role: "admin",
    members: [
      member({ member_id: SELF, role: "admin" }),
      member({ member_id: EDITOR, name: "Bea", role: "editor" }),
      member({ member_id: "", name: null, role: "viewer", invite: "norvexinvite-secret", invited_at: "2026-03-02T00:00:00+00:00" }),
    ],
  });

  it.each([
    ["refused", false],
    ["accepted", true],
  ])("a role change the back end %s ends on the back end's role", async (_what, accepted) => {
    let stored = answer();
    let release: () => void = () => undefined;
    const gate = new Promise<void>((r) => (release = r));
    const { calls } = installFakeShell(async (req: ApiReq) => {
      if (req.method === "GET" && req.path.endsWith("/members")) return stored;
      if (req.path.endsWith("/role")) {
        await gate;
        if (!accepted) fail(409, "mintrel causal seniority: only the device that invited this member (or the project host) can revoke or demote them");
        stored = { ...stored, members: stored.members.map((m) => (m.member_id === EDITOR ? { ...m, role: "co-admin" } : m)) };
        return { member_id: EDITOR, role: "co-admin" };
      }
      return fail(404, "route not found");
    });
    renderWithClient(<MembersPanel shareId="s/1" hosted />);
    const select = (await screen.findByLabelText("Role for Bea")) as HTMLSelectElement;
    expect([...select.options].map((o) => o.value)).toEqual(["viewer", "editor", "co-admin"]);
    fireEvent.change(select, { target: { value: "co-admin" } });
    // Shown at once, and every role select waits for the answer.
    await waitFor(() => expect((screen.getByLabelText("Role for Bea") as HTMLSelectElement).value).toBe("co-admin"));
    expect((screen.getByLabelText("Role for Bea") as HTMLSelectElement).disabled).toBe(true);
    release();
    const want = accepted ? "co-admin" : "editor";
    await waitFor(() => expect((screen.getByLabelText("Role for Bea") as HTMLSelectElement).disabled).toBe(false));
    await waitFor(() => expect((screen.getByLabelText("Role for Bea") as HTMLSelectElement).value).toBe(want));
    if (!accepted) expect(screen.getByText(/mintrel causal seniority/)).toBeTruthy();
    const sent = calls.find((c) => c.path.endsWith("/role"));
    expect(sent).toEqual({ method: "POST", path: `/api/share/s%2F1/member/${EDITOR}/role`, body: { role: "co-admin" } });
  });

  it("a co-admin may move a member between viewer and editor only, and leaves other co-admins alone", async () => {
    const asCoAdmin: MembersAnswer = {
      ...answer(),
      self_role: "co-admin",
      members: [member({ member_id: SELF, role: "co-admin" }), member({ member_id: EDITOR, name: "Bea", role: "editor" }), member({ member_id: "c".repeat(64), name: "Cid", role: "co-admin" })],
    };
    installFakeShell(async (req) => (req.path.endsWith("/members") ? asCoAdmin : fail(404, "route not found")));
    renderWithClient(<MembersPanel shareId="s1" hosted={false} />);
    const select = (await screen.findByLabelText("Role for Bea")) as HTMLSelectElement;
    expect([...select.options].map((o) => o.value)).toEqual(["viewer", "editor"]);
    expect(screen.queryByLabelText("Role for Cid")).toBeNull();
    expect(screen.queryByRole("button", { name: "Make admin" })).toBeNull();
  });

  it("an invite not yet tied to a device offers only its invite; THE ADMIN's own entry only a pill", async () => {
    installFakeShell(async (req) => (req.path.endsWith("/members") ? answer() : fail(404, "route not found")));
    renderWithClient(<MembersPanel shareId="s1" hosted />);
    await screen.findByText("This device");
    expect(screen.getByText("unknown device")).toBeTruthy();
    expect(screen.getAllByRole("button", { name: "Copy invite" })).toHaveLength(1);
    // Revoke and Remove only for Bea; no select for the admin or the pending invite.
    expect(screen.getAllByRole("button", { name: "Revoke" })).toHaveLength(1);
    expect(screen.getAllByRole("button", { name: "Remove" })).toHaveLength(1);
    expect(screen.getAllByRole("combobox").map((c) => c.getAttribute("aria-label"))).toEqual(["Role for Bea", "Invite role"]);
    // The invite string itself is never on screen until copied by hand.
    expect(document.body.textContent).not.toContain("norvexinvite-secret");
  });
});

describe("shared projects page", () => {
  const entry = (over: Partial<ShareEntry>): ShareEntry => ({
    share_id: "s1",
    name: "Alpha",
    description: null,
    e2ee: false,
    paper_count: 1,
    note_count: 0,
    tag_count: 2,
    synced_at: null,
    paused: false,
    ...over,
  });

  it("the browser preview shows only the notice and calls nothing", async () => {
    const fetchSpy = vi.spyOn(globalThis, "fetch");
    renderWithClient(<SharePage />);
    expect(screen.getByText(BROWSER_NOTICE)).toBeTruthy();
    expect(screen.queryByText("Shared projects")).toBeNull();
    await new Promise((r) => setTimeout(r, 50));
    expect(fetchSpy).not.toHaveBeenCalled();
    fetchSpy.mockRestore();
  });

  it("sync all counts real failures only, and shows the back end's reasons on the cards", async () => {
    installFakeShell(async (req) => {
      if (req.path === "/api/share/projects") return { shared_projects: [entry({ share_id: "h1", name: "Hosted" })] };
      if (req.path === "/api/share/received") {
        return { received: [entry({ share_id: "r1", name: "" , pending: true, project_fk: null }), entry({ share_id: "r2", name: "Read", paused: true })] };
      }
      if (req.path === "/api/share/h1/sync") return fail(501, "encrypted sharing is not available yet");
      if (req.path === "/api/share/r1/sync") return { synced: false, reason: "awaiting first sync", role: "reader" };
      if (req.path === "/api/share/r2/sync") return { synced: false, reason: "paused", role: "reader" };
      return fail(404, "route not found");
    });
    renderWithClient(<SharePage />);
    await screen.findByText("Hosted");
    expect(screen.getByText("(pending first sync)")).toBeTruthy();
    expect(screen.getByText("Waiting for the host, nothing has arrived yet · read-only mirror")).toBeTruthy();
    // A paused card cannot sync; a pending one is not offered for import.
    const syncButtons = screen.getAllByRole("button", { name: "Sync now" });
    expect(syncButtons.map((b) => (b as HTMLButtonElement).disabled)).toEqual([false, false, false, true]);
    expect(screen.getAllByRole("button", { name: "Import to library" })).toHaveLength(1);
    fireEvent.click(syncButtons[0]);
    expect(await screen.findByText("2 shares failed to sync")).toBeTruthy();
    fireEvent.click(syncButtons[1]);
    expect(await screen.findByText("encrypted sharing is not available yet")).toBeTruthy();
    // The card's own sync clears the stale sync-all count.
    await waitFor(() => expect(screen.queryByText("2 shares failed to sync")).toBeNull());
  });

  it("a pending join clears the field and shows the host's reason; a failed join keeps it", async () => {
    let answerJoin: () => unknown = () => ({ share_id: "x", pending: true, reason: "host unreachable; the invite is saved and will finish syncing when the host is online" });
    installFakeShell(async (req) => {
      if (req.path === "/api/share/projects") return { shared_projects: [] };
      if (req.path === "/api/share/received") return { received: [] };
      if (req.path === "/api/share/join") return answerJoin();
      return fail(404, "route not found");
    });
    renderWithClient(<SharePage />);
    const field = (await screen.findByLabelText("Share ticket or invite")) as HTMLInputElement;
    fireEvent.change(field, { target: { value: "  norvexinvite-abc  " } });
    fireEvent.keyDown(field, { key: "Enter" });
    expect(await screen.findByText(/host unreachable; the invite is saved/)).toBeTruthy();
    expect(field.value).toBe("");
    answerJoin = () => fail(400, "invite has a malformed project id");
    fireEvent.change(field, { target: { value: "norvexinvite-bad" } });
    fireEvent.click(screen.getByRole("button", { name: "Join" }));
    expect(await screen.findByText("invite has a malformed project id")).toBeTruthy();
    expect(field.value).toBe("norvexinvite-bad");
    expect(screen.queryByText(/host unreachable/)).toBeNull();
  });

  it.each([
    ["off", { sharing: "off", off: { code: "key_unavailable", message: "The keyring is locked.", action: "Unlock it, then Retry." } }, true],
    ["on", { sharing: "on" }, false],
  ])("sharing %s: the page says so above the join box only when it is off", async (_name, status, shown) => {
    installFakeShell(async (req) => {
      if (req.path === "/api/share/projects") return { shared_projects: [] };
      if (req.path === "/api/share/received") return { received: [] };
      if (req.path === "/api/share/status") return status;
      return fail(404, "route not found");
    });
    renderWithClient(<SharePage />);
    await screen.findByLabelText("Share ticket or invite");
    if (shown) {
      const banner = await screen.findByTestId("sharing-off");
      expect(banner.textContent).toContain("The keyring is locked.");
      expect(banner.textContent).toContain("Unlock it, then Retry.");
    } else {
      await new Promise((r) => setTimeout(r, 50));
      expect(screen.queryByTestId("sharing-off")).toBeNull();
    }
  });
});

describe("share a project", () => {
  it("two quick submits with a new project create it once and publish it", async () => {
    let created = 0;
    let release: () => void = () => undefined;
    const gate = new Promise<void>((r) => (release = r));
    const { calls } = installFakeShell(async (req) => {
      if (req.path === "/api/projects?status=active") return { projects: [] };
      if (req.method === "POST" && req.path === "/api/projects") {
        created += 1;
        await gate;
        return { project: { id: 7, name: "Fresh" } };
      }
      if (req.path === "/api/share/project/7/ticket") return { ticket: "norvexshare-ticket", share_id: "x" };
      return fail(404, "route not found");
    });
    renderWithClient(<ShareProjectDialog open onClose={() => undefined} />);
    fireEvent.change(screen.getByLabelText("Project to share"), { target: { value: "new" } });
    const name = screen.getByLabelText("New project name");
    fireEvent.change(name, { target: { value: " Fresh " } });
    fireEvent.keyDown(name, { key: "Enter" });
    fireEvent.keyDown(name, { key: "Enter" });
    release();
    expect(((await screen.findByLabelText("Invite ticket")) as HTMLTextAreaElement).value).toBe("norvexshare-ticket");
    expect(created).toBe(1);
    expect(calls.filter((c) => c.path === "/api/projects" && c.method === "POST").map((c) => c.body)).toEqual([{ name: "Fresh" }]);
  });
});

describe("share settings dialog", () => {
  const entry = (over: Partial<ShareEntry>): ShareEntry => ({
    share_id: "e1",
    name: "Enc",
    description: null,
    e2ee: true,
    paper_count: 0,
    note_count: 0,
    tag_count: 0,
    synced_at: null,
    paused: false,
    pending: false,
    project_fk: null,
    ...over,
  });
  const shell = () =>
    installFakeShell(async (req) => {
      if (req.path === "/api/share/e1/settings") return { paused: false, direction: "two_way" };
      if (req.path.startsWith("/api/projects?status=")) return { projects: [] };
      if (req.path === "/api/share/e1/members") return { members: [], self_member_id: "a", self_role: "co-admin" };
      if (req.path === "/api/share/e1/presence") return { members: [], self_member_id: "a" };
      if (req.path === "/api/history/share/e1") return { changes: [{ hash: "abcdef0123", actor: "bb", display_name: "Bea", mine: false, time: 1_700_000_000 }] };
      if (req.path.startsWith("/api/history/share/e1/diff")) return { meta: [], papers_added: [{ source_id: "doi:1", source_fk: null, title: "From Bea" }] };
      if (req.path === "/api/history/actor") return { actor: "aa" };
      if (req.path === "/api/settings") return {};
      return fail(404, "route not found");
    }, { remote_member_code: () => "aa" });

  it.each([
    ["host", "Hoster", {}, true, true],
    ["editor", "Reader", { role: "editor" }, false, true],
    ["co-admin", "Reader", { role: "co-admin" }, true, true],
    ["pending viewer", "Reader", { role: "viewer", pending: true }, false, false],
    ["plain reader", "Reader", { e2ee: false }, false, false],
  ] as const)("%s: members panel %s, presence panel %s", async (_what, role, over, members, presence) => {
    shell();
    renderWithClient(<ShareSettingsDialog share={entry(over)} role={role} onClose={() => undefined} />);
    await screen.findByText("Sync direction");
    await waitFor(() => expect((screen.getByLabelText("Sync direction") as HTMLSelectElement).disabled).toBe(false));
    expect(screen.queryByText("Members") !== null).toBe(members);
    expect(screen.queryByText("Presence") !== null).toBe(presence);
  });

  it("opens the share's history read-only, from this device's node while a remote library is shown", async () => {
    const { calls } = shell();
    useBackendStore.setState({ defaultBackend: { id: "b1", label: "Lab", node_address: "norvexnode1" } });
    renderWithClient(<ShareSettingsDialog share={entry({ role: "editor" })} role="Reader" onClose={() => undefined} />);
    fireEvent.click(await screen.findByRole("button", { name: "History" }));
    await screen.findByText("From Bea", { exact: false });
    expect(screen.getByText("Bea")).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Restore to here" })).toBeNull();
    expect(calls.some((c) => c.path.includes("/restore"))).toBe(false);
  });
});

describe("presence panel", () => {
  it("shows peers' names and reading entries as text, never as markup", async () => {
    const evil = '<img src="x" onerror="window.__pwned=1">';
    installFakeShell(async (req) =>
      req.path === "/api/share/p1/presence"
        ? {
            self_member_id: "self",
            members: [
              { member_id: "self", name: "Me", online: true, reading: null, last_seen: new Date().toISOString() },
              { member_id: "0123456789abcdef", name: evil, online: true, reading: `<b>${evil}</b>`, last_seen: new Date().toISOString() },
              { member_id: "fedcba9876543210", name: null, online: false, reading: null, last_seen: "2000-01-01T00:00:00+00:00" },
            ],
          }
        : fail(404, "route not found"),
    );
    renderWithClient(<PresencePanel shareId="p1" />);
    const rows = await screen.findAllByTestId("presence-row");
    expect(rows.map((r) => r.textContent)).toEqual([`${evil}reading <b>${evil}</b>`, expect.stringMatching(/^fedcba98…seen \d+d ago$/)]);
    expect(document.querySelector("img, b")).toBeNull();
    expect(screen.queryByText("Me")).toBeNull();
    expect(screen.getByText("Viewer-role members never report presence, so they stay absent here even when online.", { exact: false })).toBeTruthy();
  });
});
