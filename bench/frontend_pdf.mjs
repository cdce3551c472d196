// The stored-PDF viewer on a 200-page file in headless Chromium, beside PDF.js's own viewer
// (pdfjs-dist web/pdf_viewer.mjs) on the same file in a bare page, and beside the preview page,
// which draws every page: time to first page, scroll frame times, peak JS heap, and the time
// find needs to read the text of every page.
//   node bench/frontend_pdf.mjs <norvex-dev> <norvex-pdf-fixture> <work dir>
import { spawnSync } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { createRequire } from "node:module";
import { serve, quantile, scrollFrames } from "./frontend_common.mjs";
import { fileURLToPath } from "node:url";

const require = createRequire(new URL("../frontend/package.json", import.meta.url));
const { chromium } = require("playwright-core");
const pdfjsDir = fileURLToPath(new URL("../frontend/node_modules/pdfjs-dist/", import.meta.url));

const [devTool, fixtureTool, work] = process.argv.slice(2);
const PAGES = 200;
const SOURCE = "local:bench-long";
const PDF_PATH = `/api/papers/${encodeURIComponent(SOURCE)}/pdf`;

// PDF.js's own viewer, as its example page sets it up, on the same file and the same worker.
const BARE = `<!doctype html><meta charset="utf-8">
<link rel="stylesheet" href="/__pdfjs/web/pdf_viewer.css">
<body style="margin:0">
<div id="viewerContainer" style="position:absolute;inset:0;overflow:auto;background:#525659"><div id="viewer" class="pdfViewer"></div></div>
<script type="module">
import * as pdfjsLib from "/__pdfjs/build/pdf.mjs";
pdfjsLib.GlobalWorkerOptions.workerSrc = "/__pdfjs/build/pdf.worker.mjs";
const { EventBus, PDFViewer, PDFLinkService, PDFFindController } = await import("/__pdfjs/web/pdf_viewer.mjs");
const eventBus = new EventBus();
const linkService = new PDFLinkService({ eventBus });
const findController = new PDFFindController({ eventBus, linkService });
const container = document.getElementById("viewerContainer");
const viewer = new PDFViewer({ container, eventBus, linkService, findController });
linkService.setViewer(viewer);
eventBus.on("pagerendered", () => { if (window.__first == null) window.__first = performance.now(); });
const doc = await pdfjsLib.getDocument({ url: ${JSON.stringify(PDF_PATH)}, disableStream: true, disableRange: true }).promise;
viewer.setDocument(doc);
linkService.setDocument(doc);
eventBus.on("pagesinit", () => { viewer.currentScaleValue = "page-width"; });
window.__find = () => new Promise((done) => {
  const start = performance.now();
  eventBus.on("updatefindmatchescount", async () => {
    await Promise.all(findController._extractTextPromises);
    if (findController._extractTextPromises.length === doc.numPages) done(performance.now() - start);
  });
  eventBus.dispatch("find", { source: null, type: "", query: "distant beacon", caseSensitive: false, entireWord: false, highlightAll: true, findPrevious: false, matchDiacritics: false });
});
</script>`;

function run(env, tool, ...args) {
  const r = spawnSync(tool, args, { env, encoding: "utf8", timeout: 600_000 });
  if (r.status !== 0) throw new Error(`${tool} ${args.join(" ")}: ${r.stderr}`);
  return r.stdout;
}



async function measure(browser, url, { scroller, find, open }) {
  const page = await browser.newPage();
  const cdp = await browser.newCDPSession(page);
  await cdp.send("Performance.enable");
  await page.addInitScript(() => {
    // The first drawn page of ours and of the preview: a canvas that has been painted.
    window.__first = window.__first ?? null;
    new MutationObserver(() => {
      if (window.__first === null && document.querySelector(".react-pdf__Page canvas")) window.__first = performance.now();
    }).observe(document, { childList: true, subtree: true });
  });
  const heap = async () => (await cdp.send("Performance.getMetrics")).metrics.find((m) => m.name === "JSHeapUsedSize").value / 1048576;
  await page.goto(url);
  if (open) await open(page);
  await page.waitForFunction(() => window.__first !== null, null, { timeout: 120_000 });
  const first = await page.evaluate(() => window.__first);
  await page.waitForTimeout(1000);
  let peak = await heap();
  // Six seconds of steady scrolling, 60 px per frame, the heap sampled as it goes.
  const scrolling = scrollFrames(page, scroller, 6_000, 60);
  const sampler = setInterval(async () => {
    try {
      peak = Math.max(peak, await heap());
    } catch {
      // page closing
    }
  }, 200);
  const frames = await scrolling;
  clearInterval(sampler);
  peak = Math.max(peak, await heap());
  const canvases = await page.evaluate(() => document.querySelectorAll("canvas").length);
  const findMs = find ? await find(page) : null;
  await page.close();
  return { first, median: quantile(frames, 0.5), p95: quantile(frames, 0.95), worst: Math.max(...frames), peak, canvases, findMs };
}

