// A large graph's edges, drawn under cytoscape's canvas as straight centre-to-centre lines, one
// path per opacity. cytoscape strokes, projects and caches every edge on its own, so with
// 80,000 of them one frame of its 2D canvas takes seconds; here a frame takes a few dozen
// milliseconds and the edges look the same (haystack lines, 1.5 wide, in the border colour).
import type { SimNode } from "./forces";

// Per edge: 0 hidden, 1 full, 2 dimmed around a selection (0.28), 3 outside the match (0.08).
export const EDGE_OPACITY = [0, 1, 0.28, 0.08] as const;

export function opacityCode(o: number): number {
  return o === 1 ? 1 : o === 0.28 ? 2 : o === 0.08 ? 3 : 0;
}

const PATH_SEGMENTS = 256;

export interface Viewport {
  zoom: number;
  pan: { x: number; y: number };
}

export class EdgeLayer {
  codes: Uint8Array;
  color = "#888";
  private hidden = false;

  constructor(
    private readonly canvas: HTMLCanvasElement,
    private readonly nodes: readonly SimNode[],
    // Node index pairs.
    readonly edges: Int32Array,
  ) {
    this.codes = new Uint8Array(edges.length / 2).fill(1);
  }

  // While the viewport moves the edges are not drawn, as cytoscape does with its own.
  hide(): void {
    if (this.hidden) return;
    this.hidden = true;
    const cx = this.canvas.getContext("2d");
    cx?.clearRect(0, 0, this.canvas.width, this.canvas.height);
  }

  draw(vp: Viewport): void {
    this.hidden = false;
    const canvas = this.canvas;
    const ratio = window.devicePixelRatio || 1;
    const w = Math.round(canvas.clientWidth * ratio);
    const h = Math.round(canvas.clientHeight * ratio);
    if (canvas.width !== w || canvas.height !== h) {
      canvas.width = w;
      canvas.height = h;
    }
    const cx = canvas.getContext("2d");
    if (!cx) return;
    cx.setTransform(1, 0, 0, 1, 0, 0);
    cx.clearRect(0, 0, w, h);
    const z = vp.zoom * ratio;
    cx.setTransform(z, 0, 0, z, vp.pan.x * ratio, vp.pan.y * ratio);
    // Thinner than a device pixel, a line is drawn one pixel wide and fainter by as much: the
    // rasteriser's hairline path is many times faster than stroking an outline, and looks the same.
    const px = 1.5 * z;
    const fade = px < 1 ? px : 1;
    cx.lineWidth = px < 1 ? 1 / z : 1.5;
    cx.strokeStyle = this.color;
    // What lies outside the canvas is left out of the path.
    const x1 = -vp.pan.x / vp.zoom;
    const y1 = -vp.pan.y / vp.zoom;
    const x2 = x1 + w / z;
    const y2 = y1 + h / z;
    const { nodes, edges, codes } = this;
    for (let code = 1; code < EDGE_OPACITY.length; code++) {
      cx.globalAlpha = EDGE_OPACITY[code] * fade;
      cx.beginPath();
      let inPath = 0;
      for (let k = 0; k < codes.length; k++) {
        if (codes[k] !== code) continue;
        const a = nodes[edges[2 * k]];
        const b = nodes[edges[2 * k + 1]];
        if ((a.x < x1 && b.x < x1) || (a.x > x2 && b.x > x2) || (a.y < y1 && b.y < y1) || (a.y > y2 && b.y > y2)) continue;
        cx.moveTo(a.x, a.y);
        cx.lineTo(b.x, b.y);
        // Short paths: the rasteriser fills one stroked path as a whole, and a path of tens of
        // thousands of crossing segments takes it a minute where a few hundred at a time take
        // milliseconds.
        if (++inPath === PATH_SEGMENTS) {
          cx.stroke();
          cx.beginPath();
          inPath = 0;
        }
      }
      if (inPath > 0) cx.stroke();
    }
    cx.globalAlpha = 1;
  }
}
