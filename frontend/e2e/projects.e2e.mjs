// Projects and reading lists on a small library filled through the routes, with the desktop
// shell's bridge stood in by the test: a project with colour and tags is created, archived,
// restored and deleted through its confirm item; three papers are removed while one of them
// is purged meanwhile; a received project's card menu, a viewer's offering Open only; a reading
// list's status button, and the queue dropping a paper marked read at once; and, in a plain
// browser without the bridge, each export of a small project downloading under its file name
// with a body that reads back.
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { runBrowserTest } from "./harness.mjs";

const enc = encodeURIComponent;

await runBrowserTest(
  { name: "projects", fakeShell: true },
  async (h) => {
    const { page, api, check } = h;
    for (let n = 1; n <= 5; n++) await api("POST", "/api/doi/save", { doi: `10.5555/gen.${n}` });
    await api("PATCH", "/api/settings", { updates: { update_check_frequency: "never" } });

    // A new project with a colour and two tags.
    await page.goto(new URL("/projects", h.url).href);
    await page.getByText("No active projects").waitFor();
    await page.getByRole("button", { name: "New Project" }).click();
    const dialog = page.getByRole("dialog", { name: "New Project" });
    await dialog.getByPlaceholder("Project name").fill("Graph theory");
    await dialog.getByPlaceholder("Optional description").fill("Papers for the seminar");
    await dialog.getByRole("button", { name: "Select color #e8912d" }).click();
    const tagField = dialog.getByPlaceholder("Add tag...");
    await tagField.fill("seminar");
    await tagField.press("Enter");
    await dialog.locator("input:not([placeholder])").last().fill("spring");
    await h.shot("new-project");
    await dialog.getByRole("button", { name: "Create" }).click();
    const card = page.getByTestId("project-card").filter({ hasText: "Graph theory" });
    await card.waitFor();
    const created = (await api("GET", "/api/projects?status=active")).projects[0];
    check("colour and tags sent, the tag still typed included", created.color_hex === "#e8912d" && created.project_tags.join(",") === "seminar,spring", created);
    await h.shot("projects");

    // Archive through the card menu: "1 archived" appears; restore from the archived view.
    const menu = async (n) =>
      h.until(async () => {
        const m = await h.menus();
        return m.length >= n && m[n - 1];
      }, `menu ${n}`);
    await card.click({ button: "right" });
    let m = await menu(1);
    check("card menu", m.items.join("|") === "Open|Archive|separator|Delete", m.items);
    await h.pick(m.rid, "Archive");
    await page.getByRole("button", { name: "1 archived" }).click();
    await page.getByRole("heading", { name: "Archived Projects" }).waitFor();
    check("no New Project while archived", (await page.getByRole("button", { name: "New Project" }).count()) === 0, "shown");
    await page.getByTestId("project-card").filter({ hasText: "Graph theory" }).click({ button: "right" });
    m = await menu(2);
    await h.pick(m.rid, "Restore");
    await page.getByText("No archived projects").waitFor();
    await page.getByRole("button", { name: "← back" }).click();
    await card.waitFor();
    check("the archived count is gone", (await page.getByRole("button", { name: /archived$/ }).count()) === 0, "shown");

    // Papers in, three removed while one of them is purged meanwhile: that one stays selected.
    const ids = [1, 2, 3, 4].map((n) => `doi:10.5555/gen.${n}`);
    await api("POST", `/api/projects/${created.id}/papers/bulk`, { source_ids: ids });
    await card.click();
    await page.getByRole("heading", { name: "Graph theory" }).waitFor();
    const rows = page.getByTestId("project-paper");
    await h.until(async () => (await rows.count()) === 4, "four papers");
    for (const n of [1, 2, 3]) await page.getByLabel(`Select Generated work ${n}`, { exact: true }).check();
    await page.getByText("3 papers selected").waitFor();
    // The purge leaves the paper on screen until the next refresh; its removal then fails.
    await api("DELETE", `/api/papers/${enc(ids[1])}`);
    await api("DELETE", `/api/trash/${enc(ids[1])}`);
    await page.getByRole("button", { name: "Remove from Project" }).click();
    await page.getByText("1 paper selected").waitFor();
    const project = await api("GET", `/api/projects/${created.id}`);
    check("two removed", project.source_ids.join(",") === ids[3], project.source_ids);
    await h.shot("remove-partial");
    await page.getByRole("button", { name: "Clear", exact: true }).click();

    // Delete through the confirm item of the card menu.
    await page.goto(new URL("/projects", h.url).href);
    await card.click({ button: "right" });
    const before = (await h.menus()).length;
    m = await menu(before);
    await h.pick(m.rid, "Delete");
    m = await menu(before + 1);
    check("armed delete", m.items.includes("⚠ Confirm delete?"), m.items);
    await h.pick(m.rid, "⚠ Confirm delete?");
    await page.getByText("No active projects").waitFor();
    const trash = await api("GET", "/api/trash");
    check("the project went to the trash", JSON.stringify(trash).includes("Graph theory"), trash);

    // A received project: its share's document in the received folder, bound to the project as
    // an import leaves it. This device's role in it stands in for the other device's answer: a
    // viewer's card offers Open only, an editor's the whole menu.
    const received = (await api("POST", "/api/projects", { name: "Shared notes" })).project;
    h.dev("share-model", "write", String(received.id), join(h.dir, "data", "share", "received"));
    const shareId = (await api("GET", `/api/projects/${received.id}`)).share_id;
    let role = "viewer";
    await h.shareStandIn(async (req, real) => {
      if (req.method !== "GET" || req.path !== "/api/share/received") return undefined;
      const reply = await real();
      if (!reply.ok) return reply;
      return { ok: true, value: { received: reply.value.received.map((e) => (e.share_id === shareId ? { ...e, e2ee: true, role } : e)) } };
    });
    const receivedCard = page.getByTestId("project-card").filter({ hasText: "Shared notes" });
    for (const [who, want] of [
      ["viewer", "Open"],
      ["editor", "Open|Archive|separator|Delete"],
    ]) {
      role = who;
      await page.goto(new URL("/projects", h.url).href);
      await receivedCard.waitFor();
      await h.until(() => h.ipc.some((c) => c.req?.path === "/api/share/received" && c.answer?.ok), "the received shares answered");
      await h.settled();
      const seen = (await h.menus()).length;
      await receivedCard.click({ button: "right" });
      m = await menu(seen + 1);
      check(`a received project's menu for a ${who}`, m.items.join("|") === want, m.items);
      await h.pick(m.rid, "Open");
      await page.getByRole("heading", { name: "Shared notes" }).waitFor();
    }
    await api("DELETE", `/api/projects/${received.id}`);

    // A reading list: the status button on its page, the queue dropping a paper marked read.
    await page.goto(new URL("/reading", h.url).href);
    await page.getByText("No reading lists").waitFor();
    await page.getByRole("button", { name: "New Reading List" }).first().click();
    await page.getByPlaceholder("Reading list name").fill("Weekend");
    await page.getByRole("dialog").getByRole("button", { name: "Create" }).click();
    const list = page.getByTestId("project-card").filter({ hasText: "Weekend" });
    await list.waitFor();
    const weekend = (await api("GET", "/api/projects?status=active")).projects.find((p) => p.name === "Weekend");
    check("made with the reading-list tag, not shown on its card", weekend.project_tags.join() === "reading-list" && !(await list.innerText()).includes("reading-list"), weekend);
    await api("POST", `/api/projects/${weekend.id}/papers/bulk`, { source_ids: [ids[0], ids[2], "doi:10.5555/gen.5"] });
    // Added behind the page's back: a fresh load shows them.
    await page.goto(new URL(`/projects/${weekend.id}`, h.url).href);
    await page.getByRole("heading", { name: "Weekend" }).waitFor();
    const status = page.getByTestId("project-paper").filter({ hasText: "Generated work 5" }).getByRole("button", { name: "Unread" });
    await status.click();
    await page.getByTestId("project-paper").filter({ hasText: "Generated work 5" }).getByRole("button", { name: "Reading" }).waitFor();
    await h.shot("reading-list-page");
    await page.goto(new URL("/reading", h.url).href);
    await page.getByRole("radio", { name: "Queue (3)" }).click();
    const queue = page.getByTestId("queue-row");
    await h.until(async () => (await queue.count()) === 3, "three queued");
    check("the paper being read comes first", (await queue.first().innerText()).includes("Generated work 5"), await queue.allInnerTexts());
    await h.shot("queue");
    await queue.filter({ hasText: "Generated work 1" }).getByRole("article").click({ button: "right" });
    m = await h.until(async () => {
      const all = await h.menus();
      const last = all[all.length - 1];
      return last?.items.includes("Mark Read") && last.open && last;
    }, "queue menu");
    const puts = h.requests.filter((r) => r.method === "PUT").length;
    await h.pick(m.rid, "Mark Read");
    // Gone at once, before the status request has answered.
    await h.until(async () => (await queue.count()) === 2, "queue after Mark Read");
    check("one status request", h.requests.filter((r) => r.method === "PUT").length === puts + 1, h.requests.slice(-3));
    await page.getByRole("radio", { name: "Queue (2)" }).waitFor();

    // The four exports in a plain browser: a page of its own without the bridge, so each one is
    // the download form that `norvex-dev serve` answers.
    const seminar = (await api("POST", "/api/projects", { name: "Seminar: Week 1" })).project;
    const members = [ids[0], ids[2], "doi:10.5555/gen.5"];
    await api("POST", `/api/projects/${seminar.id}/papers/bulk`, { source_ids: members });
    const plain = await h.browser.newPage();
    await plain.addInitScript(() => delete window.__NORVEX_INTERNALS__);
    await plain.goto(new URL(`/projects/${seminar.id}`, h.url).href);
    await plain.getByRole("heading", { name: "Seminar: Week 1" }).waitFor();
    check("no bridge on the plain page", await plain.evaluate(() => window.__NORVEX_INTERNALS__ === undefined), "bridge");
    const titles = ["Generated work 1", "Generated work 3", "Generated work 5"];
    const exported = {};
    for (const [button, file] of [
      ["BibTeX", "seminar_week_1.bib"],
      ["Zotero", "seminar_week_1.json"],
      ["Obsidian", "seminar_week_1.md"],
      [".nvproj", "seminar_week_1.nvproj"],
    ]) {
      await plain.getByRole("button", { name: "Export", exact: true }).click();
      const exportDialog = plain.getByRole("dialog", { name: "Export Project" });
      if (button === "BibTeX") await plain.screenshot({ path: `${h.dir}/90-export-dialog-plain.png` });
      const [download] = await Promise.all([plain.waitForEvent("download"), exportDialog.getByRole("button", { name: button, exact: true }).click()]);
      check(`${button} file name`, download.suggestedFilename() === file, download.suggestedFilename());
      exported[button] = readFileSync(await download.path());
      await exportDialog.waitFor({ state: "detached" });
    }
    const bib = exported.BibTeX.toString("utf8");
    const keys = [...bib.matchAll(/^@article\{([^,\n]+),$/gm)].map((m) => m[1]).sort();
    check("BibTeX entry keys", keys.join() === members.map((id) => id.replace(/[/.]/g, "_")).sort().join(), keys);
    const csl = JSON.parse(exported.Zotero.toString("utf8"));
    check("CSL JSON is an array of the papers", Array.isArray(csl) && csl.map((i) => i.id).sort().join() === [...members].sort().join(), csl);
    const md = exported.Obsidian.toString("utf8");
    check("Markdown note", md.startsWith("---\npapers: 3\n") && titles.every((t) => md.includes(`## [${t}]`)), md.slice(0, 300));
    const archive = exported[".nvproj"];
    check("the archive is a zip", archive.subarray(0, 4).toString("latin1") === "PK\x03\x04", archive.subarray(0, 4));
    const preview = await api("POST", "/api/projects/import/preview", { file_b64: archive.toString("base64") });
    check("the archive reader takes it", preview.project_name === "Seminar: Week 1" && preview.paper_count === 3, preview);
    await plain.close();
  },
  150_000,
);
