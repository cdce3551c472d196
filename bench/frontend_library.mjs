// The library page on generated libraries (5,000 and 100,000 papers) in headless Chromium,
// beside a bare page that draws the same answer of GET /api/papers as plain rows, in the same
// run against the same server: time to first card, scroll frame times, JS heap and DOM nodes,
// and (at 5,000) keystroke to paint of a one-letter filter.
//   node bench/frontend_library.mjs <norvex-dev> <work dir> [papers,papers…]
import { spawnSync } from "node:child_process";
import { mkdirSync, mkdtempSync } from "node:fs";
import { join } from "node:path";
import { createRequire } from "node:module";
import { serve, quantile, scrollFrames } from "./frontend_common.mjs";

const require = createRequire(new URL("../frontend/package.json", import.meta.url));
const { chromium } = require("playwright-core");

const [devTool, work, sizesArg] = process.argv.slice(2);
const sizes = (sizesArg ?? "5000,100000").split(",").map(Number);
const LIST = "/api/papers?limit=5000&offset=0&sort=published&dir=desc";

// The baseline: one fetch, every row as a plain div, the same local filter on input.
const BARE = `<!doctype html><meta charset="utf-8"><body style="margin:0;font:14px sans-serif">
<input id="q" style="position:fixed;top:0;left:0"><div id="scroller" style="position:absolute;top:30px;bottom:0;left:0;right:0;overflow-y:auto"><div id="rows"></div></div>
<script>
let papers = [];
const rows = document.getElementById("rows");
const esc = (s) => String(s ?? "").replace(/[&<>]/g, (c) => ({ "&": "&amp;", "<": "&lt;", ">": "&gt;" })[c]);
function draw(list) {
  rows.innerHTML = list.map((p) => '<div class="row" style="padding:8px;border-bottom:1px solid #ccc"><b>' + esc(p.title) + "</b><div>" + esc(p.authors.slice(0, 3).join(", ")) + "</div><div>" + esc((p.summary ?? "").slice(0, 200)) + "</div></div>").join("");
  document.title = String(list.length);
}
fetch(${JSON.stringify(LIST)}).then((r) => r.json()).then((a) => { papers = a.papers; draw(papers); });
document.getElementById("q").addEventListener("input", (e) => {
  const n = e.target.value.toLowerCase();
  draw(papers.filter((p) => p.title.toLowerCase().includes(n) || (p.summary ?? "").toLowerCase().includes(n) || p.authors.some((x) => x.toLowerCase().includes(n))));
});
</script>`;

function dev(env, ...args) {
  const r = spawnSync(devTool, args, { env, encoding: "utf8", timeout: 1_800_000 });
  if (r.status !== 0) throw new Error(`norvex-dev ${args.join(" ")}: ${r.stderr}`);
}



// A two-letter text that narrows the list to few papers: its first letter is typed first, the
// second is the keystroke measured, so the list surely changes.
async function narrowingPair(url) {
  const { papers } = await (await fetch(new URL(LIST, url))).json();
  const texts = papers.map((p) => [p.title, p.summary ?? "", ...p.authors].join("\n").toLowerCase());
  let best = null;
  for (let a = 97; a <= 122; a++)
    for (let b = 97; b <= 122; b++) {
      const pair = String.fromCharCode(a, b);
      const hits = texts.filter((t) => t.includes(pair)).length;
      if (hits > 0 && (!best || hits < best.hits)) best = { pair, hits };
    }
  return best.pair;
}

