// The graph's charge and collision forces, written for d3-force's simulation but running on
// typed arrays and one shared quadtree: d3's own forces build an object per quadtree cell on
// every tick, which dominates a tick at 10,000 nodes and more.
import { PointQuadTree } from "./quadtree";

export interface SimNode {
  id: string;
  x: number;
  y: number;
  vx: number;
  vy: number;
  fx?: number | null;
  fy?: number | null;
  filterPinned?: boolean;
}

type Random = () => number;

const STACK_CELLS = 100;

class Buffers {
  xs = new Float64Array(0);
  ys = new Float64Array(0);
  vx = new Float64Array(0);
  vy = new Float64Array(0);
  ensure(n: number) {
    if (this.xs.length >= n) return;
    const cap = Math.max(n, this.xs.length * 2);
    this.xs = new Float64Array(cap);
    this.ys = new Float64Array(cap);
    this.vx = new Float64Array(cap);
    this.vy = new Float64Array(cap);
  }
}

// The Barnes–Hut sums of the charge force over one set of positions, split so that parts of
// them can run elsewhere: `prepare` builds the tree, `sums` adds up the pull on the points at a
// range of places in the tree's order. Built over the same positions, two kernels make the same
// tree and the same order, so a range summed by a helper worker is what this one would sum.
export class ChargeKernel {
  readonly tree = new PointQuadTree();
  order: Int32Array = new Int32Array(0);
  private readonly stack = new Int32Array(STACK_CELLS);
  private xs: ArrayLike<number> = [];
  private ys: ArrayLike<number> = [];

  // Points at places [0, length) of `order`; those without a finite position are left out.
  prepare(xs: ArrayLike<number>, ys: ArrayLike<number>, n: number): number {
    this.xs = xs;
    this.ys = ys;
    this.tree.build(xs, ys, n);
    this.order = this.tree.cells === 0 ? new Int32Array(0) : this.tree.order(n);
    return this.order.length;
  }

  // Velocity changes of the points at places [from, to), written at [0, to - from) of `ax`, `ay`,
  // `k` being strength × alpha. A term that needs a jitter draws it from `jiggle`; without one
  // (a helper, which has no share of the simulation's random source) that point's sums are NaN
  // and the owner sums it itself, so its draws come in the order they always do.
  sums(k: number, theta2: number, from: number, to: number, ax: Float64Array, ay: Float64Array, jiggle: (() => number) | null): void {
    const { child, size, count, mx, my, next } = this.tree;
    const { xs, ys, order, stack } = this;
    for (let o = from; o < to; o++) {
      const i = order[o];
      const xi = xs[i];
      const yi = ys[i];
      let sx = 0;
      let sy = 0;
      let top = 0;
      stack[top++] = 0;
      walk: while (top > 0) {
        const c = stack[--top];
        let dx = mx[c] - xi;
        let dy = my[c] - yi;
        const w = size[c];
        let l = dx * dx + dy * dy;
        if ((w * w) / theta2 < l) {
          const weight = count[c];
          if (weight > 0) {
            if (dx === 0 || dy === 0) {
              if (!jiggle) {
                sx = NaN;
                break walk;
              }
              if (dx === 0) {
                dx = jiggle();
                l += dx * dx;
              }
              if (dy === 0) {
                dy = jiggle();
                l += dy * dy;
              }
            }
            if (l < 1) l = Math.sqrt(l);
            const f = (weight * k) / l;
            sx += dx * f;
            sy += dy * f;
          }
          continue;
        }
        const base = c * 4;
        for (let q = 0; q < 4; q++) {
          const slot = child[base + q];
          if (slot > 0) {
            if (top < STACK_CELLS) stack[top++] = slot;
          } else if (slot < 0) {
            for (let j = -slot - 1; j >= 0; j = next[j]) {
              if (j === i) continue;
              dx = xs[j] - xi;
              dy = ys[j] - yi;
              l = dx * dx + dy * dy;
              if (dx === 0 || dy === 0) {
                if (!jiggle) {
                  sx = NaN;
                  break walk;
                }
                if (dx === 0) {
                  dx = jiggle();
                  l += dx * dx;
                }
                if (dy === 0) {
                  dy = jiggle();
                  l += dy * dy;
                }
              }
              if (l < 1) l = Math.sqrt(l);
              const f = k / l;
              sx += dx * f;
              sy += dy * f;
            }
          }
        }
      }
      ax[o - from] = sx;
      ay[o - from] = sy;
    }
  }
}

// What a helper worker is asked for and answers: the sums at places [from, to) of the tree over
// `xs`, `ys` (the first `n` points).
export interface ChargeJob {
  xs: Float64Array;
  ys: Float64Array;
  n: number;
  k: number;
  theta2: number;
  from: number;
  to: number;
}
export interface ChargeResult {
  ax: Float64Array;
  ay: Float64Array;
}

export function runChargeJob(kernel: ChargeKernel, job: ChargeJob): ChargeResult {
  kernel.prepare(job.xs, job.ys, job.n);
  const ax = new Float64Array(job.to - job.from);
  const ay = new Float64Array(job.to - job.from);
  kernel.sums(job.k, job.theta2, job.from, job.to, ax, ay, null);
  return { ax, ay };
}

