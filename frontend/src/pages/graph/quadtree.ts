// A point quadtree on flat typed arrays, rebuilt every simulation tick by the charge and
// collision forces. Its arrays are kept between builds and only ever grow, so a tick over
// 100,000 nodes allocates nothing.

const MAX_DEPTH = 23;
const INITIAL_CELLS = 256;
// The insertion grid's side is at most 2^7 cells.
const GRID_BITS = 7;
// A grid coordinate's bits spread to every other bit, for the Z order of grid cells.
const SPREAD = Uint16Array.from({ length: 1 << GRID_BITS }, (_, v) => {
  let out = 0;
  for (let b = 0; b < GRID_BITS; b++) out |= ((v >> b) & 1) << (2 * b);
  return out;
});

export class PointQuadTree {
  // Per cell: four child slots (0 empty, > 0 a child cell, < 0 the head point of a leaf list as
  // -(index + 1)), its square, depth, point count and mean position.
  child = new Int32Array(INITIAL_CELLS * 4);
  x0 = new Float64Array(INITIAL_CELLS);
  y0 = new Float64Array(INITIAL_CELLS);
  size = new Float64Array(INITIAL_CELLS);
  depth = new Int32Array(INITIAL_CELLS);
  count = new Float64Array(INITIAL_CELLS);
  mx = new Float64Array(INITIAL_CELLS);
  my = new Float64Array(INITIAL_CELLS);
  // Next point of the same leaf, -1 at the end of a list.
  next = new Int32Array(0);
  cells = 0;
  xs: ArrayLike<number> = [];
  ys: ArrayLike<number> = [];

  get capacity(): number {
    return this.x0.length;
  }

  private grow(): void {
    const cap = this.capacity * 2;
    const widen = <T extends Float64Array | Int32Array>(a: T, n: number): T => {
      const b = new (a.constructor as { new (n: number): T })(n);
      b.set(a);
      return b;
    };
    this.child = widen(this.child, cap * 4);
    this.x0 = widen(this.x0, cap);
    this.y0 = widen(this.y0, cap);
    this.size = widen(this.size, cap);
    this.depth = widen(this.depth, cap);
    this.count = widen(this.count, cap);
    this.mx = widen(this.mx, cap);
    this.my = widen(this.my, cap);
  }

  private newCell(x0: number, y0: number, size: number, depth: number): number {
    if (this.cells === this.capacity) this.grow();
    const c = this.cells++;
    const slots = this.child;
    slots[4 * c] = 0;
    slots[4 * c + 1] = 0;
    slots[4 * c + 2] = 0;
    slots[4 * c + 3] = 0;
    this.x0[c] = x0;
    this.y0[c] = y0;
    this.size[c] = size;
    this.depth[c] = depth;
    this.count[c] = 0;
    this.mx[c] = 0;
    this.my[c] = 0;
    return c;
  }

  // Builds over the first `n` points; points with a non-finite coordinate are left out. The
  // tree depends on the positions alone; they are put in along a Z-shaped walk over a coarse
  // grid, so that one point's neighbours follow it: each descent then finds its path in cache,
  // and cells are made in about the order a walk down the tree visits them (half the time of
  // inserting in node order at 24,000 nodes, and a faster walk after).
  build(xs: ArrayLike<number>, ys: ArrayLike<number>, n = xs.length): this {
    this.xs = xs;
    this.ys = ys;
    this.cells = 0;
    if (this.next.length < n) {
      this.next = new Int32Array(Math.max(n, this.next.length * 2));
      this.sorted = new Int32Array(this.next.length);
      this.bucket = new Int32Array(this.next.length);
    }
    let minX = Infinity;
    let minY = Infinity;
    let maxX = -Infinity;
    let maxY = -Infinity;
    let finite = 0;
    for (let i = 0; i < n; i++) {
      const x = xs[i];
      const y = ys[i];
      if (!Number.isFinite(x) || !Number.isFinite(y)) continue;
      finite++;
      if (x < minX) minX = x;
      if (x > maxX) maxX = x;
      if (y < minY) minY = y;
      if (y > maxY) maxY = y;
    }
    if (minX === Infinity) return this;
    const side = Math.max(maxX - minX, maxY - minY) || 1;
    this.newCell(minX, minY, side, 0);
    const count = this.zOrder(minX, minY, side, n, finite);
    const sorted = this.sorted;
    for (let k = 0; k < count; k++) this.insert(sorted[k]);
    this.aggregate();
    return this;
  }

