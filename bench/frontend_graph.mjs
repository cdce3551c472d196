// The graph's layout forces beside d3's own, in node, in the same run on the same positions:
// one tick of our charge (Barnes–Hut on typed arrays) and collision forces against
// d3.forceManyBody and d3.forceCollide at 10,000, 30,000 and 100,000 nodes.
//   node bench/frontend_graph.mjs <work dir> [nodes,nodes…]
import { spawnSync } from "node:child_process";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { createRequire } from "node:module";
import { pathToFileURL } from "node:url";

const front = new URL("../frontend/", import.meta.url);
const require = createRequire(new URL("package.json", front));
const d3 = require("d3-force");
const [work = "/tmp/norvex-bench", sizesArg] = process.argv.slice(2);
const sizes = (sizesArg ?? "10000,30000,100000").split(",").map(Number);

// Our forces are TypeScript: bundle them once for node.
mkdirSync(work, { recursive: true });
const out = join(work, "graph-forces.mjs");
const built = spawnSync(new URL("node_modules/.bin/rolldown", front).pathname, [new URL("src/pages/graph/forces.ts", front).pathname, "--format", "esm", "--file", out], { encoding: "utf8" });
if (built.status !== 0) throw new Error(`bundling the forces failed: ${built.stderr}`);
const { ManyBodyForce, CollideForce } = await import(pathToFileURL(out).href);

function lcg(seed) {
  let s = seed >>> 0;
  return () => ((s = (1664525 * s + 1013904223) >>> 0) / 4294967296);
}

// A settled-looking cloud: uniform in a square whose side grows with √n, as the layout spreads.
function cloud(n) {
  const r = lcg(7);
  const side = Math.sqrt(n) * 40;
  return Array.from({ length: n }, (_, i) => ({ id: String(i), index: i, x: (r() - 0.5) * side, y: (r() - 0.5) * side, vx: 0, vy: 0 }));
}

function timeTicks(nodes, force, rounds) {
  force.initialize?.(nodes, lcg(1));
  force.setNodes?.(nodes);
  force(0.5);
  const times = [];
  for (let k = 0; k < rounds; k++) {
    const t = performance.now();
    force(0.5);
    times.push(performance.now() - t);
  }
  times.sort((a, b) => a - b);
  return times[Math.floor(times.length / 2)];
}

const rows = [];
for (const n of sizes) {
  const rounds = n >= 100000 ? 5 : 9;
  const base = cloud(n);
  const copy = () => base.map((p) => ({ ...p }));
  const ours = timeTicks(copy(), ManyBodyForce(-180), rounds);
  const theirs = timeTicks(copy(), d3.forceManyBody().strength(-180), rounds);
  const oursC = timeTicks(copy(), CollideForce(14), rounds);
  const theirsC = timeTicks(copy(), d3.forceCollide(14), rounds);
  rows.push({ n, ours, theirs, oursC, theirsC });
  console.log(`${n} nodes: charge ${ours.toFixed(1)} ms (d3 ${theirs.toFixed(1)} ms, ×${(theirs / ours).toFixed(2)}); collision ${oursC.toFixed(1)} ms (d3 ${theirsC.toFixed(1)} ms, ×${(theirsC / oursC).toFixed(2)})`);
}
// n log n: the time per node divided by log n stays about level as n grows.
for (const r of rows) console.log(`${r.n}: charge µs per node per log n = ${((r.ours * 1000) / r.n / Math.log2(r.n)).toFixed(3)}, collision ${((r.oursC * 1000) / r.n / Math.log2(r.n)).toFixed(3)}`);