const dir = join(work, "frontend-pdf");
mkdirSync(dir, { recursive: true });
const env = { ...process.env, NORVEX_DATA_DIR: join(dir, "data") };
const file = join(dir, "long.pdf");
run(env, fixtureTool, "long", file, String(PAGES));
run(env, devTool, "migrate");
run(env, devTool, "add-pdf", SOURCE, "1", file);

const { server, url } = await serve(devTool, env);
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
try {
  await browser.route(`${url}__bare`, (route) => route.fulfill({ status: 200, contentType: "text/html", body: BARE }));
  await browser.route(`${url}__pdfjs/**`, (route) => {
    const rel = new URL(route.request().url()).pathname.replace(/^\/__pdfjs\//, "");
    const type = rel.endsWith(".css") ? "text/css" : "text/javascript";
    route.fulfill({ status: 200, contentType: type, body: readFileSync(join(pdfjsDir, rel)) });
  });
  const { papers } = await (await fetch(new URL("/api/papers?limit=10&offset=0", url))).json();
  const sfk = papers.find((p) => p.source_id === SOURCE).source_fk;
  const ourFind = async (page) => {
    await page.evaluate(() => document.querySelector('[data-testid="pdf-viewer"]').scrollTo(0, 0));
    await page.keyboard.press("Control+f");
    const input = page.getByPlaceholder("Find in PDF");
    await input.waitFor();
    const start = await page.evaluate(() => performance.now());
    await input.fill("distant beacon");
    await page.waitForFunction(() => document.querySelector('[data-testid="find-counter"]')?.textContent === "1/1", null, { timeout: 120_000 });
    return (await page.evaluate(() => performance.now())) - start;
  };
  const sides = [
    ["our viewer (windowed)", `${url}library/${sfk}`, { scroller: '[data-testid="pdf-viewer"]', find: ourFind }],
    ["pdf.js viewer (bare page)", `${url}__bare`, { scroller: "#viewerContainer", find: (page) => page.evaluate(() => window.__find()) }],
  ];
  for (const [side, address, opts] of sides) rows.push({ side, ...(await measure(browser, address, opts)) });
  // The preview page draws every page; it is reached with the state a result hands over, and
  // the file is on the page's own origin, so it loads directly.
  const openPreview = (page) =>
    page.evaluate((path) => {
      window.__first = null;
      const state = { result: { source_id: "local:bench-long", title: "Preview", paper_url: path }, isSaved: true };
      window.history.pushState({ usr: state, key: "bench", idx: 1 }, "", "/pdf-preview");
      window.dispatchEvent(new PopStateEvent("popstate", { state: window.history.state }));
    }, PDF_PATH);
  rows.push({ side: "preview page (every page drawn)", ...(await measure(browser, `${url}library`, { scroller: "[data-testid=\"pdf-preview-scroll\"]", open: openPreview })) });
} finally {
  await browser.close();
  server.kill("SIGTERM");
}

const f = (v, d = 1) => (v === null || v === undefined ? "-" : v.toFixed(d));
console.log(`| ${PAGES}-page PDF | first page ms | frame median ms | p95 ms | worst ms | peak JS heap MB | canvases after scroll | find text of every page ms |`);
console.log("|---|---|---|---|---|---|---|---|");
for (const r of rows) console.log(`| ${r.side} | ${f(r.first, 0)} | ${f(r.median)} | ${f(r.p95)} | ${f(r.worst)} | ${f(r.peak)} | ${r.canvases ?? "-"} | ${f(r.findMs, 0)} |`);
