// The Settings page's Trash and Saved PDFs sections on a generated 100,000-paper library (1 %
// trashed) in headless Chromium, beside a bare page that fetches the same answers (GET
// /api/trash, GET /api/pdfs) and draws every row as a plain div, same run, same server: time
// from opening the group (or the list) to its first row shown, and DOM nodes once drawn.
//   node bench/frontend_settings.mjs <norvex-dev> <work dir> [papers] [saved pdfs]
import { spawnSync } from "node:child_process";
import { mkdirSync, mkdtempSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { createRequire } from "node:module";
import { serve } from "./frontend_common.mjs";

const require = createRequire(new URL("../frontend/package.json", import.meta.url));
const { chromium } = require("playwright-core");

const [devTool, work, papersArg, pdfsArg] = process.argv.slice(2);
const papers = Number(papersArg ?? 100000);
const pdfs = Number(pdfsArg ?? 300);

const BARE = (path, key) => `<!doctype html><meta charset="utf-8"><body style="margin:0;font:14px sans-serif"><div id="rows"></div>
<script>
const esc = (s) => String(s ?? "").replace(/[&<>]/g, (c) => ({ "&": "&amp;", "<": "&lt;", ">": "&gt;" })[c]);
fetch(${JSON.stringify(path)}).then((r) => r.json()).then((a) => {
  document.getElementById("rows").innerHTML = a[${JSON.stringify(key)}].map((p) => '<div class="row" style="padding:6px;border-bottom:1px solid #ccc">' + esc(p.title) + " " + esc((p.authors ?? []).slice(0, 1).join("")) + "<button>Restore</button><button>Delete</button></div>").join("");
});
</script>`;

function dev(env, ...args) {
  const r = spawnSync(devTool, args, { env, encoding: "utf8", timeout: 1_800_000 });
  if (r.status !== 0) throw new Error(`norvex-dev ${args.join(" ")}: ${r.stderr}`);
  return r.stdout;
}


const dir = join(work, `frontend-settings-${papers}`);
mkdirSync(dir, { recursive: true });
const env = { ...process.env, NORVEX_DATA_DIR: join(dir, "data") };
dev(env, "fill-library", "--papers", String(papers), "--notes", "0", "--trashed-share", "0.01");
const pdf = join(dir, "sample.pdf");
writeFileSync(pdf, "%PDF-1.4\n1 0 obj<<>>endobj\ntrailer<<>>\n%%EOF\n");
for (let i = 1; i <= pdfs; i++) dev(env, "add-pdf", `local:bench${i}`, "1", pdf);

const browser = await chromium.launchPersistentContext(mkdtempSync(join(work, "profile-")), {
  executablePath: process.env.CHROMIUM_PATH ?? "/usr/bin/chromium",
  headless: true,
  args: ["--headless", "--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking"],
  viewport: { width: 1100, height: 800 },
});
await browser.addInitScript(() => {
  localStorage.setItem("norvex-terms-accepted", "1");
  localStorage.setItem("norvex-welcome-seen", "1");
});

const { server, url } = await serve(devTool, env);
const rows = [];
try {
  const counts = {
    trash: (await (await fetch(new URL("/api/trash", url))).json()).papers.length,
    pdfs: (await (await fetch(new URL("/api/pdfs", url))).json()).pdfs.length,
  };
  await browser.route(`${url}__bare_trash`, (r) => r.fulfill({ status: 200, contentType: "text/html", body: BARE("/api/trash", "papers") }));
  await browser.route(`${url}__bare_pdfs`, (r) => r.fulfill({ status: 200, contentType: "text/html", body: BARE("/api/pdfs", "pdfs") }));

  const nodes = async (page) => {
    const cdp = await browser.newCDPSession(page);
    await cdp.send("Performance.enable");
    const m = Object.fromEntries((await cdp.send("Performance.getMetrics")).metrics.map((x) => [x.name, x.value]));
    return m.Nodes;
  };
  // Ours: the settings page is open on another group; the time runs from the tab click (or the
  // list's chevron) to the first row in the document.
  const ours = async (what) => {
    const page = await browser.newPage();
    await page.goto(`${url}settings`);
    await page.getByRole("tab", { name: "Appearance", selected: true }).waitFor({ timeout: 60_000 });
    const sel = what === "trash" ? 'ul[aria-label="Trashed papers"] li' : 'ul[aria-label="Saved PDFs"] li';
    if (what === "pdfs") {
      await page.getByRole("tab", { name: "Server & data" }).click();
      await page.getByRole("button", { name: "Expand saved PDFs list" }).waitFor();
    }
    const t0 = await page.evaluate(() => performance.now());
    if (what === "trash") await page.getByRole("tab", { name: "Server & data" }).click();
    else await page.getByRole("button", { name: "Expand saved PDFs list" }).click();
    await page.waitForSelector(sel, { timeout: 120_000 });
    const t1 = await page.evaluate(() => performance.now());
    const n = await nodes(page);
    await page.close();
    return { ms: t1 - t0, nodes: n };
  };
  const bare = async (what) => {
    const page = await browser.newPage();
    await page.goto(`${url}settings`);
    await page.getByRole("tab", { name: "Appearance", selected: true }).waitFor({ timeout: 60_000 });
    const t0 = Date.now();
    await page.goto(`${url}__bare_${what}`);
    await page.waitForSelector(".row", { timeout: 120_000 });
    const ms = Date.now() - t0;
    const n = await nodes(page);
    await page.close();
    return { ms, nodes: n };
  };
  const best = (a, b) => (a.ms <= b.ms ? a : b);
  for (const what of ["trash", "pdfs"]) {
    let o = await ours(what);
    let b = await bare(what);
    o = best(o, await ours(what));
    b = best(b, await bare(what));
    rows.push({ what, count: counts[what], side: "settings page", ...o }, { what, count: counts[what], side: "bare rows", ...b });
  }
} finally {
  server.kill("SIGTERM");
  await browser.close();
}
console.log(`| section (${papers} papers) | rows | side | open → first row ms | DOM nodes |`);
console.log("|---|---|---|---|---|");
for (const r of rows) console.log(`| ${r.what === "trash" ? "Trash" : "Saved PDFs"} | ${r.count} | ${r.side} | ${r.ms.toFixed(0)} | ${r.nodes} |`);
