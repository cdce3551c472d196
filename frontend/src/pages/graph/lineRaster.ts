// Hairlines of one colour drawn by our own code into a coverage mask, for the large graph's
// edges. A software canvas strokes 80,000 antialiased hairlines in well over a second (its
// path machinery per segment); a plain walk along each line, two pixels per step with their
// share of it (Wu's method), does the same in a fraction of that. With one colour for every
// edge only the coverage adds up: a pixel covered by a and then by b is covered by
// 1 − (1 − a)(1 − b), whatever the order, so every line is blended into the mask as it comes
// and the mask becomes the picture's pixels once, in that colour. The mask holds a byte per
// pixel and the walk works in fixed point: with four-byte floats the walk waited on memory
// five times as long.
export class LineMask {
  mask = new Uint8Array(0);
  width = 0;
  height = 0;

  // An empty mask of w × h device pixels.
  reset(w: number, h: number): void {
    const n = w * h;
    if (this.mask.length < n) this.mask = new Uint8Array(n);
    else this.mask.fill(0, 0, n);
    this.width = w;
    this.height = h;
  }

  // A line between two points in device pixels (pixel (i, j) covers [i, i + 1) × [j, j + 1)),
  // at opacity `alpha`. Only its part inside the mask is walked.
  line(ax: number, ay: number, bx: number, by: number, alpha: number): void {
    const w = this.width;
    const h = this.height;
    if (!Number.isFinite(ax + ay + bx + by)) return;
    // Pixel centres on whole numbers.
    let x0 = ax - 0.5;
    let y0 = ay - 0.5;
    let x1 = bx - 0.5;
    let y1 = by - 0.5;
    // Clipped to the mask widened by a pixel (Liang–Barsky), so a line far outside costs nothing
    // and a long one only its visible length.
    const dx = x1 - x0;
    const dy = y1 - y0;
    let t0 = 0;
    let t1 = 1;
    // The four edges in turn: p the line's pace towards the outside, q the room left.
    for (let side = 0; side < 4; side++) {
      const p = side === 0 ? -dx : side === 1 ? dx : side === 2 ? -dy : dy;
      const q = side === 0 ? x0 + 1 : side === 1 ? w - x0 : side === 2 ? y0 + 1 : h - y0;
      if (p === 0) {
        if (q < 0) return;
        continue;
      }
      const r = q / p;
      if (p < 0) {
        if (r > t1) return;
        if (r > t0) t0 = r;
      } else {
        if (r < t0) return;
        if (r < t1) t1 = r;
      }
    }
    if (!(t0 <= t1)) return;
    const cx0 = x0 + t0 * dx;
    const cy0 = y0 + t0 * dy;
    x1 = x0 + t1 * dx;
    y1 = y0 + t1 * dy;
    x0 = cx0;
    y0 = cy0;
    const m = this.mask;
    const steep = Math.abs(y1 - y0) > Math.abs(x1 - x0);
    // Walk the major axis: u along it, v across it; `across` is the mask's extent across.
    let u0 = steep ? y0 : x0;
    let v0 = steep ? x0 : y0;
    let u1 = steep ? y1 : x1;
    let v1 = steep ? x1 : y1;
    if (u0 > u1) {
      const tu = u0;
      u0 = u1;
      u1 = tu;
      const tv = v0;
      v0 = v1;
      v1 = tv;
    }
    const along = steep ? h : w;
    const across = steep ? w : h;
    const grad = u1 - u0 === 0 ? 0 : (v1 - v0) / (u1 - u0);
    // The pixels whose centres the line passes; a line shorter than a pixel leaves its one
    // pixel, covered by as much of it as the line's length.
    const short = u1 - u0 < 1;
    const first = Math.max(0, short ? Math.round((u0 + u1) / 2) : Math.ceil(u0)) | 0;
    const last = Math.min(along - 1, short ? first : Math.floor(u1)) | 0;
    // Steps along and across the major axis in the mask.
    const su = steep ? w : 1;
    const sv = steep ? 1 : w;
    // Opacity in 256ths.
    const scale = short ? alpha * Math.max(u1 - u0, Math.abs(v1 - v0), 0.01) : alpha;
    const a8 = Math.round(Math.min(1, scale) * 256) | 0;
    if (a8 === 0) return;
    // The minor coordinate in 16.16 fixed point, one more than it is so it stays positive
    // (clipping keeps it at -1 or above).
    let fv = Math.round((v0 + 1 + grad * (first - u0)) * 65536) | 0;
    const fg = Math.round(grad * 65536) | 0;
    for (let u = first; u <= last; u++, fv += fg) {
      const iv = (fv >> 16) - 1;
      // The share of the pixel below, in 256ths of the line's opacity.
      const f = ((fv & 0xffff) * a8) >> 16;
      const k = u * su + iv * sv;
      if (iv >= 0 && iv < across) {
        const o = m[k];
        m[k] = o + (((a8 - f) * (255 - o)) >> 8);
      }
      if (iv + 1 >= 0 && iv + 1 < across) {
        const k2 = k + sv;
        const o = m[k2];
        m[k2] = o + ((f * (255 - o)) >> 8);
      }
    }
  }

  // The mask as RGBA pixels in one colour (r, g, b of 0–255, `a` of 0–1 scaling the coverage).
  paint(into: Uint8ClampedArray, [r, g, b, a]: readonly [number, number, number, number]): void {
    const n = this.width * this.height;
    const px = new Uint32Array(into.buffer, into.byteOffset, n);
    // Little-endian words: alpha in the top byte, red in the bottom one.
    const rgb = ((b & 255) << 16) | ((g & 255) << 8) | (r & 255);
    const m = this.mask;
    // Coverage to alpha, once per value.
    const table = new Uint32Array(256);
    for (let c = 1; c < 256; c++) table[c] = ((Math.round(c * Math.max(0, Math.min(1, a))) << 24) | rgb) >>> 0;
    for (let i = 0; i < n; i++) px[i] = table[m[i]];
  }
}

// "#rgb", "#rrggbb", "#rrggbbaa", "rgb(r, g, b)" or "rgba(r, g, b, a)" as its channels (r, g, b
// of 0–255, alpha of 0–1); anything else as mid grey.
export function rgbaOf(colour: string): [number, number, number, number] {
  const c = colour.trim();
  const byte = (v: number) => Math.max(0, Math.min(255, Math.round(v)));
  let m = /^#([0-9a-f]{3})$/i.exec(c);
  if (m) {
    const h = m[1];
    return [parseInt(h[0] + h[0], 16), parseInt(h[1] + h[1], 16), parseInt(h[2] + h[2], 16), 1];
  }
  m = /^#([0-9a-f]{6})([0-9a-f]{2})?$/i.exec(c);
  if (m) {
    const h = m[1];
    return [parseInt(h.slice(0, 2), 16), parseInt(h.slice(2, 4), 16), parseInt(h.slice(4, 6), 16), m[2] ? parseInt(m[2], 16) / 255 : 1];
  }
  m = /^rgba?\(\s*([\d.]+)[\s,]+([\d.]+)[\s,]+([\d.]+)(?:[\s,/]+([\d.]+)(%)?)?\s*\)$/i.exec(c);
  if (m) {
    const alpha = m[4] === undefined ? 1 : Number(m[4]) / (m[5] ? 100 : 1);
    return [byte(Number(m[1])), byte(Number(m[2])), byte(Number(m[3])), Math.max(0, Math.min(1, alpha))];
  }
  return [128, 128, 128, 1];
}
