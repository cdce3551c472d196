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

// Points summed together in the charge force: the points under one small cell of the tree.
const GROUP_POINTS = 32;
// A body this many times the group's radius away from its centre (over the opening angle θ, so
// that what the expansion leaves out stays below what one body for a whole cell leaves out),
// and beyond the distance at which the force softens, pulls the group through its field at the
// centre and how that field changes across the group (its first-order expansion), not point by
// point.
const FAR_RADII = 6;

// The Barnes–Hut sums of the charge force over one set of positions, split so that parts of
// them can run elsewhere: `prepare` builds the tree, `sums` adds up the pull on the points at a
// range of places in the tree's order. The tree, and so the order, follow from the positions
// alone, so a range summed by a helper worker over the same positions is what this one would sum.
//
// The points are summed in groups, those under one cell of at most GROUP_POINTS points (or the
// points lying directly in a larger cell), which share one walk down the tree: a cell far
// enough from the group's bounding box (width² / θ² below the squared distance from its mean to
// the box) pulls every point of the group as one body, the points of nearer cells one by one.
// A cell far enough from the box is far enough from each of its points, so every point is
// summed at least as finely as a walk of its own would sum it; a walk per point spends most of
// its time going down the tree, one walk per group leaves the time to the sums. Bodies far from
// the group (FAR_RADII) are summed once for the whole group, as a field and its gradient at the
// group's centre: what that leaves out grows with the square of the group's radius over the
// body's distance, and the sums stay closer to the exact ones than one walk per point at the
// same angle (graph.test.ts) at half its cost.
export class ChargeKernel {
  readonly tree = new PointQuadTree();
  order: Int32Array = new Int32Array(0);
  // Per point its place; per place its position; per group its first place (groupStart[groups]
  // the end), and per place its group.
  private rank = new Int32Array(0);
  private px = new Float64Array(0);
  private py = new Float64Array(0);
  private groupStart = new Int32Array(1);
  private groupAt = new Int32Array(0);
  private groups = 0;
  private placed = new Int32Array(0);
  private walk = new Int32Array(64);
  private readonly stack = new Int32Array(STACK_CELLS);
  // The bodies pulling the group last walked (x, y, weight), and which group and angle that was.
  private lx = new Float64Array(256);
  private ly = new Float64Array(256);
  private lw = new Float64Array(256);
  private listLength = 0;
  // The far bodies' pull on the listed group: centre x, y; field x, y; gradient xx, xy, yy.
  private readonly field = new Float64Array(7);
  private listed = -1;
  private listedTheta2 = NaN;

  // Points at places [0, length) of `order`; those without a finite position are left out.
  prepare(xs: ArrayLike<number>, ys: ArrayLike<number>, n: number): number {
    const tree = this.tree.build(xs, ys, n);
    this.listed = -1;
    this.groups = 0;
    if (tree.cells === 0) {
      this.order = new Int32Array(0);
      return 0;
    }
    if (this.rank.length < n) {
      const cap = Math.max(n, this.rank.length * 2);
      this.rank = new Int32Array(cap);
      this.px = new Float64Array(cap);
      this.py = new Float64Array(cap);
      this.placed = new Int32Array(cap);
      this.groupAt = new Int32Array(cap);
      this.groupStart = new Int32Array(cap + 1);
    }
    const { child, next, count } = tree;
    const { rank, px, py, placed, groupStart, groupAt } = this;
    // Depth first: a cell's own leaf points, then its child cells in quadrant order, so the
    // points under any cell are a run of places. An entry below zero is a cell inside a group.
    let k = 0;
    let top = 0;
    let walk = this.walk;
    walk[top++] = 0;
    while (top > 0) {
      const e = walk[--top];
      const inside = e < 0;
      const c = inside ? -e - 1 : e;
      const small = inside || count[c] <= GROUP_POINTS;
      if (small && !inside) groupStart[this.groups++] = k;
      const own = k;
      for (let q = 0; q < 4; q++) {
        const slot = child[4 * c + q];
        if (slot >= 0) continue;
        for (let j = -slot - 1; j >= 0; j = next[j]) {
          placed[k] = j;
          rank[j] = k;
          px[k] = xs[j];
          py[k] = ys[j];
          k++;
        }
      }
      if (!small && k > own) {
        // The points lying directly in a large cell come before its children: a group of
        // their own.
        groupStart[this.groups++] = own;
      }
      if (top + 4 > walk.length) {
        const wider = new Int32Array(walk.length * 2);
        wider.set(walk);
        this.walk = walk = wider;
      }
      for (let q = 3; q >= 0; q--) {
        const slot = child[4 * c + q];
        if (slot > 0) walk[top++] = small ? -slot - 1 : slot;
      }
    }
    groupStart[this.groups] = k;
    for (let g = 0; g < this.groups; g++) groupAt.fill(g, groupStart[g], groupStart[g + 1]);
    this.order = placed.subarray(0, k);
    return k;
  }

