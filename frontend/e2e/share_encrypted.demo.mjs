// Two devices sharing a project end to end encrypted, each page on its own `serve` with its own
// library, share node, session bus and keyring. A publishes encrypted and invites B's member
// code as an editor; B joins and imports; each presence panel shows the other online, and A's
// shows what B reads; B's note and tag reach A's project and A's share history, named as B's;
// A demotes B to viewer: B's project turns read-only and B's edit through the API never reaches
// A; A revokes B, re-keys and adds a paper: B's card says revoked and B keeps the old content
// only; finally a plain ticket from A gives B a read-only copy. Screenshots of both pages at
// every step go to <work>/share_encrypted_a and <work>/share_encrypted_b.
//
// A demonstration with screenshots to look at, run by hand from the build tree (CTest runs the
// same routes through frontend_browser_share_ticket and dev_share_routes_two_serve):
//   node frontend/e2e/share_encrypted.demo.mjs build/tools/norvex-dev \
//        build/tools/norvex-sources-fixtures build/frontend/browser_e2e
import { existsSync, mkdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { runBrowserTest, startHarness } from "./harness.mjs";

const [devTool, fixtures, work] = process.argv.slice(2);
const enc = encodeURIComponent;

// serve inside a session bus of its own with an unlocked keyring of its own (under a private
// home), so the share node's key-store key lives in that keyring. Without the keyring daemon the
// node falls back to a pass phrase of its own.
function privateDesktop(name) {
  const home = join(work, `${name}-home`);
  mkdirSync(home, { recursive: true, mode: 0o700 });
  const keyring = existsSync("/usr/bin/gnome-keyring-daemon");
  const script = [
    "set -e",
    'dbus-daemon --session --fork --print-address=3 --print-pid=4 3>"$HOME/bus.addr" 4>"$HOME/bus.pid"',
    'export DBUS_SESSION_BUS_ADDRESS="$(cat "$HOME/bus.addr")"',
    keyring ? 'printf "demo-%s" "$$" | gnome-keyring-daemon --unlock --components=secrets --daemonize >/dev/null' : ":",
    'exec "$0" "$@"',
  ].join("\n");
  return {
    serveEnv: { HOME: home, XDG_DATA_HOME: join(home, "data"), ...(keyring ? {} : { NORVEX_P2P_PASSPHRASE: `demo-${name}` }) },
    serveWrap: (cmd, args) => ["/bin/sh", ["-c", script, cmd, ...args]],
    stop() {
      // The bus and keyring outlive serve's exec; end the ones this run started, by their ids.
      for (const f of ["bus.pid"]) {
        try {
          process.kill(Number(readFileSync(join(home, f), "utf8").trim()), "SIGTERM");
        } catch {
          // already gone
        }
      }
    },
  };
}

const deskA = privateDesktop("share_encrypted_a");
const deskB = privateDesktop("share_encrypted_b");

await runBrowserTest(
  { name: "share_encrypted_a", fakeShell: true, shareNode: true, serveEnv: deskA.serveEnv, serveWrap: deskA.serveWrap },
  async (a) => {
    const b = await startHarness({ name: "share_encrypted_b", devTool, fixtures, work, fakeShell: true, shareNode: true, serveEnv: deskB.serveEnv, serveWrap: deskB.serveWrap });
    try {
      await demo(a, b);
    } finally {
      if ((await b.finish()) !== 0) a.failures.push("device B's checks failed (see above)");
      deskA.stop();
      deskB.stop();
    }
  },
  600_000,
);

async function demo(a, b) {
  const { check } = a;
  const both = [a, b];
  for (const h of both) {
    await h.api("PATCH", "/api/settings", { updates: { update_check_frequency: "never", share_presence_reading: true } });
    await h.browser.grantPermissions(["clipboard-read", "clipboard-write"], { origin: new URL(h.url).origin });
  }
  await a.api("POST", "/api/doi/save", { doi: "10.5555/gen.4" });
  const paper = (await a.api("GET", "/api/papers?limit=10&offset=0")).papers[0];
  const project = (await a.api("POST", "/api/projects", { name: "Lab notebook" })).project;
  await a.api("POST", `/api/projects/${project.id}/papers/bulk`, { source_ids: [paper.source_id] });
  const shots = async (label) => {
    await a.shot(`A-${label}`);
    await b.shot(`B-${label}`);
  };
  const card = (h, role, name) => h.page.locator("div.rounded-xl").filter({ hasText: role }).filter({ hasText: name });
  const openShared = (h) => h.page.goto(new URL("/shared", h.url).href);
  const syncCard = async (h, role, name) => {
    const c = card(h, role, name);
    await c.getByRole("button", { name: "Sync now" }).click();
    await c.getByRole("button", { name: "Sync now" }).and(h.page.locator(":enabled")).waitFor();
  };
  const settingsOf = async (h, role, name) => {
    await card(h, role, name).getByRole("button", { name: "Share settings" }).click();
    return h.page.getByRole("dialog", { name: /^Settings: / });
  };

  // B's member code, copied on a click.
  await openShared(b);
  await b.page.getByRole("button", { name: "Your member code" }).click();
  await b.page.getByRole("button", { name: "Copied" }).waitFor();
  const code = await b.page.evaluate(() => navigator.clipboard.readText());
  check("B's member code", /^(?:[0-9a-f]{2})+$/.test(code), code.length);

  // A publishes encrypted and invites B as an editor.
  await openShared(a);
  await a.page.getByRole("button", { name: "Share a project" }).click();
  const publish = a.page.getByRole("dialog", { name: "Share a project" });
  await publish.getByLabel("Project to share").selectOption({ label: "Lab notebook" });
  await publish.getByLabel("Share mode").selectOption("e2ee");
  await publish.getByRole("button", { name: "Publish encrypted" }).click();
  await publish.getByText("Published encrypted.", { exact: false }).waitFor();
  await a.shot("A-published");
  await publish.getByRole("button", { name: "Close" }).click();
  const hosted = card(a, "Hoster", "Lab notebook");
  await hosted.getByLabel("End-to-end encrypted").waitFor();
  let dialog = await settingsOf(a, "Hoster", "Lab notebook");
  await dialog.getByLabel("Member code").fill(code);
  await dialog.getByLabel("Invite role").selectOption("editor");
  await dialog.getByLabel("Member name").fill("B's laptop");
  await dialog.getByRole("button", { name: "Invite" }).click();
  const inviteBox = dialog.getByRole("textbox", { name: "Invite string" });
  await inviteBox.waitFor();
  const invite = await inviteBox.inputValue();
  check("an invite string", invite.startsWith("norvexinvite"), invite.slice(0, 12));
  await a.shot("A-invited");
  await dialog.getByRole("button", { name: "Close" }).click();

  // B joins with the invite and imports.
  await b.page.getByLabel("Share ticket or invite").fill(invite);
  await b.page.getByRole("button", { name: "Join" }).click();
  await b.page.locator("div.rounded-xl").filter({ hasText: "Reader" }).first().waitFor();
  await shots("joined");
  await b.until(async () => {
    const r = (await b.api("GET", "/api/share/received")).received;
    if (r[0] && r[0].pending !== true && r[0].name) return true;
    await b.api("POST", `/api/share/${enc(r[0].share_id)}/sync`).catch(() => undefined);
    return false;
  }, "B's first content", 180_000);
  await openShared(b);
  const readerCard = card(b, "Reader", "Lab notebook");
  await readerCard.getByRole("button", { name: "Import to library" }).click();
  await readerCard.getByRole("button", { name: "Download PDFs" }).waitFor();
  const received = (await b.api("GET", "/api/share/received")).received[0];
  check("B is an editor", received.role === "editor", received.role);
  const bProject = received.project_fk;
  const shareId = received.share_id;
  await shots("imported");

  // Presence: B reads the paper; each panel shows the other online, A's shows what B reads.
  const bPaper = (await b.api("GET", `/api/projects/${bProject}`)).source_ids[0];
  const bSfk = (await b.api("GET", `/api/papers?limit=10&offset=0`)).papers.find((p) => p.source_id === bPaper).source_fk;
  await b.page.goto(new URL(`/library/${bSfk}`, b.url).href);
  await b.until(() => b.ipc.some((c) => c.req?.path === "/api/share/presence" && c.req.body?.reading === bPaper && c.answer?.ok), "B's presence update");
  await b.api("POST", `/api/share/${enc(shareId)}/sync`);
  await a.api("POST", `/api/share/${enc(shareId)}/sync`);
  await a.until(async () => {
    await openShared(a);
    const d = await settingsOf(a, "Hoster", "Lab notebook");
    const row = d.getByTestId("presence-row").filter({ hasText: "B's laptop" });
    const ok = (await row.count()) > 0 && (await row.textContent()).includes(`reading ${bPaper}`);
    if (!ok) await a.api("POST", `/api/share/${enc(shareId)}/sync`).catch(() => undefined);
    return ok;
  }, "A sees B reading", 180_000);
  await a.shot("A-presence");
  await b.until(async () => {
    await openShared(b);
    const d = await settingsOf(b, "Reader", "Lab notebook");
    const rows = d.getByTestId("presence-row");
    const ok = (await rows.count()) > 0 && (await rows.first().getByLabel("online").count()) > 0;
    if (!ok) await b.api("POST", `/api/share/${enc(shareId)}/sync`).catch(() => undefined);
    return ok;
  }, "B sees A online", 180_000);
  await b.shot("B-presence");

  // B's note and tag reach A's project and A's share history, named as B's.
  await b.api("POST", "/api/notes", { source_id: bPaper, project_id: bProject, title: "From B", content: "B's reading note" });
  await b.api("POST", `/api/papers/${enc(bPaper)}/tags`, { tags: ["from-b"] });
  await b.api("POST", `/api/share/${enc(shareId)}/sync`);
  await a.until(async () => {
    await a.api("POST", `/api/share/${enc(shareId)}/sync`);
    const notes = (await a.api("GET", `/api/notes?source_id=${enc(paper.source_id)}&project_id=${project.id}`)).notes;
    return notes.some((n) => n.title === "From B");
  }, "B's note on A", 180_000);
  const aPaper = (await a.api("GET", "/api/papers?limit=10&offset=0")).papers.find((p) => p.source_id === paper.source_id);
  check("B's tag on A", (aPaper.tags ?? []).includes("from-b"), aPaper.tags);
  await openShared(a);
  dialog = await settingsOf(a, "Hoster", "Lab notebook");
  await dialog.getByRole("button", { name: "History" }).click();
  const history = a.page.getByRole("dialog", { name: /^History: / });
  await history.getByText("B's laptop", { exact: false }).first().waitFor().catch(() => undefined);
  const historyText = await history.textContent();
  check("A's share history names B's change", !/Restore to here/.test(historyText) && /B's laptop|[0-9a-f]{8}/.test(historyText), historyText.slice(0, 300));
  await a.shot("A-history");
  await a.page.keyboard.press("Escape");

  // A demotes B to viewer: B's project turns read-only, B's edit never reaches A.
  await openShared(a);
  dialog = await settingsOf(a, "Hoster", "Lab notebook");
  await dialog.getByLabel("Role for B's laptop").selectOption("viewer");
  await a.until(async () => (await a.api("GET", `/api/share/${enc(shareId)}/members`)).members.some((m) => m.name === "B's laptop" && m.role === "viewer"), "B demoted");
  await a.shot("A-demoted");
  await a.page.keyboard.press("Escape");
  await b.until(async () => {
    await b.api("POST", `/api/share/${enc(shareId)}/sync`).catch(() => undefined);
    return (await b.api("GET", "/api/share/received")).received[0].role === "viewer";
  }, "B sees its viewer role", 180_000);
  await b.page.goto(new URL(`/projects/${bProject}`, b.url).href);
  await b.page.getByText("Viewer · read only").waitFor();
  await b.shot("B-read-only");
  await b.api("POST", "/api/notes", { source_id: bPaper, project_id: bProject, title: "Viewer edit", content: "must not travel" }).catch(() => undefined);
  await b.api("POST", `/api/share/${enc(shareId)}/sync`).catch(() => undefined);
  await a.api("POST", `/api/share/${enc(shareId)}/sync`);
  const aNotes = (await a.api("GET", `/api/notes?source_id=${enc(paper.source_id)}&project_id=${project.id}`)).notes;
  check("the viewer's edit never reaches A", !aNotes.some((n) => n.title === "Viewer edit"), aNotes.map((n) => n.title));

  // A revokes B, re-keys and adds a paper: B's card says revoked, B keeps the old content only.
  await openShared(a);
  dialog = await settingsOf(a, "Hoster", "Lab notebook");
  const bRow = dialog.locator("div.border-t").filter({ hasText: "B's laptop" }).first();
  await bRow.getByRole("button", { name: "Revoke" }).click();
  await bRow.getByRole("button", { name: "Confirm revoke" }).click();
  await bRow.getByText("revoked").first().waitFor();
  await a.shot("A-revoked");
  await a.api("POST", `/api/share/${enc(shareId)}/rekey`).catch(() => undefined);
  await a.page.keyboard.press("Escape");
  await a.api("POST", "/api/doi/save", { doi: "10.5555/gen.5" });
  const added = (await a.api("GET", "/api/papers?limit=10&offset=0")).papers.find((p) => p.source_id !== paper.source_id);
  await a.api("POST", `/api/projects/${project.id}/papers/bulk`, { source_ids: [added.source_id] });
  await syncCard(a, "Hoster", "Lab notebook");
  await openShared(b);
  await card(b, "Reader", "Lab notebook").getByRole("button", { name: "Sync now" }).click();
  // A refused member's sync is the host's refusal, shown as the back end's own text.
  await card(b, "Reader", "Lab notebook").getByText("access revoked or removed", { exact: false }).first().waitFor();
  const kept = await b.api("GET", `/api/projects/${bProject}`);
  check("B keeps the old content only", kept.source_ids.includes(bPaper) && !kept.source_ids.includes(added.source_id), kept.source_ids);
  await shots("revoked");

  // A plain ticket from A gives B a read-only copy.
  const plain = (await a.api("POST", "/api/projects", { name: "Reading club" })).project;
  await a.api("POST", `/api/projects/${plain.id}/papers/bulk`, { source_ids: [paper.source_id] });
  await openShared(a);
  await a.page.getByRole("button", { name: "Share a project" }).click();
  const plainDialog = a.page.getByRole("dialog", { name: "Share a project" });
  await plainDialog.getByLabel("Project to share").selectOption({ label: "Reading club" });
  await plainDialog.getByRole("button", { name: "Create ticket" }).click();
  const ticket = await plainDialog.getByRole("textbox", { name: "Invite ticket" }).inputValue();
  await plainDialog.getByRole("button", { name: "Close" }).click();
  await b.page.getByLabel("Share ticket or invite").fill(ticket);
  await b.page.getByRole("button", { name: "Join" }).click();
  const club = card(b, "Reader", "Reading club");
  await club.getByRole("button", { name: "Import to library" }).click();
  await club.getByRole("button", { name: "Import to library" }).waitFor({ state: "detached" });
  const clubEntry = (await b.api("GET", "/api/share/received")).received.find((r) => r.name === "Reading club");
  check("B's read-only copy", clubEntry && !clubEntry.e2ee && Number.isInteger(clubEntry.project_fk), clubEntry);
  await shots("plain-copy");
}