async function measure(browser, url, { first, scroller, input, count, pair }) {
  const page = await browser.newPage();
  const cdp = await browser.newCDPSession(page);
  await cdp.send("Performance.enable");
  await page.addInitScript((sel) => {
    window.__first = null;
    new MutationObserver(() => {
      if (window.__first === null && document.querySelector(sel)) window.__first = performance.now();
    }).observe(document, { childList: true, subtree: true });
  }, first);
  await page.goto(url);
  await page.waitForSelector(first, { timeout: 120_000 });
  const firstCard = await page.evaluate(() => window.__first);
  await page.waitForTimeout(500);
  // Three seconds of steady scrolling, 40 px per frame.
  const frames = await scrollFrames(page, scroller, 3_000, 40);
  await cdp.send("HeapProfiler.collectGarbage");
  const metrics = Object.fromEntries((await cdp.send("Performance.getMetrics")).metrics.map((m) => [m.name, m.value]));
  let keystroke = null;
  if (input) {
    await page.evaluate((sel) => document.querySelector(sel).scrollTo(0, 0), scroller);
    await page.focus(input);
    await page.keyboard.type(pair[0]);
    await page.waitForTimeout(500);
    const typedFirst = await page.evaluate(count);
    await page.evaluate(() => {
      window.__key = null;
      document.addEventListener("keydown", () => (window.__key = performance.now()), { once: true, capture: true });
    });
    await page.keyboard.type(pair[1]);
    keystroke = await page.evaluate(
      async ([c, b]) => {
        const read = new Function(`return (${c})()`);
        while (read() === b) await new Promise((r) => setTimeout(r, 1));
        await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
        return performance.now() - window.__key;
      },
      [count.toString(), typedFirst],
    );
  }
  await page.close();
  return {
    firstCard,
    median: quantile(frames, 0.5),
    p95: quantile(frames, 0.95),
    worst: Math.max(...frames),
    heapMB: metrics.JSHeapUsedSize / 1048576,
    nodes: metrics.Nodes,
    keystroke,
  };
}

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

const rows = [];
for (const n of sizes) {
  const dir = join(work, `frontend-library-${n}`);
  mkdirSync(dir, { recursive: true });
  const env = { ...process.env, NORVEX_DATA_DIR: join(dir, "data") };
  dev(env, "fill-library", "--papers", String(n), "--notes", "0");
  const { server, url } = await serve(devTool, env);
  try {
    await browser.route(`${url}__bare`, (route) => route.fulfill({ status: 200, contentType: "text/html", body: BARE }));
    const pair = n === 5000 ? await narrowingPair(url) : null;
    // Alternate the two sides and keep the better of two runs of each.
    const best = (a, b) => (a.firstCard <= b.firstCard ? a : b);
    const opts = (k) =>
      k === "ours"
        ? { first: '[data-testid="paper-card"]', scroller: '[data-testid="library-scroller"]', input: n === 5000 ? 'input[placeholder^="Search by title"]' : null, count: () => document.querySelector('[data-testid="count-line"]')?.textContent, pair }
        : { first: ".row", scroller: "#scroller", input: n === 5000 ? "#q" : null, count: () => document.title, pair };
    let ours = await measure(browser, `${url}library`, opts("ours"));
    let bare = await measure(browser, `${url}__bare`, opts("bare"));
    ours = best(ours, await measure(browser, `${url}library`, opts("ours")));
    bare = best(bare, await measure(browser, `${url}__bare`, opts("bare")));
    rows.push({ n, side: "library page", ...ours }, { n, side: "bare rows", ...bare });
  } finally {
    await browser.unroute(`${url}__bare`);
    server.kill("SIGTERM");
  }
}
await browser.close();

const f = (v, d = 1) => (v === null || v === undefined ? "-" : v.toFixed(d));
console.log("| papers | side | first card ms | frame median ms | p95 ms | worst ms | JS heap MB | DOM nodes | keystroke→paint ms |");
console.log("|---|---|---|---|---|---|---|---|---|");
for (const r of rows) console.log(`| ${r.n} | ${r.side} | ${f(r.firstCard, 0)} | ${f(r.median)} | ${f(r.p95)} | ${f(r.worst)} | ${f(r.heapMB)} | ${r.nodes} | ${f(r.keystroke)} |`);
