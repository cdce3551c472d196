// A point quadtree on flat typed arrays, rebuilt every simulation tick by the charge and
// collision forces. Its arrays are kept between builds and only ever grow, so a tick over
// 100,000 nodes allocates nothing.

const MAX_DEPTH = 23;
const INITIAL_CELLS = 256;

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
    this.child.fill(0, c * 4, c * 4 + 4);
    this.x0[c] = x0;
    this.y0[c] = y0;
    this.size[c] = size;
    this.depth[c] = depth;
    this.count[c] = 0;
    this.mx[c] = 0;
    this.my[c] = 0;
    return c;
  }

  // Builds over the first `n` points; points with a non-finite coordinate are left out.
  build(xs: ArrayLike<number>, ys: ArrayLike<number>, n = xs.length): this {
    this.xs = xs;
    this.ys = ys;
    this.cells = 0;
    if (this.next.length < n) this.next = new Int32Array(Math.max(n, this.next.length * 2));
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
    if (minX === Infinity) return this;
    const side = Math.max(maxX - minX, maxY - minY) || 1;
    this.newCell(minX, minY, side, 0);
    for (let i = 0; i < n; i++) {
      if (Number.isFinite(xs[i]) && Number.isFinite(ys[i])) this.insert(i);
    }
    this.aggregate();
    return this;
  }

  private quadrant(c: number, x: number, y: number): number {
    const half = this.size[c] / 2;
    return (x >= this.x0[c] + half ? 1 : 0) | (y >= this.y0[c] + half ? 2 : 0);
  }

  private insert(i: number): void {
    const xs = this.xs;
    const ys = this.ys;
    const x = xs[i];
    const y = ys[i];
    this.next[i] = -1;
    let c = 0;
    for (;;) {
      const q = this.quadrant(c, x, y);
      const slot = this.child[c * 4 + q];
      if (slot === 0) {
        this.child[c * 4 + q] = -(i + 1);
        return;
      }
      if (slot > 0) {
        c = slot;
        continue;
      }
      const j = -slot - 1;
      if ((xs[j] === x && ys[j] === y) || this.depth[c] >= MAX_DEPTH) {
        this.next[i] = j;
        this.child[c * 4 + q] = -(i + 1);
        return;
      }
      // Split: the leaf's list moves one level down as a whole (its points all coincide), and
      // the new point tries again inside the new cell.
      const half = this.size[c] / 2;
      const n = this.newCell(this.x0[c] + (q & 1 ? half : 0), this.y0[c] + (q & 2 ? half : 0), half, this.depth[c] + 1);
      this.child[c * 4 + q] = n;
      this.child[n * 4 + this.quadrant(n, xs[j], ys[j])] = -(j + 1);
      c = n;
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

  private orderBuf = new Int32Array(0);
  private walk = new Int32Array(256);
  // The points in the tree's depth-first order (leaf lists in list order), for walking the
  // points so that neighbours in space are neighbours in time.
  order(n: number): Int32Array {
    if (this.orderBuf.length < n) this.orderBuf = new Int32Array(Math.max(n, this.orderBuf.length * 2));
    const out = this.orderBuf;
    let k = 0;
    if (this.cells === 0) return out.subarray(0, 0);
    let top = 0;
    this.walk[top++] = 0;
    while (top > 0) {
      const c = this.walk[--top];
      for (let q = 3; q >= 0; q--) {
        const slot = this.child[c * 4 + q];
        if (slot > 0) {
          // A walk holds at most three cells per level besides the one it is in, far below
          // its room; a tree deeper than that would still be walked.
          if (top === this.walk.length) {
            const wider = new Int32Array(this.walk.length * 2);
            wider.set(this.walk);
            this.walk = wider;
          }
          this.walk[top++] = slot;
        } else if (slot < 0) {
          for (let j = -slot - 1; j >= 0; j = this.next[j]) out[k++] = j;
        }
      }
    }
    return out.subarray(0, k);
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
