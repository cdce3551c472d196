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
