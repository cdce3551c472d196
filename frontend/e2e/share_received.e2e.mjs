// A received share as a person meets it, on one `serve` with its share node: the share's
// document lies in the received folder bound to a local project (as an import leaves it) and has
// no ticket, so each of its syncs fails for real. What would take a second device is laid over
// the share node's answers: this device's role in the share, a peer's presence, a slow node.
//   - Projects → Shared → Projects → Shared, as a viewer: every visit shows the page, and the
//     viewer's project is read-only however it is reached;
//   - the header and the card say that the share fails to sync, and since when;
//   - the card names the device's role, and a revoked share says so;
//   - the hosted share's settings name its local project; presence claims no one online past
//     the online window;
//   - "Your member code" copies on the first click, under the web view's rule that a clipboard
//     write must start within the click, and a click on the code selects all of it.
import { join } from "node:path";
import { runBrowserTest } from "./harness.mjs";

const SELF = "a".repeat(64);
const BEA = "b".repeat(64);
const CY = "c".repeat(64);

await runBrowserTest({ name: "share_received", fakeShell: true, shareNode: true }, async (h) => {
  const { page, api, check } = h;
  // The desktop's web view lets a page write the clipboard only from the task of the click that
  // asked for it (Chromium here would allow a later write too): the stand-in clipboard refuses
  // any write that starts after the click's task ended, as the web view does.
  await h.browser.addInitScript(() => {
    let inClick = false;
    window.addEventListener(
      "click",
      () => {
        inClick = true;
        setTimeout(() => (inClick = false), 0);
      },
      true,
    );
    const board = navigator.clipboard;
    for (const name of ["writeText", "write"]) {
      const write = board[name].bind(board);
      board[name] = (...args) => (inClick ? write(...args) : Promise.reject(new DOMException("not allowed outside the click", "NotAllowedError")));
    }
  });
  await api("PATCH", "/api/settings", { updates: { update_check_frequency: "never" } });
  await api("POST", "/api/doi/save", { doi: "10.5555/gen.1" });
  const paper = (await api("GET", "/api/papers?limit=10&offset=0")).papers[0];
  const local = (await api("POST", "/api/projects", { name: "Field notes", description: "from another device" })).project;
  await api("POST", `/api/projects/${local.id}/papers/bulk`, { source_ids: [paper.source_id] });
  h.dev("share-model", "write", String(local.id), join(h.dir, "data", "share", "received"));
  const listed = (await api("GET", "/api/share/received")).received;
  check("one received share, bound to the local project", listed.length === 1 && listed[0].project_fk === local.id, listed);
  const shareId = listed[0].share_id;
  const hosted = (await api("POST", "/api/projects", { name: "Hosted work" })).project;
  await api("POST", `/api/share/project/${hosted.id}/ticket`);

  // This device's standing in the received share, as another device's host would give it.
  const standing = { role: "viewer", revoked: false };
  const minutesAgo = (m) => new Date(Date.now() - m * 60_000).toISOString().replace("Z", "+00:00");
  let codeDelayMs = 0;
  await h.shareStandIn(async (req, real) => {
    if (req.method === "GET" && req.path === "/api/share/received") {
      const reply = await real();
      if (!reply.ok) return reply;
      const received = reply.value.received.map((e) => {
        if (e.share_id !== shareId) return e;
        const { role: _role, ...rest } = e;
        return standing.revoked ? { ...rest, e2ee: true, revoked: true } : { ...rest, e2ee: true, role: standing.role };
      });
      return { ok: true, value: { received } };
    }
    if (req.method === "GET" && req.path === `/api/share/${shareId}/presence`) {
      // Bea was seen a minute ago and reads the paper; Cy's "online" is fifteen minutes old.
      const members = [
        { member_id: SELF, name: null, last_seen: minutesAgo(0), online: true, reading: null },
        { member_id: BEA, name: "Bea", last_seen: minutesAgo(1), online: true, reading: paper.source_id },
        { member_id: CY, name: "Cy", last_seen: minutesAgo(15), online: true, reading: "arxiv:0000.00000" },
      ];
      return { ok: true, value: { members, self_member_id: SELF } };
    }
    if (req.path === "/api/share/member_code" && codeDelayMs > 0) {
      await new Promise((r) => setTimeout(r, codeDelayMs));
    }
    return undefined;
  });

  const sidebar = (name) => page.locator('[data-testid="sidebar"]').getByRole("link", { name });
  const errorScreen = page.locator("main").getByRole("alert");
  const heading = page.getByRole("heading", { name: "Shared projects" });
  const card = (role, name) => page.locator("div.rounded-xl").filter({ hasText: role }).filter({ hasText: name });
  const readerCard = card("Reader", "Field notes");
  const projectCard = page.getByTestId("project-card").filter({ hasText: "Field notes" });

  // Projects first, then Shared, then back and forth: each visit shows its page.
  await page.goto(new URL("/projects", h.url).href);
  await projectCard.waitFor();
  await h.until(() => h.ipc.some((c) => c.req?.path === "/api/share/received" && c.answer), "the projects page asked for the received shares");
  for (const round of [1, 2]) {
    await sidebar("Shared").click();
    await heading.waitFor();
    await readerCard.waitFor();
    check(`Shared after Projects (${round}): no error screen`, (await errorScreen.count()) === 0, await errorScreen.allInnerTexts());
    if (round === 1) await h.shot("shared-after-projects");
    await sidebar("Projects").click();
    await projectCard.waitFor();
    // The viewer's project offers Open only, on the list as on its page.
    await projectCard.click({ button: "right" });
    const menu = await h.until(async () => (await h.menus()).filter((m) => m.open).at(-1), `the card's menu (${round})`);
    check(`a viewer's project in the list offers Open only (${round})`, menu.items.join("|") === "Open", menu.items);
    await h.pick(menu.rid, "Open");
    await page.getByText("Viewer · read only").waitFor();
    const offered = [];
    for (const name of ["Edit", "Import", "Add Papers"]) if ((await page.getByRole("button", { name, exact: true }).count()) > 0) offered.push(name);
    check(`a viewer's project is read-only (${round})`, offered.length === 0, offered);
    if (round === 1) await h.shot("viewer-project");
    await sidebar("Projects").click();
    await projectCard.waitFor();
  }
  await sidebar("Shared").click();
  await readerCard.waitFor();
  check("Shared, last visit: no error screen", (await errorScreen.count()) === 0, await errorScreen.allInnerTexts());

  // What travels with a share is said on the page.
  await page.getByText("a paper's later title or abstract edits do not reach existing copies", { exact: false }).waitFor();

  // A viewer's copy is a read-only mirror; the share's syncs fail (it has no ticket), and the
  // header and the card say so instead of "All changes synced".
  await readerCard.getByText("read-only mirror", { exact: false }).waitFor();
  await readerCard.getByRole("button", { name: "Sync now" }).click();
  await readerCard.getByText("No valid ticket").first().waitFor();
  const badge = page.getByTestId("sync-badge");
  await badge.getByText("failing to sync", { exact: false }).waitFor();
  const badgeText = await badge.innerText();
  check("the header names the failing share and since when", /1 share failing to sync: Field notes \(since (just now|\dm ago)\)/.test(badgeText), badgeText);
  check("the header claims no sync", !badgeText.includes("All changes synced"), badgeText);
  // After a reload the lists themselves carry the failure.
  await page.reload();
  await readerCard.getByText("No valid ticket · failing since", { exact: false }).waitFor();
  await readerCard.getByText("Sync failing").waitFor();
  check("a failing share's card does not say Synced", (await readerCard.getByText("Synced", { exact: true }).count()) === 0, "Synced");
  await h.shot("shared-failing");

  // The card names the role: an editor's copy is no read-only mirror.
  standing.role = "editor";
  await page.reload();
  await readerCard.getByText("editable copy · editor", { exact: false }).waitFor();
  check("an editor's card is no read-only mirror", (await readerCard.getByText("read-only mirror", { exact: false }).count()) === 0, "read-only mirror");

  // Presence: Bea reads the paper; Cy's old "online" is not believed.
  await readerCard.getByRole("button", { name: "Share settings" }).click();
  const settings = page.getByRole("dialog", { name: "Settings: Field notes" });
  const rows = settings.getByTestId("presence-row");
  await rows.filter({ hasText: "Bea" }).getByText(`reading ${paper.source_id}`).waitFor();
  const cy = rows.filter({ hasText: "Cy" });
  await cy.waitFor();
  check("a member seen 15 minutes ago is offline", (await cy.getByRole("img", { name: "offline" }).count()) === 1 && /seen 1[45]m ago/.test(await cy.innerText()), await cy.innerText());
  await h.shot("presence");
  await settings.getByRole("button", { name: "Close" }).click();

  // A revoked share says so: no "Synced", no PDF downloads.
  standing.revoked = true;
  await page.reload();
  await readerCard.getByText("Revoked", { exact: true }).waitFor();
  await readerCard.getByText("access revoked", { exact: false }).first().waitFor();
  check("a revoked share offers no PDF downloads", (await readerCard.getByRole("button", { name: "Download PDFs" }).count()) === 0, "offered");

  // The hosted share's settings name its local project.
  await card("Hoster", "Hosted work").getByRole("button", { name: "Share settings" }).click();
  const hostedSettings = page.getByRole("dialog", { name: "Settings: Hosted work" });
  await hostedSettings.getByText("Hosted work", { exact: true }).waitFor();
  check("the hosted share's local project is named", (await hostedSettings.getByText("-", { exact: true }).count()) === 0, "-");
  await hostedSettings.getByRole("button", { name: "Close" }).click();

  // The member code on a slow node: one click copies it, a click on it selects it all.
  await h.browser.grantPermissions(["clipboard-read", "clipboard-write"], { origin: new URL(h.url).origin });
  codeDelayMs = 1_000;
  await page.getByRole("button", { name: "Your member code" }).click();
  await page.getByRole("button", { name: "Copied" }).waitFor({ timeout: 30_000 });
  const codeBox = page.getByRole("textbox", { name: "Your member code" });
  const code = await codeBox.inputValue();
  const clip = await page.evaluate(() => navigator.clipboard.readText());
  check("the member code is on the clipboard after one click", clip === code && /^(?:[0-9a-f]{2})+$/.test(code), { clip: clip.length, code: code.length });
  await page.locator("h1").click();
  await codeBox.click({ position: { x: 40, y: 10 } });
  const selected = await codeBox.evaluate((el) => [el.selectionStart, el.selectionEnd, el.value.length]);
  check("a click on the code selects all of it", selected[0] === 0 && selected[1] === selected[2], selected);
  await h.shot("member-code");
});
