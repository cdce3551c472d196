// Two devices sharing a project by plain ticket, each page on its own `serve` (own library,
// share node on loopback, runtime folder) through its stand-in shell: A publishes its project
// as a ticket and copies it; B pastes it, joins, and imports a read-only copy with A's paper;
// A renames the project, both sync, and the new name reaches B's card and library, while a
// note B writes in its copy never reaches A.
import { runBrowserTest, startHarness } from "./harness.mjs";

const [devTool, fixtures, work] = process.argv.slice(2);

await runBrowserTest(
  { name: "share_ticket_a", fakeShell: true, shareNode: true },
  async (a) => {
    const b = await startHarness({ name: "share_ticket_b", devTool, fixtures, work, fakeShell: true, shareNode: true });
    try {
      await flow(a, b);
    } catch (err) {
      await b.shot("failed").catch(() => undefined);
      throw err;
    } finally {
      if ((await b.finish()) !== 0) a.failures.push("device B's checks failed (see above)");
    }
  },
  180_000,
);

async function flow(a, b) {
  const { check } = a;
  for (const h of [a, b]) await h.api("PATCH", "/api/settings", { updates: { update_check_frequency: "never" } });
  await a.api("POST", "/api/doi/save", { doi: "10.5555/gen.3" });
  const paper = (await a.api("GET", "/api/papers?limit=10&offset=0")).papers[0];
  const project = (await a.api("POST", "/api/projects", { name: "Field notes", description: "shared from A" })).project;
  await a.api("POST", `/api/projects/${project.id}/papers/bulk`, { source_ids: [paper.source_id] });
  const shots = async (label) => {
    await a.shot(`A-${label}`);
    await b.shot(`B-${label}`);
  };
  const card = (h, role, name) => h.page.locator("div.rounded-xl").filter({ hasText: role }).filter({ hasText: name });

  // A publishes the project as a plain ticket and copies it.
  await a.browser.grantPermissions(["clipboard-read", "clipboard-write"], { origin: new URL(a.url).origin });
  await a.page.goto(new URL("/shared", a.url).href);
  await a.page.getByText("Invite collaborators to start sharing papers, tags and annotations.").waitFor();
  await b.page.goto(new URL("/shared", b.url).href);
  await b.page.getByText("Invite collaborators to start sharing papers, tags and annotations.").waitFor();
  await shots("empty");
  await a.page.getByRole("button", { name: "Share a project" }).click();
  const dialog = a.page.getByRole("dialog", { name: "Share a project" });
  await dialog.getByLabel("Project to share").selectOption({ label: "Field notes" });
  await dialog.getByRole("button", { name: "Create ticket" }).click();
  const ticketBox = dialog.getByRole("textbox", { name: "Invite ticket" });
  await ticketBox.waitFor();
  const ticket = await ticketBox.inputValue();
  check("a plain share's ticket", ticket.startsWith("norvexshare"), ticket.slice(0, 11));
  await dialog.getByRole("button", { name: "Copy" }).click();
  await dialog.getByRole("button", { name: "Copied" }).waitFor();
  const copied = await a.page.evaluate(() => navigator.clipboard.readText());
  check("the ticket on the clipboard", copied === ticket, copied.length);
  await a.shot("A-ticket");
  await dialog.getByRole("button", { name: "Close" }).click();
  await card(a, "Hoster", "Field notes").getByText("published from your library", { exact: false }).waitFor();
  // The ticket is a bearer secret: nothing of it is kept in the page's storage or address.
  const kept = await a.page.evaluate(() => JSON.stringify({ ...localStorage }) + JSON.stringify({ ...sessionStorage }) + location.href);
  check("ticket kept nowhere", !kept.includes(ticket), "found in storage or address");

  // B joins with it and imports.
  const field = b.page.getByLabel("Share ticket or invite");
  await field.fill(ticket);
  await b.page.getByRole("button", { name: "Join" }).click();
  const readerCard = card(b, "Reader", "Field notes");
  await readerCard.getByText("read-only mirror", { exact: false }).waitFor();
  check("the field is cleared after joining", (await field.inputValue()) === "", "kept");
  await readerCard.getByText("1").first().waitFor();
  await shots("joined");
  await readerCard.getByRole("button", { name: "Import to library" }).click();
  await readerCard.getByRole("button", { name: "Import to library" }).waitFor({ state: "detached" });
  const received = (await b.api("GET", "/api/share/received")).received;
  check("one received share, imported", received.length === 1 && Number.isInteger(received[0].project_fk), received);
  const local = await b.api("GET", `/api/projects/${received[0].project_fk}`);
  check("B's copy holds A's paper", local.name === "Field notes" && (local.source_ids ?? []).includes(paper.source_id), local);
  check("a plain share stays without PDF downloads", (await readerCard.getByRole("button", { name: "Download PDFs" }).count()) === 0, "offered");
  await readerCard.getByRole("button", { name: "Share settings" }).click();
  const settings = b.page.getByRole("dialog", { name: "Settings: Field notes" });
  await settings.getByRole("button", { name: "Unlink" }).waitFor();
  await settings.getByText("Removes the mirror. Imported data stays.").waitFor();
  await b.shot("B-settings");
  await settings.getByRole("button", { name: "Close" }).click();
  await b.page.goto(new URL(`/projects/${received[0].project_fk}`, b.url).href);
  await b.page.getByText("Field notes").first().waitFor();
  await b.shot("B-project");

  // A renames; both sync from their cards; B's card and library follow.
  await a.api("PATCH", `/api/projects/${project.id}`, { name: "Field notes, revised" });
  const hostCard = card(a, "Hoster", "Field notes");
  await hostCard.getByRole("button", { name: "Sync now" }).click();
  await a.until(() => a.ipc.some((c) => c.req?.path?.endsWith("/sync") && c.answer?.ok === true), "A's sync answered");
  await b.page.goto(new URL("/shared", b.url).href);
  await card(b, "Reader", "Field notes").getByRole("button", { name: "Sync now" }).click();
  await card(b, "Reader", "Field notes, revised").waitFor();
  const renamed = await b.api("GET", `/api/projects/${received[0].project_fk}`);
  check("the new name reached B's library", renamed.name === "Field notes, revised", renamed.name);

  // The copy is read-only on the wire: B's own note stays on B, whatever both sync.
  await b.api("POST", "/api/notes", { source_id: paper.source_id, project_id: received[0].project_fk, title: "B's own note", content: "stays here" });
  await b.api("POST", `/api/share/${encodeURIComponent(received[0].share_id)}/sync`);
  await a.api("POST", `/api/share/${encodeURIComponent(received[0].share_id)}/sync`);
  const aNotes = (await a.api("GET", `/api/notes?source_id=${encodeURIComponent(paper.source_id)}&all_projects=true`)).notes;
  check("B's note never reaches A", !aNotes.some((n) => n.title === "B's own note"), aNotes.map((n) => n.title));
  await card(a, "Hoster", "Field notes, revised").getByText("Synced", { exact: false }).first().waitFor();
  await shots("synced");
}