export interface ManyBodyForce {
  (alpha: number): void;
  initialize(nodes: SimNode[], random: Random): void;
  setNodes(nodes: SimNode[]): void;
  strength(): number;
  // Split work: the tree over the nodes' present positions for the coming tick's `alpha`, the
  // places in its order, and the sums for a part of them; `supply` hands in the sums of every
  // place (NaN where a jitter is needed), which that tick then adds instead of summing itself.
  prepare(alpha: number): ChargeJob | null;
  sumsOwn(job: ChargeJob, ax: Float64Array, ay: Float64Array): void;
  supply(job: ChargeJob, ax: Float64Array, ay: Float64Array): void;
}

// Barnes–Hut repulsion over `nodes` (the visible ones), strength -repel, opening angle theta.
export function ManyBodyForce(strength: number, theta = 0.9): ManyBodyForce {
  let nodes: SimNode[] = [];
  let random: Random = Math.random;
  const buf = new Buffers();
  const kernel = new ChargeKernel();
  const theta2 = theta * theta;
  const jiggle = () => (random() - 0.5) * 1e-6;
  // Sums handed in for the coming tick, and the job they were made for.
  let supplied: { job: ChargeJob; ax: Float64Array; ay: Float64Array } | null = null;
  const one = [new Float64Array(1), new Float64Array(1)];

  const load = () => {
    const n = nodes.length;
    buf.ensure(n);
    const { xs, ys } = buf;
    for (let i = 0; i < n; i++) {
      xs[i] = nodes[i].x;
      ys[i] = nodes[i].y;
    }
    return kernel.prepare(xs, ys, n);
  };

  const force = ((alpha: number) => {
    const n = nodes.length;
    const given = supplied;
    supplied = null;
    if (n < 2 || strength === 0) return;
    const k = strength * alpha;
    // Sums made for this very tick (the same alpha, the same nodes where they stood) are used
    // as they are; anything else is summed here.
    if (given && given.job.k === k && given.job.n === n && given.job.xs === buf.xs) {
      const order = kernel.order;
      const [ox, oy] = one;
      for (let o = 0; o < order.length; o++) {
        let sx = given.ax[o];
        let sy = given.ay[o];
        if (Number.isNaN(sx)) {
          kernel.sums(k, theta2, o, o + 1, ox, oy, jiggle);
          sx = ox[0];
          sy = oy[0];
        }
        nodes[order[o]].vx += sx;
        nodes[order[o]].vy += sy;
      }
      return;
    }
    const m = load();
    if (m === 0) return;
    // The buffers' velocity arrays are free here: the sums go there, place by place.
    const { vx: ax, vy: ay } = buf;
    kernel.sums(k, theta2, 0, m, ax, ay, jiggle);
    const order = kernel.order;
    for (let o = 0; o < m; o++) {
      nodes[order[o]].vx += ax[o];
      nodes[order[o]].vy += ay[o];
    }
  }) as ManyBodyForce;
  force.initialize = (_all, r) => {
    random = r;
  };
  force.setNodes = (list) => {
    nodes = list;
    supplied = null;
  };
  force.strength = () => strength;
  force.prepare = (alpha) => {
    const n = nodes.length;
    if (n < 2 || strength === 0) return null;
    const m = load();
    if (m === 0) return null;
    return { xs: buf.xs, ys: buf.ys, n, k: strength * alpha, theta2, from: 0, to: m };
  };
  force.sumsOwn = (job, ax, ay) => kernel.sums(job.k, job.theta2, job.from, job.to, ax, ay, null);
  force.supply = (job, ax, ay) => {
    supplied = { job, ax, ay };
  };
  return force;
}

export interface CollideForce {
  (alpha: number): void;
  initialize(nodes: SimNode[], random: Random): void;
  setNodes(nodes: SimNode[]): void;
}

