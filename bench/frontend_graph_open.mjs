// Opening /graph on a generated 10,000-paper library (about 23,500 nodes and 80,000 edges) in
// headless Chromium, beside a bare page drawing the same answer with cytoscape and d3-force's
// own forces (frontend_graph_bare.js): payload bytes, time from the answer to the first frame
// (cytoscape's first drawing, or the first drawing of our page's own layer on a large graph),
// the frames and main-thread tasks while the layout settles, when it settles, the JS heap, and
// whether the tab crashed. Too slow for the browser test, hence here.
//   node bench/frontend_graph_open.mjs <norvex-dev> <work dir> [papers] [limit s] [pages] [profile s]
// pages: "ours,bare" (default), "ours" or "bare", and "before": our page as another build has it
// (GRAPH_BENCH_BEFORE names that build's norvex-dev), on the same library in the same run. With
// a profile length, a CPU profile of that many seconds after opening is summarised by self time
// (for finding what costs). Frames and long tasks count from the first frame to the settling.
import { spawnSync } from "node:child_process";
import { mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { createRequire } from "node:module";
import { quantile, serve } from "./frontend_common.mjs";

const front = new URL("../frontend/", import.meta.url);
const require = createRequire(new URL("package.json", front));
const { chromium } = require("playwright-core");
const [devTool, work = "/tmp/norvex-bench", papers = "10000", limit = "180", pagesArg = "ours,bare", profileArg = "0"] = process.argv.slice(2);
const dir = join(work, "graph-open");
rmSync(dir, { recursive: true, force: true });
mkdirSync(dir, { recursive: true });
const env = { ...process.env, NORVEX_DATA_DIR: join(dir, "data") };
for (const args of [["migrate"], ["fill-library", "--papers", papers]]) {
  const r = spawnSync(devTool, args, { env, encoding: "utf8" });
  if (r.status !== 0) throw new Error(`norvex-dev ${args.join(" ")}: ${r.stderr}`);
}

// The bare page's script, bundled once with the front end's own cytoscape and d3-force.
const { build } = await import(require.resolve("rolldown"));
await build({
  input: new URL("frontend_graph_bare.js", import.meta.url).pathname,
  resolve: { modules: [new URL("node_modules", front).pathname] },
  output: { file: join(dir, "bare.js"), format: "esm" },
  logLevel: "silent",
});
const bareScript = readFileSync(join(dir, "bare.js"));
const bareHtml = `<!doctype html><html><body style="margin:0"><div id="cy" data-testid="graph-canvas" style="position:absolute;inset:0"></div><script type="module">import "/bench-bare/bare.js"; window.runBare();</script></body></html>`;

const browser = await chromium.launch({ executablePath: process.env.CHROMIUM_PATH ?? "/usr/bin/chromium", headless: true, args: ["--headless", "--no-sandbox", "--disable-gpu", "--enable-precise-memory-info"] });

// In both pages: every animation frame's time, every long task, and the first frame cytoscape
// draws (its "render" event, hooked as soon as its canvases appear).
function instrument() {
  const b = (window.__bench = { frames: [], longTasks: [], firstRender: null, dataAt: null, ticks: 0, cy: null });
  b.watch = (cy) => {
    if (b.cy === cy) return;
    b.cy = cy;
    cy.one("render", () => {
      if (b.firstRender === null) b.firstRender = performance.now();
    });
  };
  new PerformanceObserver((list) => {
    for (const e of list.getEntries()) b.longTasks.push([e.startTime, e.duration]);
  }).observe({ type: "longtask", buffered: true });
  const frame = (t) => {
    b.frames.push(t);
    requestAnimationFrame(frame);
  };
  requestAnimationFrame(frame);
  new MutationObserver(() => {
    const cy = document.querySelector('[data-testid="graph-canvas"]')?._cyreg?.cy;
    if (cy) b.watch(cy);
  }).observe(document, { childList: true, subtree: true });
}

// The settled picture, whole and (the page) zoomed in on its middle, where labels show.
async function shots(page, which) {
  await page.waitForTimeout(1000);
  await page.screenshot({ path: join(dir, `${which}-settled.png`), timeout: 120_000 }).catch((e) => console.log(`${which}: no screenshot: ${e}`));
  if (which === "bare") return;
  await page.evaluate(() => {
    const cy = document.querySelector('[data-testid="graph-canvas"]')._cyreg.cy;
    cy.zoom({ level: 1.1, renderedPosition: { x: 420, y: 380 } });
  });
  await page.waitForTimeout(3000);
  await page.screenshot({ path: join(dir, `${which}-settled-zoomed.png`), timeout: 120_000 }).catch((e) => console.log(`${which}: no screenshot: ${e}`));
}

async function open(which, url) {
  const ctx = await browser.newContext({ viewport: { width: 1100, height: 760 } });
  await ctx.addInitScript(() => {
    localStorage.setItem("norvex-terms-accepted", "1");
    localStorage.setItem("norvex-welcome-seen", "1");
    localStorage.setItem("norvex-graph-seed", "42");
  });
  await ctx.addInitScript(instrument);
  await ctx.route("**/bench-bare/**", (route) => {
    const path = new URL(route.request().url()).pathname;
    if (path.endsWith("/bare.js")) return route.fulfill({ body: bareScript, contentType: "text/javascript" });
    return route.fulfill({ body: bareHtml, contentType: "text/html" });
  });
  const page = await ctx.newPage();
  const cdp = await ctx.newCDPSession(page);
  let crashed = false;
  page.on("crash", () => (crashed = true));
  page.on("pageerror", (e) => console.log(`${which}: page error: ${e}`));
  if (process.env.GRAPH_BENCH_CONSOLE) page.on("console", (m) => console.log(`${which}: ${m.text()}`));
  const profile = Number(profileArg);
  if (profile > 0) {
    await cdp.send("Profiler.enable");
    await cdp.send("Profiler.setSamplingInterval", { interval: 1000 });
    await cdp.send("Profiler.start");
  }
  const t0 = Date.now();
  await page.goto(new URL(which === "bare" ? "/bench-bare/index.html" : "/graph", url).href);
  let peak = 0;
  let settled = null;
  let settledAt = Infinity;
  let profiled = profile <= 0;
  while (Date.now() - t0 < Number(limit) * 1000 && !crashed) {
    if (!profiled && Date.now() - t0 > profile * 1000) {
      profiled = true;
      const { profile: p } = await cdp.send("Profiler.stop");
      writeFileSync(join(dir, `${which}.cpuprofile`), JSON.stringify(p));
      summarise(which, p);
    }
    const heap = await cdp.send("Runtime.getHeapUsage").catch(() => null);
    if (!heap) break;
    peak = Math.max(peak, heap.usedSize);
    const done = await page.evaluate(() => document.querySelector('[data-testid="graph-canvas"]')?.getAttribute("data-settled") === "true").catch(() => null);
    if (done === null) break;
    if (done) {
      settled = Date.now() - t0;
      settledAt = await page.evaluate(() => performance.now());
      await shots(page, which);
      break;
    }
    await new Promise((r) => setTimeout(r, 1000));
  }
  if (!profiled && !crashed) {
    const { profile: p } = await cdp.send("Profiler.stop");
    writeFileSync(join(dir, `${which}.cpuprofile`), JSON.stringify(p));
    summarise(which, p);
  }
  // The layout's workers (the layout worker and its helpers, where nested workers run).
  const workers = page.workers().length;
  const s = crashed ? null : await page.evaluate(() => {
    const b = window.__bench;
    // The page's own clock: the answer's arrival, taken from the resource timing where the page
    // does not mark it itself.
    const res = performance.getEntriesByType("resource").find((e) => new URL(e.name).pathname === "/api/graph");
    // A large graph on our page is drawn by its own layer, which notes its first frame; cytoscape
    // then holds only the node under the pointer.
    const layered = document.querySelector('[data-testid="graph-canvas"]')?.__graph;
    return {
      // The answer's size as the page received it: reading it back through the DevTools protocol
      // made the browser hand 18 MB to the bench while the page was at work, which held the page
      // up by seconds on a busy machine.
      bytes: res?.decodedBodySize ?? 0,
      dataAt: b.dataAt ?? res?.responseEnd ?? null,
      firstRender: layered?.firstFrameAt ?? b.firstRender,
      frames: b.frames,
      longTasks: b.longTasks,
      now: performance.now(),
      nodes: layered ? layered.count : b.cy ? b.cy.nodes().length : 0,
      marks: performance.getEntriesByType("mark").filter((m) => m.name.startsWith("graph:")).map((m) => [m.name.slice(6), m.startTime]),
    };
  });
  await ctx.close();
  if (!s) return { which, crashed: true, bytes: 0, peak };
  const from = s.firstRender ?? s.now;
  const gaps = [];
  // Intervals that begin at or after the first frame: the one that ends with it holds the
  // making of the first picture, which the first frame's own time already counts.
  for (let i = 1; i < s.frames.length; i++) if (s.frames[i - 1] >= from && s.frames[i - 1] <= settledAt) gaps.push(s.frames[i] - s.frames[i - 1]);
  const tasks = s.longTasks.filter(([t]) => t >= (s.dataAt ?? 0) && t <= settledAt).map(([, d]) => d);
  // The page's steps from the answer to its first frame (marks it sets; none on the bare page).
  if (s.marks.length && s.dataAt !== null) console.log(`${which}: after the answer: ${[...s.marks, ["first frame", s.firstRender]].map(([k, t]) => `${k} ${((t - s.dataAt) / 1000).toFixed(2)} s`).join(", ")}`);
  if (process.env.GRAPH_BENCH_CONSOLE) console.log(`${which}: long tasks ${s.longTasks.filter(([, d]) => d > 300).map(([t, d]) => `${(t / 1000).toFixed(1)}s:${d.toFixed(0)}`).join(" ")}`);
  return {
    which,
    bytes: s.bytes,
    workers,
    nodes: s.nodes,
    dataAt: s.dataAt,
    firstFrame: s.firstRender !== null && s.dataAt !== null ? s.firstRender - s.dataAt : null,
    settled,
    settledAfterAnswer: settled !== null && s.dataAt !== null ? settledAt - s.dataAt : null,
    frames: gaps.length,
    p50: gaps.length ? quantile(gaps, 0.5) : null,
    p95: gaps.length ? quantile(gaps, 0.95) : null,
    maxFrame: gaps.length ? Math.max(...gaps) : null,
    maxTask: tasks.length ? Math.max(...tasks) : 0,
    longTasks: tasks.length,
    peak,
    crashed,
  };
}

// Self time by function over the profile, the top 25: where the main thread went.
function summarise(which, p) {
  const self = new Map();
  const byId = new Map(p.nodes.map((n) => [n.id, n]));
  const dt = new Map();
  for (let i = 0; i < p.samples.length; i++) dt.set(p.samples[i], (dt.get(p.samples[i]) ?? 0) + (p.timeDeltas[i] ?? 0));
  for (const [id, us] of dt) {
    const f = byId.get(id).callFrame;
    const key = `${f.functionName || "(anon)"} ${f.url.split("/").pop()}:${f.lineNumber}`;
    self.set(key, (self.get(key) ?? 0) + us);
  }
  const top = [...self].sort((a, b) => b[1] - a[1]).slice(0, 25);
  console.log(`${which}: profile, self time`);
  for (const [k, us] of top) console.log(`  ${(us / 1000).toFixed(0).padStart(7)} ms  ${k}`);
}

const f1 = (ms) => (ms === null ? "-" : `${(ms / 1000).toFixed(1)} s`);
const fms = (ms) => (ms === null ? "-" : `${ms.toFixed(0)} ms`);
let failed = false;
for (const which of pagesArg.split(",")) {
  const bin = which === "before" ? process.env.GRAPH_BENCH_BEFORE : devTool;
  if (!bin) throw new Error("the page before needs GRAPH_BENCH_BEFORE (a norvex-dev of the build before)");
  const { server, url } = await serve(bin, env);
  const r = await open(which, url);
  server.kill("SIGTERM");
  await new Promise((done) => (server.exitCode !== null ? done() : server.once("exit", done)));
  if (r.crashed || r.settled === null) failed = which === "ours" || failed;
  console.log(
    `${which}: ${papers} papers, ${r.nodes ?? "-"} nodes, /api/graph ${(r.bytes / 1e6).toFixed(1)} MB; first frame ${f1(r.firstFrame)} after the answer (answer at ${f1(r.dataAt)}); ` +
      `settled ${r.settled === null ? `not within ${limit} s` : `at ${f1(r.settled)} (${f1(r.settledAfterAnswer)} after the answer)`}; frames ${r.frames ?? 0}, interval p50 ${fms(r.p50)}, p95 ${fms(r.p95)}, max ${fms(r.maxFrame)}; ` +
      `longest main-thread task ${fms(r.maxTask)} (${r.longTasks ?? 0} over 50 ms); workers ${r.workers ?? 0}; peak JS heap ${(r.peak / 1e6).toFixed(0)} MB${r.crashed ? "; TAB CRASHED" : ""}`,
  );
}
await browser.close();
process.exit(failed ? 1 : 0);