  // The finite points among the first `n` into `sorted`, by their cell of a grid of up to
  // 128 × 128 over the root square, the cells in Z order (a counting sort); its count.
  private sorted = new Int32Array(0);
  private bucket = new Int32Array(0);
  private starts = new Int32Array(0);
  private zOrder(x0: number, y0: number, side: number, n: number, finite: number): number {
    const { xs, ys, sorted, bucket } = this;
    // About two points per grid cell.
    let bits = 1;
    while (bits < GRID_BITS && 1 << (2 * bits + 1) < finite) bits++;
    const cells = 1 << (2 * bits);
    const per = (1 << bits) / side;
    const top = (1 << bits) - 1;
    if (this.starts.length < cells + 1) this.starts = new Int32Array(cells + 1);
    const starts = this.starts;
    starts.fill(0, 0, cells + 1);
    for (let i = 0; i < n; i++) {
      const x = xs[i];
      const y = ys[i];
      if (!Number.isFinite(x) || !Number.isFinite(y)) {
        bucket[i] = -1;
        continue;
      }
      const gx = Math.min(top, ((x - x0) * per) | 0);
      const gy = Math.min(top, ((y - y0) * per) | 0);
      const b = SPREAD[gx] | (SPREAD[gy] << 1);
      bucket[i] = b;
      starts[b + 1]++;
    }
    for (let b = 0; b < cells; b++) starts[b + 1] += starts[b];
    for (let i = 0; i < n; i++) {
      const b = bucket[i];
      if (b >= 0) sorted[starts[b]++] = i;
    }
    return starts[cells - 1];
  }

  private quadrant(c: number, x: number, y: number): number {
    const half = this.size[c] / 2;
    return (x >= this.x0[c] + half ? 1 : 0) | (y >= this.y0[c] + half ? 2 : 0);
  }

  // The square of the cell being descended is kept in locals, halved on the way down.
  private insert(i: number): void {
    const xs = this.xs;
    const ys = this.ys;
    const x = xs[i];
    const y = ys[i];
    this.next[i] = -1;
    let c = 0;
    let cx = this.x0[0];
    let cy = this.y0[0];
    let half = this.size[0] / 2;
    let depth = 0;
    for (;;) {
      const right = x >= cx + half;
      const below = y >= cy + half;
      const k = c * 4 + ((right ? 1 : 0) | (below ? 2 : 0));
      const slot = this.child[k];
      if (slot === 0) {
        this.child[k] = -(i + 1);
        return;
      }
      if (right) cx += half;
      if (below) cy += half;
      if (slot > 0) {
        c = slot;
        half /= 2;
        depth++;
        continue;
      }
      const j = -slot - 1;
      if ((xs[j] === x && ys[j] === y) || depth >= MAX_DEPTH) {
        this.next[i] = j;
        this.child[k] = -(i + 1);
        return;
      }
      // Split: the leaf's list moves one level down as a whole (its points all coincide), and
      // the new point tries again inside the new cell.
      const cell = this.newCell(cx, cy, half, depth + 1);
      this.child[k] = cell;
      half /= 2;
      this.child[cell * 4 + ((xs[j] >= cx + half ? 1 : 0) | (ys[j] >= cy + half ? 2 : 0))] = -(j + 1);
      c = cell;
      depth++;
    }
  }

  private aggregate(): void {
    const xs = this.xs;
    const ys = this.ys;
    // Children are always made after their parent, so a backward pass sees children first.
    for (let c = this.cells - 1; c >= 0; c--) {
      let n = 0;
      let sx = 0;
      let sy = 0;
      for (let q = 0; q < 4; q++) {
        const slot = this.child[c * 4 + q];
        if (slot > 0) {
          n += this.count[slot];
          sx += this.mx[slot] * this.count[slot];
          sy += this.my[slot] * this.count[slot];
        } else if (slot < 0) {
          for (let j = -slot - 1; j >= 0; j = this.next[j]) {
            n++;
            sx += xs[j];
            sy += ys[j];
          }
        }
      }
      this.count[c] = n;
      this.mx[c] = n > 0 ? sx / n : 0;
      this.my[c] = n > 0 ? sy / n : 0;
    }
  }

  maxDepth(): number {
    let d = 0;
    for (let c = 0; c < this.cells; c++) d = Math.max(d, this.depth[c]);
    return d;
  }

  // The point indices of the leaf that holds point `i`, in list order (for tests and tools).
  leafOf(i: number): number[] {
    if (this.cells === 0) return [];
    let c = 0;
    for (;;) {
      const slot = this.child[c * 4 + this.quadrant(c, this.xs[i], this.ys[i])];
      if (slot > 0) {
        c = slot;
        continue;
      }
      const out: number[] = [];
      for (let j = slot < 0 ? -slot - 1 : -1; j >= 0; j = this.next[j]) out.push(j);
      return out;
    }
  }
}
