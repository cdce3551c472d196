// The layout's random numbers and the first placement of the nodes. A seed stored under
// "norvex-graph-seed" makes every build place the same graph identically, which the browser
// tests and screenshots rely on.

export type Random = () => number;

export const SEED_KEY = "norvex-graph-seed";

export function mulberry32(seed: number): Random {
  let state = seed >>> 0;
  return () => {
    state = (state + 0x6d2b79f5) >>> 0;
    let t = Math.imul(state ^ (state >>> 15), 1 | state);
    t = (t + Math.imul(t ^ (t >>> 7), 61 | t)) ^ t;
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

// The leading decimal integer of the stored text, 0 when it has none.
export function seedOf(text: string): number {
  const n = parseInt(text, 10);
  return Number.isFinite(n) ? n >>> 0 : 0;
}

export function graphRandom(storage: Pick<Storage, "getItem"> | null | undefined = globalThis.localStorage): Random {
  let value: string | null;
  try {
    value = storage?.getItem(SEED_KEY) ?? null;
  } catch {
    value = null;
  }
  return value !== null && value !== "" ? mulberry32(seedOf(value)) : Math.random;
}

export interface Point {
  x: number;
  y: number;
}

const SPREAD = 800;
const JITTER = 40;

// `ids` in the order papers, authors, tags. Nodes with a previous position keep it; the others
// start at random and then, for two rounds, move next to their placed neighbours, so a rebuild
// after new data grows the old picture instead of scattering it. Worked on node numbers and
// flat arrays: at 24,000 nodes and 80,000 edges maps of ids took most of a second, before the
// page could draw anything.
export function placeNodes(
  ids: readonly string[],
  edges: ReadonlyArray<{ source: string; target: string }>,
  previous: ReadonlyMap<string, Point>,
  random: Random,
): Map<string, Point> {
  const n = ids.length;
  const xs = new Float64Array(n);
  const ys = new Float64Array(n);
  const placed = new Uint8Array(n);
  let placedCount = 0;
  for (let i = 0; i < n; i++) {
    const p = previous.get(ids[i]);
    if (p) {
      xs[i] = p.x;
      ys[i] = p.y;
      placed[i] = 1;
      placedCount++;
    } else {
      xs[i] = (random() - 0.5) * SPREAD;
      ys[i] = (random() - 0.5) * SPREAD;
    }
  }
  const out = () => {
    const m = new Map<string, Point>();
    for (let i = 0; i < n; i++) m.set(ids[i], { x: xs[i], y: ys[i] });
    return m;
  };
  if (n === 0 || placedCount === n) return out();
  // Neighbours of every node in edge order (an edge's target to its source's list, its source
  // to its target's), as offsets into one array.
  const at = new Map<string, number>();
  for (let i = 0; i < n; i++) if (!at.has(ids[i])) at.set(ids[i], i);
  const ends = new Int32Array(edges.length * 2);
  let m = 0;
  for (const e of edges) {
    const a = at.get(e.source);
    const b = at.get(e.target);
    if (a === undefined || b === undefined) continue;
    ends[m++] = a;
    ends[m++] = b;
  }
  const start = new Int32Array(n + 1);
  for (let k = 0; k < m; k++) start[ends[k] + 1]++;
  for (let i = 0; i < n; i++) start[i + 1] += start[i];
  const fill = start.slice(0, n);
  const adjacent = new Int32Array(m);
  for (let k = 0; k < m; k += 2) {
    adjacent[fill[ends[k]]++] = ends[k + 1];
    adjacent[fill[ends[k + 1]]++] = ends[k];
  }
  const moved = new Int32Array(n);
  for (let round = 0; round < 2; round++) {
    let count = 0;
    for (let i = 0; i < n; i++) {
      if (placed[i]) continue;
      let sx = 0;
      let sy = 0;
      let k = 0;
      for (let a = start[i]; a < start[i + 1]; a++) {
        const o = adjacent[a];
        if (!placed[o]) continue;
        sx += xs[o];
        sy += ys[o];
        k++;
      }
      if (k === 0) continue;
      xs[i] = sx / k + (random() - 0.5) * JITTER;
      ys[i] = sy / k + (random() - 0.5) * JITTER;
      moved[count++] = i;
    }
    if (count === 0) break;
    for (let c = 0; c < count; c++) placed[moved[c]] = 1;
  }
  return out();
}

export function scatterNodes<N extends Point>(nodes: Iterable<N>, random: Random): void {
  for (const n of nodes) {
    n.x = (random() - 0.5) * SPREAD;
    n.y = (random() - 0.5) * SPREAD;
  }
}