// Pushes apart visible nodes closer than two radii, from their predicted positions. The pairs
// come from a grid of cells as wide as the contact distance, so a pair in contact always lies
// in the same or a neighbouring cell: nine cells per node, where a walk down a quadtree visits
// dozens, and the same pairs. A graph spread so far that the grid would outgrow its nodes many
// times over (a node dragged far away) takes the quadtree instead.
export function CollideForce(radius = 14): CollideForce {
  let nodes: SimNode[] = [];
  let random: Random = Math.random;
  const buf = new Buffers();
  const tree = new PointQuadTree();
  const stack = new Int32Array(STACK_CELLS);
  const contact = radius * 2;
  const contact2 = contact * contact;
  const jiggle = () => (random() - 0.5) * 1e-6;
  // Per node its cell (-1: no finite position); per cell the start of its nodes in `byCell`.
  let cellOf = new Int32Array(0);
  let byCell = new Int32Array(0);
  let starts = new Int32Array(0);

  const push = (xs: Float64Array, ys: Float64Array, vx: Float64Array, vy: Float64Array, i: number, j: number) => {
    let dx = xs[i] - xs[j];
    let dy = ys[i] - ys[j];
    let l = dx * dx + dy * dy;
    if (l >= contact2) return;
    if (dx === 0) {
      dx = jiggle();
      l += dx * dx;
    }
    if (dy === 0) {
      dy = jiggle();
      l += dy * dy;
    }
    const d = Math.sqrt(l);
    const f = ((contact - d) / d) * 0.5;
    vx[i] += dx * f;
    vy[i] += dy * f;
    vx[j] -= dx * f;
    vy[j] -= dy * f;
  };

  const byGrid = (n: number, xs: Float64Array, ys: Float64Array, vx: Float64Array, vy: Float64Array): boolean => {
    let minX = Infinity;
    let minY = Infinity;
    let maxX = -Infinity;
    let maxY = -Infinity;
    for (let i = 0; i < n; i++) {
      const x = xs[i];
      const y = ys[i];
      if (!Number.isFinite(x) || !Number.isFinite(y)) continue;
      if (x < minX) minX = x;
      if (x > maxX) maxX = x;
      if (y < minY) minY = y;
      if (y > maxY) maxY = y;
    }
    if (minX === Infinity) return true;
    const gw = Math.floor((maxX - minX) / contact) + 1;
    const gh = Math.floor((maxY - minY) / contact) + 1;
    if (gw * gh > 8 * n + 4096) return false;
    const cells = gw * gh;
    if (cellOf.length < n) {
      cellOf = new Int32Array(Math.max(n, cellOf.length * 2));
      byCell = new Int32Array(cellOf.length);
    }
    if (starts.length < cells + 1) starts = new Int32Array(Math.max(cells + 1, starts.length * 2));
    starts.fill(0, 0, cells + 1);
    for (let i = 0; i < n; i++) {
      const x = xs[i];
      const y = ys[i];
      if (!Number.isFinite(x) || !Number.isFinite(y)) {
        cellOf[i] = -1;
        continue;
      }
      const c = Math.floor((y - minY) / contact) * gw + Math.floor((x - minX) / contact);
      cellOf[i] = c;
      starts[c]++;
    }
    // Counts to ends, then filled from each cell's end backwards: `starts[c]` ends up at the
    // cell's first node and every cell lists its nodes in ascending order.
    for (let c = 1; c <= cells; c++) starts[c] += starts[c - 1];
    for (let i = n - 1; i >= 0; i--) {
      const c = cellOf[i];
      if (c >= 0) byCell[--starts[c]] = i;
    }
    for (let i = 0; i < n; i++) {
      const c = cellOf[i];
      if (c < 0) continue;
      const cy = (c / gw) | 0;
      const cx = c - cy * gw;
      const r0 = cy > 0 ? cy - 1 : 0;
      const r1 = cy + 1 < gh ? cy + 1 : cy;
      const c0 = cx > 0 ? cx - 1 : 0;
      const c1 = cx + 1 < gw ? cx + 1 : cx;
      for (let r = r0; r <= r1; r++) {
        const from = r * gw + c0;
        const to = r * gw + c1;
        // The cells of one row lie next to each other in `byCell`.
        for (let k = starts[from], end = starts[to + 1]; k < end; k++) {
          const j = byCell[k];
          if (j > i) push(xs, ys, vx, vy, i, j);
        }
      }
    }
    return true;
  };

  const byTree = (n: number, xs: Float64Array, ys: Float64Array, vx: Float64Array, vy: Float64Array) => {
    tree.build(xs, ys, n);
    if (tree.cells === 0) return;
    const { child, x0, y0, size, next } = tree;
    for (let i = 0; i < n; i++) {
      const xi = xs[i];
      const yi = ys[i];
      if (!Number.isFinite(xi) || !Number.isFinite(yi)) continue;
      let top = 0;
      stack[top++] = 0;
      while (top > 0) {
        const c = stack[--top];
        if (x0[c] > xi + contact || x0[c] + size[c] < xi - contact || y0[c] > yi + contact || y0[c] + size[c] < yi - contact) continue;
        for (let q = 0; q < 4; q++) {
          const slot = child[c * 4 + q];
          if (slot > 0) {
            if (top < STACK_CELLS) stack[top++] = slot;
          } else if (slot < 0) {
            for (let j = -slot - 1; j >= 0; j = next[j]) if (j > i) push(xs, ys, vx, vy, i, j);
          }
        }
      }
    }
  };

  const force = (() => {
    const n = nodes.length;
    if (n < 2) return;
    buf.ensure(n);
    const { xs, ys, vx, vy } = buf;
    for (let i = 0; i < n; i++) {
      const node = nodes[i];
      vx[i] = node.vx;
      vy[i] = node.vy;
      xs[i] = node.x + node.vx;
      ys[i] = node.y + node.vy;
    }
    if (!byGrid(n, xs, ys, vx, vy)) byTree(n, xs, ys, vx, vy);
    for (let i = 0; i < n; i++) {
      nodes[i].vx = vx[i];
      nodes[i].vy = vy[i];
    }
  }) as unknown as CollideForce;
  force.initialize = (_all, r) => {
    random = r;
  };
  force.setNodes = (list) => {
    nodes = list;
  };
  return force;
}
