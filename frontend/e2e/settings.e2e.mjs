// The Settings page inside a stand-in desktop shell (its `api` forwarded to the server, file
// dialogs answered by the test): every group in dark and light, presets and a debounced accent
// override that comes back from the settings, density, zoom and TeX, backup and import across
// two data directories, the two-press restore, the trash's memberships dialog, a saved PDF
// deleted in two steps, the command-line and MCP client integrations, a rebound shortcut, the
// full-text polling, and no relay token in any settings answer.
import { spawnSync } from "node:child_process";
import { existsSync, statSync } from "node:fs";
import { join } from "node:path";
import { runBrowserTest, samplePdf } from "./harness.mjs";

const FEED = "https://api.releases.norvex.app/repos/norvex-dev/norVex/releases/latest";
const enc = encodeURIComponent;
const GROUPS = ["Appearance", "Library", "Server & data", "AI & sources", "Integrations", "Sharing", "Remote backends", "Shortcuts", "About"];

await runBrowserTest(
  {
    name: "settings",
    fakeShell: true,
    prepare: async (dev) => dev("add-pdf", "local:stored", "1", samplePdf("settings/Stored paper.pdf")),
  },
  async (h) => {
    const { page, api, check } = h;
    const [devTool] = process.argv.slice(2);
    await api("PATCH", "/api/settings", { updates: { update_check_frequency: "never", p2p_relay_auth_token: "s3cret-relay-token" } });
    for (let n = 1; n <= 3; n++) await api("POST", "/api/doi/save", { doi: `10.5555/gen.${n}` });
    const { papers } = await api("GET", "/api/papers?limit=100&offset=0");
    const sfk = Object.fromEntries(papers.map((p) => [p.source_id, p.source_fk]));
    await api("PUT", `/api/papers/sfk/${sfk["doi:10.5555/gen.1"]}`, { title: "Phase $\\alpha$ transitions", authors: ["A. Author", "B. Author"], published: "2020-01-01", doi: "10.5555/gen.1" });
    const p1 = await api("POST", "/api/projects", { name: "Course" });
    const p2 = await api("POST", "/api/projects", { name: "Reading group" });
    for (const p of [p1, p2]) await api("POST", `/api/projects/${p.project.id}/papers`, { source_id: "doi:10.5555/gen.2" });
    await api("DELETE", `/api/papers/${enc("doi:10.5555/gen.2")}`);

    // Every settings answer the page receives, to look for the relay token.
    const settingsBodies = [];
    page.on("response", async (r) => {
      const u = new URL(r.url());
      if (u.pathname === "/api/settings" && r.request().method() === "GET") settingsBodies.push(await r.text().catch(() => ""));
    });
    let feedCalls = 0;
    await page.route(FEED, (route) => {
      feedCalls++;
      return route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify({ tag_name: "v0.6.0", html_url: "https://releases.norvex.app/x" }) });
    });
    await page.clock.install();
    // Two MCP clients (one registered, one whose registered command is gone) and a CLI shim
    // that installs, answered beside the harness's own shell table.
    await page.addInitScript(() => {
      const shell = window.__NORVEX_INTERNALS__;
      const base = shell.invoke.bind(shell);
      const state = { cli: false, calls: [] };
      window.__integrations = state;
      const clients = () => [
        { id: "claude-code", name: "Claude Code", installed: true, available: true, stale: false, config_error: false },
        { id: "cursor", name: "Cursor", installed: true, available: true, stale: true, config_error: false },
      ];
      const answers = {
        is_cli_installed: () => state.cli,
        install_cli: () => ((state.cli = true), null),
        list_mcp_clients: clients,
      };
      shell.invoke = async (command, args = {}) => {
        if (!(command in answers)) return base(command, args);
        state.calls.push(command);
        return answers[command](args);
      };
    });

    // A deep link opens About and runs the release check; a tab click drops the hash.
    await page.goto(new URL("/settings#about", h.url).href);
    await page.getByText("You're on the latest version.").waitFor();
    check("release check ran once from the hash", feedCalls === 1, feedCalls);
    await page.getByRole("tab", { name: "Appearance" }).click();
    check("tab click removes the hash", new URL(page.url()).hash === "", page.url());
    await page.goto(new URL("/settings#nowhere", h.url).href);
    await page.getByRole("tab", { name: "Appearance", selected: true }).waitFor();

    // Every group in both modes.
    for (const mode of ["Dark", "Light"]) {
      await page.getByRole("tab", { name: "Appearance" }).click();
      await page.getByRole("button", { name: new RegExp(mode) }).click();
      for (const g of GROUPS) {
        await page.getByRole("tab", { name: g }).click();
        await page.getByRole("tabpanel").getByRole("heading", { name: g === "Library" ? "Home" : undefined }).first().waitFor();
        await h.painted();
        await h.shot(`${g.replace(/[^A-Za-z]+/g, "-").toLowerCase()}-${mode.toLowerCase()}`);
      }
    }

    // Integrations: the stale client offers a reinstall; the CLI installs and its status is read
    // again.
    await page.getByRole("tab", { name: "Integrations" }).click();
    const cursorRow = page.locator(".nv-settings-row", { hasText: "Registers norVex as an MCP server in Cursor" });
    await cursorRow.getByText("reinstall needed").waitFor();
    check("stale client controls", (await cursorRow.getByRole("button").allTextContents()).join(",") === "Reinstall,Uninstall", await cursorRow.getByRole("button").allTextContents());
    const cliRow = page.locator(".nv-settings-row", { hasText: "norvex CLI" });
    await cliRow.getByRole("button", { name: "Install" }).click();
    await cliRow.getByText("installed", { exact: true }).waitFor();
    const cliCalls = await page.evaluate(() => window.__integrations.calls.filter((c) => c.endsWith("_cli") || c === "is_cli_installed"));
    check("CLI install then a fresh status", cliCalls.slice(cliCalls.indexOf("install_cli")).join(",") === "install_cli,is_cli_installed", cliCalls);
    await h.shot("integrations-clients");
    await page.getByRole("tab", { name: "Appearance" }).click();
    await page.getByRole("button", { name: /Dark/ }).click();

    // A preset sends both maps empty in one PATCH, at once.
    const patchesOf = () => h.requests.filter((r) => r.method === "PATCH" && r.path === "/api/settings" && /theme_overrides/.test(r.body ?? ""));
    await page.getByRole("button", { name: /Slate/ }).click();
    await h.until(() => patchesOf().length === 1, "preset PATCH");
    check("preset clears both maps in one PATCH", JSON.parse(patchesOf()[0].body).updates && JSON.stringify(JSON.parse(patchesOf()[0].body).updates) === '{"theme_overrides":{},"theme_override_alphas":{}}', patchesOf()[0].body);

    // An accent override with opacity, saved 800 ms after the last change.
    await page.getByRole("button", { name: "Color overrides" }).click();
    await page.getByLabel("Choose Accent color hex").fill("#ff0000");
    // A range input takes no typed text: set it as a drag would, through the native setter.
    await page.getByLabel("Accent opacity").evaluate((el) => {
      Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set.call(el, "50");
      el.dispatchEvent(new Event("input", { bubbles: true }));
    });
    const accent = () => page.evaluate(() => document.documentElement.style.getPropertyValue("--color-accent"));
    check("accent painted at once", (await accent()) === "rgba(255,0,0,0.50)", await accent());
    await page.clock.runFor(900);
    await h.until(() => patchesOf().length === 2, "debounced PATCH");
    check("override saved", JSON.stringify(JSON.parse(patchesOf()[1].body).updates) === '{"theme_overrides":{"accent":"#ff0000"},"theme_override_alphas":{"accent":50}}', patchesOf()[1].body);
    await h.shot("accent-override");
    // Local storage forgets the theme; the override comes back from the settings.
    await page.evaluate(() => localStorage.removeItem("norvex-theme"));
    await page.reload();
    await page.getByRole("tab", { name: "Appearance", selected: true }).waitFor();
    await h.until(async () => (await accent()) === "rgba(255,0,0,0.50)", "accent from the settings");

    // Zoom stops at 50 and 200 %.
    const plus = page.getByRole("button", { name: "Increase zoom" });
    const minus = page.getByRole("button", { name: "Decrease zoom" });
    while (await plus.isEnabled()) await plus.click();
    check("zoom stops at 200 %", (await page.getByText("200%").count()) === 1, await page.locator("[aria-live=polite]").allTextContents());
    while (await minus.isEnabled()) await minus.click();
    check("zoom stops at 50 %", (await page.getByText("50%").count()) === 1, await page.locator("[aria-live=polite]").allTextContents());
    await page.getByRole("button", { name: "Reset" }).click();

    // Compact density shrinks the library's cards; TeX off shows the dollar source.
    const cardHeight = async () => {
      await page.goto(new URL("/library", h.url).href);
      const card = page.locator('[data-testid="paper-card"]').filter({ hasText: "transitions" });
      await card.waitFor();
      return (await card.boundingBox()).height;
    };
    const comfortable = await cardHeight();
    await page.goto(new URL("/settings", h.url).href);
    await page.getByRole("radio", { name: "Compact" }).click();
    const compact = await cardHeight();
    check("compact cards are smaller", compact < comfortable, { comfortable, compact });
    await page.locator('[data-testid="paper-card"] h3 svg').first().waitFor();
    await page.goto(new URL("/settings", h.url).href);
    await page.getByRole("switch", { name: "Render TeX / math" }).click();
    await h.until(() => h.requests.some((r) => r.method === "PATCH" && /"tex_rendering_enabled":false/.test(r.body ?? "")), "TeX PATCH");
    await page.goto(new URL("/library", h.url).href);
    await page.getByText("Phase $\\alpha$ transitions").waitFor();
    await h.shot("tex-off-library");
    await api("PATCH", "/api/settings", { updates: { tex_rendering_enabled: true } });

    // Back up writes a file; a backup of a second data directory imports with its counts and
    // its reading status.
    const backup = join(h.dir, "page-backup.db");
    await page.goto(new URL("/settings#server", h.url).href);
    await page.evaluate((p) => window.__fakeShell.dialogPaths.push(p), backup);
    await page.getByRole("button", { name: "Back up…" }).click();
    await page.getByText(/^Saved .* to /).waitFor();
    check("backup written", existsSync(backup) && statSync(backup).size > 0, backup);
    const saved = await page.getByText(/^Saved .* to /).textContent();
    check("backup status names the file", saved.endsWith(` to ${backup}`), saved);
    const [dlg] = await page.evaluate(() => window.__fakeShell.dialogs);
    check("backup dialog", dlg.kind === "save" && dlg.title === "Back up library to…" && /^norvex-backup-\d{4}-\d\d-\d\d\.db$/.test(dlg.defaultPath) && JSON.stringify(dlg.filters) === '[{"name":"SQLite database","extensions":["db"]}]', dlg);

    const other = { ...process.env, NORVEX_DATA_DIR: join(h.dir, "second"), NORVEX_DEV_SOURCES: join(h.dir, "routing.json") };
    const dev2 = (...args) => {
      const r = spawnSync(devTool, args, { env: other, encoding: "utf8", timeout: 120_000 });
      if (r.status !== 0) throw new Error(`second data dir: norvex-dev ${args.join(" ")}: ${r.stderr}`);
      return r.stdout;
    };
    dev2("migrate");
    dev2("api", "POST", "/api/doi/save", JSON.stringify({ doi: "10.5555/gen.7" }));
    // A reading status lives on a reading list's membership.
    const list = JSON.parse(dev2("api", "POST", "/api/projects", JSON.stringify({ name: "To read", project_tags: ["reading-list"] })));
    dev2("api", "POST", `/api/projects/${list.project.id}/papers`, JSON.stringify({ source_id: "doi:10.5555/gen.7" }));
    dev2("api", "PUT", `/api/reading-status/${enc("doi:10.5555/gen.7")}`, JSON.stringify({ status: "read" }));
    const otherBackup = join(h.dir, "second-backup.db");
    dev2("api", "POST", "/api/storage/backup", JSON.stringify({ dest_path: otherBackup }));
    await page.evaluate((p) => window.__fakeShell.dialogPaths.push(p), otherBackup);
    await page.getByRole("button", { name: "Import…" }).click();
    await page.getByText(/^Imported \d+ papers, \d+ notes, \d+ projects\.$/).waitFor();
    const imported = await page.getByText(/^Imported /).textContent();
    check("import counts", imported === "Imported 1 papers, 0 notes, 1 projects.", imported);
    const statuses = await api("GET", "/api/reading-status");
    check("the imported reading status", JSON.stringify(statuses).includes("doi:10.5555/gen.7") && JSON.stringify(statuses).includes("read"), statuses);

    // Restore needs two presses within 3 s; a cancelled dialog sends nothing.
    const restore = page.getByRole("button", { name: /^(Restore…|Replace library\?)$/ });
    await restore.click();
    await page.getByRole("button", { name: "Replace library?" }).waitFor();
    await page.clock.runFor(3100);
    await page.getByRole("button", { name: "Restore…" }).waitFor();
    const before = h.requests.length;
    await restore.click();
    await restore.click();
    await h.until(() => page.evaluate(() => window.__fakeShell.dialogs.length === 3), "restore dialog");
    const last = (await page.evaluate(() => window.__fakeShell.dialogs))[2];
    check("restore dialog title", last.kind === "open" && last.title === "Restore library from backup", last);
    await h.settled();
    check("cancelled dialog sends nothing", !h.requests.slice(before).some((r) => r.path.startsWith("/api/storage/")), h.requests.slice(before));
    check("no message after a cancel", (await page.getByRole("status").filter({ hasText: /restore/i }).count()) === 0, "a message");

    // A trashed paper of two projects: restored with the memberships dialog, then removed from
    // both.
    const trashed = page.getByText("Generated work 2", { exact: true });
    await trashed.waitFor();
    await h.shot("server-trash");
    await page.locator("li", { has: trashed }).getByRole("button", { name: "Restore" }).click();
    const dialog = page.getByRole("dialog", { name: "Project memberships" });
    await dialog.getByText("It belonged to 2 projects before deletion. Keep those memberships?").waitFor();
    await h.shot("memberships-dialog");
    await dialog.getByRole("button", { name: "Remove from all projects" }).click();
    await dialog.waitFor({ state: "detached" });
    const projects = (await api("GET", "/api/projects?status=active")).projects;
    check("removed from all projects", projects.every((p) => !p.source_ids.includes("doi:10.5555/gen.2")), projects);
    await page.getByText("Trash is empty").waitFor();

    // A saved PDF deleted in two steps.
    await page.getByRole("button", { name: "Expand saved PDFs list" }).click();
    const pdfRow = page.locator("li", { hasText: "Stored paper" });
    await pdfRow.waitFor();
    await pdfRow.getByRole("button", { name: "Delete" }).click();
    await pdfRow.getByRole("button", { name: "Confirm?" }).click();
    await page.getByText("No PDFs saved locally.").waitFor();
    check("saved PDF gone", (await api("GET", "/api/pdfs")).pdfs.length === 0, "still stored");

    // Find rebound to Alt+Shift+F: Ctrl+F no longer fires the find event.
    await page.getByRole("tab", { name: "Shortcuts" }).click();
    await page.evaluate(() => {
      window.__finds = 0;
      window.addEventListener("norvex:pdf-find", () => window.__finds++);
    });
    const findRow = page.locator(".nv-settings-row", { hasText: "Find text in the open PDF" }).first();
    await findRow.getByTitle("Click to rebind").click();
    await page.getByRole("button", { name: "Press a key combination" }).waitFor();
    await page.keyboard.press("Shift");
    await page.keyboard.press("Control+=");
    await findRow.getByText('Conflicts with "Zoom the interface in"').waitFor();
    await page.keyboard.press("Alt+Shift+F");
    await findRow.getByText("Reset").waitFor();
    const caps = await findRow.locator("kbd").allTextContents();
    check("rebound labels", caps.join("+") === "Alt+Shift+F", caps);
    await page.getByRole("heading", { name: "Settings", level: 1 }).click();
    await page.keyboard.press("Control+f");
    check("Ctrl+F no longer finds", (await page.evaluate(() => window.__finds)) === 0, await page.evaluate(() => window.__finds));
    await page.keyboard.press("Alt+Shift+F");
    check("Alt+Shift+F finds", (await page.evaluate(() => window.__finds)) === 1, await page.evaluate(() => window.__finds));

    // The full-text switch starts the 30 s polling of the pending count.
    await page.getByRole("tab", { name: "Library" }).click();
    const pendingCalls = () => h.requests.filter((r) => r.path === "/api/papers/full-text-pending").length;
    await h.settled();
    check("no pending count while off", pendingCalls() === 0, pendingCalls());
    await page.getByRole("switch", { name: "Index full text in the background" }).click();
    await h.until(() => pendingCalls() === 1, "first pending count");
    await page.getByText(/Every paper is indexed\.|papers? not indexed yet\./).waitFor();
    await page.clock.runFor(30_500);
    await h.until(() => pendingCalls() === 2, "polled again after 30 s");
    await api("PATCH", "/api/settings", { updates: { full_text_worker_enabled: false } });

    // The relay token is write-only.
    await page.getByRole("tab", { name: "Sharing" }).click();
    await page.getByPlaceholder("(set)").waitFor();
    check("settings answers seen", settingsBodies.length > 0, settingsBodies.length);
    check("no settings answer carries the relay token", settingsBodies.every((b) => !b.includes("s3cret-relay-token") && !/"p2p_relay_auth_token"\s*:/.test(b)), settingsBodies.filter((b) => b.includes("relay")));
    check("the token is known to be set", settingsBodies.some((b) => /"p2p_relay_auth_token_SET":true/.test(b)), "no flag");
  },
  150_000,
);