  // The bodies pulling group `g` (places [a, b)): far cells as one body each, and the points of
  // near cells outside the group.
  private list(g: number, a: number, b: number, theta2: number): number {
    if (this.listed === g && this.listedTheta2 === theta2) return this.listLength;
    const { child, size, count, mx, my, next } = this.tree;
    const { px, py, rank, stack } = this;
    let x0 = Infinity;
    let y0 = Infinity;
    let x1 = -Infinity;
    let y1 = -Infinity;
    for (let o = a; o < b; o++) {
      const x = px[o];
      const y = py[o];
      if (x < x0) x0 = x;
      if (x > x1) x1 = x;
      if (y < y0) y0 = y;
      if (y > y1) y1 = y;
    }
    let { lx, ly, lw } = this;
    let m = 0;
    const gx = (x0 + x1) / 2;
    const gy = (y0 + y1) / 2;
    const radius = Math.sqrt((x1 - x0) ** 2 + (y1 - y0) ** 2) / 2;
    const far2 = Math.max((FAR_RADII * FAR_RADII * radius * radius) / theta2, (1 + radius) ** 2);
    let fx = 0;
    let fy = 0;
    let jxx = 0;
    let jxy = 0;
    let jyy = 0;
    const room = () => {
      if (m < lx.length) return;
      const grow = (from: Float64Array) => {
        const to = new Float64Array(from.length * 2);
        to.set(from);
        return to;
      };
      this.lx = lx = grow(lx);
      this.ly = ly = grow(ly);
      this.lw = lw = grow(lw);
    };
    let top = 0;
    stack[top++] = 0;
    while (top > 0) {
      const c = stack[--top];
      const cx = mx[c];
      const cy = my[c];
      const dx = cx < x0 ? x0 - cx : cx > x1 ? cx - x1 : 0;
      const dy = cy < y0 ? y0 - cy : cy > y1 ? cy - y1 : 0;
      const w = size[c];
      if ((w * w) / theta2 < dx * dx + dy * dy) {
        const ex = cx - gx;
        const ey = cy - gy;
        const el = ex * ex + ey * ey;
        if (count[c] > 0 && el > far2) {
          // The body's pull w·e/|e|² at the centre, and its change with the point's offset
          // from there: w·(2·e·eᵀ/|e|⁴ − I/|e|²).
          const pull = count[c] / el;
          fx += ex * pull;
          fy += ey * pull;
          const bend = (2 * pull) / el;
          jxx += ex * ex * bend - pull;
          jxy += ex * ey * bend;
          jyy += ey * ey * bend - pull;
        } else if (count[c] > 0) {
          room();
          lx[m] = cx;
          ly[m] = cy;
          lw[m] = count[c];
          m++;
        }
        continue;
      }
      for (let q = 0; q < 4; q++) {
        const slot = child[4 * c + q];
        if (slot > 0) {
          if (top < STACK_CELLS) stack[top++] = slot;
        } else if (slot < 0) {
          for (let j = -slot - 1; j >= 0; j = next[j]) {
            const p = rank[j];
            if (p >= a && p < b) continue;
            room();
            lx[m] = px[p];
            ly[m] = py[p];
            lw[m] = 1;
            m++;
          }
        }
      }
    }
    const field = this.field;
    field[0] = gx;
    field[1] = gy;
    field[2] = fx;
    field[3] = fy;
    field[4] = jxx;
    field[5] = jxy;
    field[6] = jyy;
    this.listed = g;
    this.listedTheta2 = theta2;
    this.listLength = m;
    return m;
  }

  // Velocity changes of the points at places [from, to), written at [0, to - from) of `ax`, `ay`,
  // `k` being strength × alpha. A term that needs a jitter draws it from `jiggle`; without one
  // (a helper, which has no share of the simulation's random source) that point's sums are NaN
  // and the owner sums it itself, so its draws come in the order they always do.
  sums(k: number, theta2: number, from: number, to: number, ax: Float64Array, ay: Float64Array, jiggle: (() => number) | null): void {
    const { px, py, groupStart } = this;
    for (let g = from < to ? this.groupAt[from] : this.groups; g < this.groups && groupStart[g] < to; g++) {
      const a = groupStart[g];
      const b = groupStart[g + 1];
      const m = this.list(g, a, b, theta2);
      const { lx, ly, lw, field } = this;
      const last = Math.min(b, to);
      for (let o = Math.max(a, from); o < last; o++) {
        const xi = px[o];
        const yi = py[o];
        let sx = 0;
        let sy = 0;
        // The bodies, then the group's other points.
        for (let u = 0; u < m; u++) {
          let dx = lx[u] - xi;
          let dy = ly[u] - yi;
          let l = dx * dx + dy * dy;
          if (dx === 0 || dy === 0) {
            if (!jiggle) {
              sx = NaN;
              break;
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
          const f = lw[u] / l;
          sx += dx * f;
          sy += dy * f;
        }
        for (let p = a; p < b; p++) {
          if (p === o) continue;
          let dx = px[p] - xi;
          let dy = py[p] - yi;
          let l = dx * dx + dy * dy;
          if (dx === 0 || dy === 0) {
            if (!jiggle) {
              sx = NaN;
              break;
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
          sx += dx / l;
          sy += dy / l;
        }
        const rx = xi - field[0];
        const ry = yi - field[1];
        ax[o - from] = (sx + field[2] + field[4] * rx + field[5] * ry) * k;
        ay[o - from] = (sy + field[3] + field[5] * rx + field[6] * ry) * k;
      }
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
