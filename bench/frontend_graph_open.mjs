// Opening /graph on a generated 10,000-paper library (about 23,500 nodes and 80,000 edges) in
// headless Chromium: when the canvas first answers, its JS heap while the layout runs, when the
// layout settles, and whether the tab crashed. Too slow for the browser test, hence here.
//   node bench/frontend_graph_open.mjs <norvex-dev> <work dir> [papers] [limit s]
import { spawn, spawnSync } from "node:child_process";
import { mkdirSync, rmSync } from "node:fs";
import { join } from "node:path";
import { createRequire } from "node:module";

const require = createRequire(new URL("../frontend/package.json", import.meta.url));
const { chromium } = require("playwright-core");
const [devTool, work = "/tmp/norvex-bench", papers = "10000", limit = "180"] = process.argv.slice(2);
const dir = join(work, "graph-open");
rmSync(dir, { recursive: true, force: true });
mkdirSync(dir, { recursive: true });
const env = { ...process.env, NORVEX_DATA_DIR: join(dir, "data") };
for (const args of [["migrate"], ["fill-library", "--papers", papers]]) {
  const r = spawnSync(devTool, args, { env, encoding: "utf8" });
  if (r.status !== 0) throw new Error(`norvex-dev ${args.join(" ")}: ${r.stderr}`);
}
const server = spawn(devTool, ["serve", "--port", "0"], { env, stdio: ["ignore", "pipe", "inherit"] });
const url = await new Promise((resolve) => {
  let text = "";
  server.stdout.on("data", (d) => {
    const m = (text += d).match(/serving (http:\/\/127\.0\.0\.1:\d+\/)/);
    if (m) resolve(m[1]);
  });
});
const browser = await chromium.launch({ executablePath: process.env.CHROMIUM_PATH ?? "/usr/bin/chromium", headless: true, args: ["--headless", "--no-sandbox", "--disable-gpu"] });
const ctx = await browser.newContext({ viewport: { width: 1100, height: 760 } });
await ctx.addInitScript(() => {
  localStorage.setItem("norvex-terms-accepted", "1");
  localStorage.setItem("norvex-welcome-seen", "1");
  localStorage.setItem("norvex-graph-seed", "42");
});
const page = await ctx.newPage();
let crashed = false;
page.on("crash", () => (crashed = true));
page.on("pageerror", (e) => console.log(`page error: ${e}`));
const t0 = Date.now();
const at = () => ((Date.now() - t0) / 1000).toFixed(1);
let fetched = null;
page.on("requestfinished", (r) => {
  if (new URL(r.url()).pathname === "/api/graph") fetched = at();
});
await page.goto(new URL("/graph", url).href);
let first = null;
let peak = 0;
let settled = null;
while (Date.now() - t0 < Number(limit) * 1000 && !crashed) {
  const s = await page
    .evaluate(() => {
      const el = document.querySelector('[data-testid="graph-canvas"]');
      const cy = el?._cyreg?.cy;
      return { nodes: cy ? cy.nodes().length : 0, settled: el?.getAttribute("data-settled") === "true", heap: performance.memory?.usedJSHeapSize ?? 0 };
    })
    .catch(() => null);
  if (!s) break;
  peak = Math.max(peak, s.heap);
  if (s.nodes && first === null) first = at();
  if (s.settled) {
    settled = at();
    break;
  }
  await new Promise((r) => setTimeout(r, 1000));
}
console.log(`graph open, ${papers} papers: /api/graph answered at ${fetched ?? "-"} s, canvas first answered at ${first ?? "-"} s, settled at ${settled ?? "not within " + limit} s, peak JS heap ${(peak / 1e6).toFixed(0)} MB${crashed ? ", TAB CRASHED" : ""}`);
await browser.close();
server.kill("SIGTERM");
process.exit(crashed || settled === null ? 1 : 0);
