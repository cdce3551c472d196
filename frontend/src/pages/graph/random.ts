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
// after new data grows the old picture instead of scattering it.
export function placeNodes(
  ids: readonly string[],
  edges: ReadonlyArray<{ source: string; target: string }>,
  previous: ReadonlyMap<string, Point>,
  random: Random,
): Map<string, Point> {
  const out = new Map<string, Point>();
  const placed = new Set<string>();
  for (const id of ids) {
    const p = previous.get(id);
    if (p) {
      out.set(id, { x: p.x, y: p.y });
      placed.add(id);
    } else {
      const x = (random() - 0.5) * SPREAD;
      const y = (random() - 0.5) * SPREAD;
      out.set(id, { x, y });
    }
  }
  if (ids.length === 0 || placed.size === ids.length) return out;
  const adjacent = new Map<string, string[]>();
  const link = (a: string, b: string) => {
    let list = adjacent.get(a);
    if (!list) adjacent.set(a, (list = []));
    list.push(b);
  };
  for (const e of edges) {
    if (!out.has(e.source) || !out.has(e.target)) continue;
    link(e.source, e.target);
    link(e.target, e.source);
  }
  for (let round = 0; round < 2; round++) {
    const moved: string[] = [];
    for (const id of ids) {
      if (placed.has(id)) continue;
      let sx = 0;
      let sy = 0;
      let n = 0;
      for (const other of adjacent.get(id) ?? []) {
        if (!placed.has(other)) continue;
        const p = out.get(other)!;
        sx += p.x;
        sy += p.y;
        n++;
      }
      if (n === 0) continue;
      out.set(id, { x: sx / n + (random() - 0.5) * JITTER, y: sy / n + (random() - 0.5) * JITTER });
      moved.push(id);
    }
    if (moved.length === 0) break;
    for (const id of moved) placed.add(id);
  }
  return out;
}

export function scatterNodes<N extends Point>(nodes: Iterable<N>, random: Random): void {
  for (const n of nodes) {
    n.x = (random() - 0.5) * SPREAD;
    n.y = (random() - 0.5) * SPREAD;
  }
}