// With a norvex-dev given, the graph page of a generated 10,000-paper library in headless
// Chromium, beside a bare page on the same server that draws the same answer of GET /api/graph
// with cytoscape and d3's own forces: answer bytes, time to the first drawn frame, and the
// frame times of the first eight seconds while the layout settles.
const devTool = process.argv[4];
if (devTool) {
  const { spawn } = await import("node:child_process");
  const { mkdtempSync, readFileSync } = await import("node:fs");
  const { chromium } = require("playwright-core");
  const mod = (p) => readFileSync(new URL(`node_modules/${p}`, front), "utf8");
  const BARE = `<!doctype html><meta charset="utf-8"><body style="margin:0"><div id="cy" style="position:absolute;inset:0"></div>
<script>${mod("cytoscape/dist/cytoscape.min.js")}</script><script>${mod("d3-dispatch/dist/d3-dispatch.min.js")}</script>
<script>${mod("d3-quadtree/dist/d3-quadtree.min.js")}</script><script>${mod("d3-timer/dist/d3-timer.min.js")}</script><script>${mod("d3-force/dist/d3-force.min.js")}</script>
<script>
fetch("/api/graph").then((r) => r.json()).then((g) => {
  const ids = [...g.papers.map((p) => p.id), ...g.authors.map((a) => a.id), ...g.tags.map((t) => t.id)];
  const nodes = ids.map((id) => ({ id, x: (Math.random() - 0.5) * 800, y: (Math.random() - 0.5) * 800 }));
  const els = nodes.map((n) => ({ group: "nodes", data: { id: n.id }, position: { x: n.x, y: n.y } }))
    .concat(g.edges.map((e, i) => ({ group: "edges", data: { id: "e" + i, source: e.source, target: e.target } })));
  const cy = cytoscape({ container: document.getElementById("cy"), elements: els, layout: { name: "preset" }, textureOnViewport: true, hideEdgesOnViewport: true,
    style: [{ selector: "node", style: { width: 20, height: 20 } }, { selector: "edge", style: { width: 1.5, "curve-style": "haystack" } }] });
  cy.fit(undefined, 40);
  const byId = new Map(cy.nodes().map((n) => [n.id(), n]));
  d3.forceSimulation(nodes).force("link", d3.forceLink(g.edges.map((e) => ({ ...e }))).id((d) => d.id).distance(70).strength(0.3))
    .force("charge", d3.forceManyBody().strength(-180)).force("x", d3.forceX(0).strength(0.05)).force("y", d3.forceY(0).strength(0.05)).force("collision", d3.forceCollide(14))
    .on("tick", () => cy.batch(() => { for (const n of nodes) byId.get(n.id).position({ x: n.x, y: n.y }); }));
  requestAnimationFrame(() => { window.__firstFrame = performance.now(); });
});
</script>`;
  const dir = join(work, "frontend-graph-10000");
  mkdirSync(dir, { recursive: true });
  const env = { ...process.env, NORVEX_DATA_DIR: join(dir, "data") };
  const filled = spawnSync(devTool, ["fill-library", "--papers", "10000", "--notes", "0"], { env, encoding: "utf8", timeout: 1_800_000 });
  if (filled.status !== 0) throw new Error(`fill-library: ${filled.stderr}`);
  const server = spawn(devTool, ["serve", "--port", "0"], { env, stdio: ["ignore", "pipe", "inherit"] });
  const url = await new Promise((resolve) => {
    let text = "";
    server.stdout.on("data", (d) => {
      text += d;
      const m = text.match(/serving (http:\/\/127\.0\.0\.1:\d+\/)/);
      if (m) resolve(m[1]);
    });
  });
  const bytes = (await (await fetch(`${url}api/graph`)).arrayBuffer()).byteLength;
  const browser = await chromium.launchPersistentContext(mkdtempSync(join(work, "profile-")), {
    executablePath: process.env.CHROMIUM_PATH ?? "/usr/bin/chromium",
    headless: true,
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking"],
    viewport: { width: 1100, height: 800 },
  });
  await browser.addInitScript(() => {
    localStorage.setItem("norvex-terms-accepted", "1");
    localStorage.setItem("norvex-welcome-seen", "1");
    localStorage.setItem("norvex-graph-seed", "7");
    const canvasSeen = () => document.querySelector("canvas");
    const watch = () => {
      if (window.__firstFrame === undefined && canvasSeen()) requestAnimationFrame(() => (window.__firstFrame ??= performance.now()));
      else requestAnimationFrame(watch);
    };
    requestAnimationFrame(watch);
  });
  await browser.route(`${url}__bare`, (route) => route.fulfill({ status: 200, contentType: "text/html", body: BARE }));
  const measure = async (path) => {
    const page = await browser.newPage();
    await page.goto(`${url}${path}`);
    await page.waitForFunction(() => window.__firstFrame !== undefined, null, { timeout: 120_000 });
    const first = await page.evaluate(() => window.__firstFrame);
    const frames = await page.evaluate(
      () =>
        new Promise((resolve) => {
          const out = [];
          let last = performance.now();
          const end = last + 8000;
          const step = (t) => {
            out.push(t - last);
            last = t;
            if (t < end) requestAnimationFrame(step);
            else resolve(out);
          };
          requestAnimationFrame(step);
        }),
    );
    await page.close();
    frames.sort((a, b) => a - b);
    return { first, median: frames[Math.floor(frames.length / 2)], p95: frames[Math.floor(frames.length * 0.95)], worst: frames[frames.length - 1], count: frames.length };
  };
  try {
    const ours = await measure("graph");
    const bare = await measure("__bare");
    console.log(`GET /api/graph of 10,000 papers: ${bytes} bytes`);
    for (const [side, r] of [["graph page", ours], ["bare cytoscape + d3", bare]])
      console.log(`${side}: first frame ${r.first.toFixed(0)} ms, frames in 8 s ${r.count}, median ${r.median.toFixed(1)} ms, p95 ${r.p95.toFixed(1)} ms, worst ${r.worst.toFixed(1)} ms`);
  } finally {
    await browser.close();
    server.kill("SIGTERM");
  }
}
