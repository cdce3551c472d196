// A large graph drawn on the page's own canvas under cytoscape's: its edges as straight
// centre-to-centre lines, its nodes and, where they can be read, their labels. cytoscape keeps
// every element in its own scene, caches a texture per element and redraws them all whenever
// one moves, so with 23,500 nodes and 80,000 edges one of its frames takes seconds; here a frame
// takes tens of milliseconds, the picture is the same (shapes, sizes, colours, opacities and
// labels of the style sheet), and cytoscape keeps the viewport and the pointer (GraphCanvas).
import type { SimNode } from "./forces";
import type { GraphMatch } from "./model";

// Per element: 0 hidden, 1 full, 2 dimmed around a selection (0.28), 3 outside the match (0.08).
export const OPACITY = [0, 1, 0.28, 0.08] as const;

export const PAPER = 0;
export const AUTHOR = 1;
export const TAG = 2;

// Node sizes in graph units, as the style sheet has them: papers 20 wide with a 1.5 border,
// authors a 14-wide diamond, tags a rounded box as wide as the label with 7 of padding round
// a 20-high body.
const PAPER_R = 10;
const AUTHOR_R = 7;
const TAG_PAD = 7;
const TAG_H = 20 + 2 * TAG_PAD;
const FONT = "Inter, system-ui, sans-serif";
// Labels below 7 px are not drawn, nor more than this many at once (unreadable, and slow).
const MIN_LABEL_PX = 7;
const MAX_LABELS = 1500;
// Short paths: the rasteriser fills one path as a whole, and a path of tens of thousands of
// crossing segments takes it a minute where a few hundred at a time take milliseconds.
const PATH_SHAPES = 256;

export interface Viewport {
  zoom: number;
  pan: { x: number; y: number };
}

export interface LayerColours {
  accent: string;
  danger: string;
  success: string;
  author: string;
  bg: string;
  text: string;
  border: string;
}

export class GraphLayer {
  // Per edge (node index pairs in `edges`) and per node: the opacity codes above.
  readonly edgeCodes: Uint8Array;
  readonly nodeCodes: Uint8Array;
  readonly selected: Uint8Array;
  colours: LayerColours = { accent: "#888", danger: "#c33", success: "#3a3", author: "#e8a838", bg: "#000", text: "#fff", border: "#444" };
  private readonly tagHalf: Float32Array;
  private readonly shortLabels: Array<string | undefined>;
  private drawn: Viewport | null = null;
  private measure: CanvasRenderingContext2D | null = null;

  constructor(
    private readonly canvas: HTMLCanvasElement,
    private readonly nodes: readonly SimNode[],
    // Node index pairs.
    readonly edges: Int32Array,
    private readonly kinds: Uint8Array,
    private readonly labels: readonly string[],
  ) {
    this.edgeCodes = new Uint8Array(edges.length / 2).fill(1);
    this.nodeCodes = new Uint8Array(nodes.length).fill(1);
    this.selected = new Uint8Array(nodes.length);
    this.tagHalf = new Float32Array(nodes.length);
    this.shortLabels = new Array(nodes.length);
    const cx = this.context();
    if (cx) cx.font = `600 12px ${FONT}`;
    for (let i = 0; i < nodes.length; i++) {
      if (kinds[i] === TAG) this.tagHalf[i] = ((cx ? cx.measureText(labels[i] ?? "").width : 6 * (labels[i] ?? "").length) + 2 * TAG_PAD) / 2;
    }
  }

  private context(): CanvasRenderingContext2D | null {
    this.measure ??= this.canvas.getContext("2d");
    return this.measure;
  }

  // Every element's opacity code and every paper's selection, as nodeOpacity and edgeOpacity
  // (model.ts) give them, worked out once per node and then per edge from the ends' flags: at
  // 80,000 edges, four map lookups per edge cost more than the drawing. `ids` are the nodes' ids,
  // `related` the selected papers and their neighbours.
  style(ids: readonly string[], m: GraphMatch, selectedIds: ReadonlySet<string>, related: ReadonlySet<string>): void {
    const { kinds, nodeCodes, edgeCodes, selected, edges } = this;
    const n = ids.length;
    // Per node: bit 0 its type is hidden, bit 1 it matches, bit 2 it is related.
    const flags = new Uint8Array(n);
    const sets = [m.papers, m.authors, m.tags];
    const hidden = [m.hiddenTypes.has("paper"), m.hiddenTypes.has("author"), m.hiddenTypes.has("tag")];
    const anySelected = selectedIds.size > 0;
    const faded = m.isolate ? 0 : 3;
    for (let i = 0; i < n; i++) {
      const id = ids[i];
      const k = kinds[i];
      selected[i] = anySelected && selectedIds.has(id) ? 1 : 0;
      if (hidden[k]) {
        flags[i] = 1;
        nodeCodes[i] = 0;
        continue;
      }
      const matching = sets[k].has(id);
      const rel = anySelected && related.has(id);
      flags[i] = (matching ? 2 : 0) | (rel ? 4 : 0);
      nodeCodes[i] = !matching ? faded : !anySelected || rel ? 1 : 2;
    }
    for (let e = 0; e < edgeCodes.length; e++) {
      const a = flags[edges[2 * e]];
      const b = flags[edges[2 * e + 1]];
      if ((a | b) & 1) edgeCodes[e] = 0;
      else if (!(a & b & 2)) edgeCodes[e] = faded;
      else edgeCodes[e] = !anySelected || (a | b) & 4 ? 1 : 2;
    }
  }

  // Half the width and height of node `i`'s body.
  extent(i: number): [number, number] {
    const k = this.kinds[i];
    if (k === PAPER) return [PAPER_R + 0.75, PAPER_R + 0.75];
    if (k === AUTHOR) return [AUTHOR_R, AUTHOR_R];
    return [this.tagHalf[i], TAG_H / 2];
  }

  // The topmost drawn node whose body holds the graph point (x, y), or -1. Later nodes lie on
  // top, as in cytoscape; nodes at opacity 0 take no pointer events.
  hit(x: number, y: number): number {
    const { nodes, nodeCodes, kinds } = this;
    for (let i = nodes.length - 1; i >= 0; i--) {
      if (nodeCodes[i] === 0) continue;
      const dx = x - nodes[i].x;
      const dy = y - nodes[i].y;
      const k = kinds[i];
      if (k === PAPER) {
        if (dx * dx + dy * dy <= (PAPER_R + 0.75) * (PAPER_R + 0.75)) return i;
      } else if (k === AUTHOR) {
        if (Math.abs(dx) + Math.abs(dy) <= AUTHOR_R) return i;
      } else if (Math.abs(dx) <= this.tagHalf[i] && Math.abs(dy) <= TAG_H / 2) return i;
    }
    return -1;
  }

  // While the viewport moves, the last picture follows it as a moved and scaled image (as
  // cytoscape does with its texture); the next draw puts a sharp one in its place.
  follow(vp: Viewport): void {
    const d = this.drawn;
    if (!d) return;
    const s = vp.zoom / d.zoom;
    this.canvas.style.transformOrigin = "0 0";
    this.canvas.style.transform = `translate(${vp.pan.x - s * d.pan.x}px, ${vp.pan.y - s * d.pan.y}px) scale(${s})`;
  }

  draw(vp: Viewport): void {
    const canvas = this.canvas;
    const ratio = window.devicePixelRatio || 1;
    const w = Math.round(canvas.clientWidth * ratio);
    const h = Math.round(canvas.clientHeight * ratio);
    if (canvas.width !== w || canvas.height !== h) {
      canvas.width = w;
      canvas.height = h;
    }
    const cx = this.context();
    if (!cx) return;
    canvas.style.transform = "";
    this.drawn = { zoom: vp.zoom, pan: { ...vp.pan } };
    cx.setTransform(1, 0, 0, 1, 0, 0);
    cx.globalAlpha = 1;
    cx.clearRect(0, 0, w, h);
    const z = vp.zoom * ratio;
    cx.setTransform(z, 0, 0, z, vp.pan.x * ratio, vp.pan.y * ratio);
    // The graph's part that is on the canvas, widened by the largest label.
    const x1 = -vp.pan.x / vp.zoom;
    const y1 = -vp.pan.y / vp.zoom;
    const x2 = x1 + w / z;
    const y2 = y1 + h / z;
    this.drawEdges(cx, z, x1, y1, x2, y2);
    this.drawNodes(cx, z, x1 - 40, y1 - 40, x2 + 40, y2 + 40);
    this.drawLabels(cx, vp.zoom, x1 - 200, y1 - 20, x2 + 20, y2 + 20);
    cx.globalAlpha = 1;
  }

  private drawEdges(cx: CanvasRenderingContext2D, z: number, x1: number, y1: number, x2: number, y2: number): void {
    // Thinner than a device pixel, a line is drawn one pixel wide and fainter by as much: the
    // rasteriser's hairline path is many times faster than stroking an outline, and looks the same.
    const px = 1.5 * z;
    const fade = px < 1 ? px : 1;
    cx.lineWidth = px < 1 ? 1 / z : 1.5;
    cx.strokeStyle = this.colours.border;
    const { nodes, edges, edgeCodes } = this;
    for (let code = 1; code < OPACITY.length; code++) {
      cx.globalAlpha = OPACITY[code] * fade;
      cx.beginPath();
      let inPath = 0;
      for (let k = 0; k < edgeCodes.length; k++) {
        if (edgeCodes[k] !== code) continue;
        const a = nodes[edges[2 * k]];
        const b = nodes[edges[2 * k + 1]];
        if ((a.x < x1 && b.x < x1) || (a.x > x2 && b.x > x2) || (a.y < y1 && b.y < y1) || (a.y > y2 && b.y > y2)) continue;
        cx.moveTo(a.x, a.y);
        cx.lineTo(b.x, b.y);
        if (++inPath === PATH_SHAPES) {
          cx.stroke();
          cx.beginPath();
          inPath = 0;
        }
      }
      if (inPath > 0) cx.stroke();
    }
  }

  private drawNodes(cx: CanvasRenderingContext2D, z: number, x1: number, y1: number, x2: number, y2: number): void {
    const { nodes, nodeCodes, kinds, selected, colours } = this;
    // Below about two device pixels a body is a dot whatever its shape: squares are drawn
    // many times faster than curves and look the same.
    const tiny = PAPER_R * z < 1;
    // Kinds in cytoscape's order (papers, authors, tags: later ones on top), then the fills.
    const passes: Array<[number, number, string]> = [
      [PAPER, 0, colours.accent],
      [PAPER, 1, colours.danger],
      [AUTHOR, 0, colours.author],
      [TAG, 0, colours.success],
    ];
    for (const [kind, sel, fill] of passes) {
      for (let code = 1; code < OPACITY.length; code++) {
        cx.globalAlpha = OPACITY[code];
        cx.fillStyle = fill;
        let inPath = 0;
        let any = false;
        cx.beginPath();
        for (let i = 0; i < nodes.length; i++) {
          if (kinds[i] !== kind || nodeCodes[i] !== code || (kind === PAPER && selected[i] !== sel)) continue;
          const { x, y } = nodes[i];
          if (x < x1 || x > x2 || y < y1 || y > y2) continue;
          any = true;
          if (kind === PAPER) {
            if (tiny) cx.rect(x - PAPER_R, y - PAPER_R, 2 * PAPER_R, 2 * PAPER_R);
            else {
              cx.moveTo(x + PAPER_R, y);
              cx.arc(x, y, PAPER_R, 0, 2 * Math.PI);
            }
          } else if (kind === AUTHOR) {
            cx.moveTo(x, y - AUTHOR_R);
            cx.lineTo(x + AUTHOR_R, y);
            cx.lineTo(x, y + AUTHOR_R);
            cx.lineTo(x - AUTHOR_R, y);
            cx.closePath();
          } else {
            const hw = this.tagHalf[i];
            if (tiny) cx.rect(x - hw, y - TAG_H / 2, 2 * hw, TAG_H);
            else cx.roundRect(x - hw, y - TAG_H / 2, 2 * hw, TAG_H, TAG_H / 4);
          }
          if (++inPath === PATH_SHAPES) {
            cx.fill();
            if (kind === PAPER && !tiny) this.outline(cx);
            cx.beginPath();
            inPath = 0;
          }
        }
        if (any && inPath > 0) {
          cx.fill();
          if (kind === PAPER && !tiny) this.outline(cx);
        }
      }
    }
  }

  // The papers' 1.5-wide border in the background colour, round the path just filled.
  private outline(cx: CanvasRenderingContext2D): void {
    cx.strokeStyle = this.colours.bg;
    cx.lineWidth = 1.5;
    cx.stroke();
  }

  private drawLabels(cx: CanvasRenderingContext2D, zoom: number, x1: number, y1: number, x2: number, y2: number): void {
    const { nodes, nodeCodes, kinds, labels } = this;
    const paperShown = 13 * zoom >= MIN_LABEL_PX;
    const smallShown = 12 * zoom >= MIN_LABEL_PX;
    if (!paperShown && !smallShown) return;
    const inView: number[] = [];
    for (let i = 0; i < nodes.length; i++) {
      if (nodeCodes[i] === 0 || !labels[i]) continue;
      if (!(kinds[i] === PAPER ? paperShown : smallShown)) continue;
      const { x, y } = nodes[i];
      if (x < x1 || x > x2 || y < y1 || y > y2) continue;
      inView.push(i);
      if (inView.length > MAX_LABELS) return;
    }
    cx.lineJoin = "round";
    cx.textBaseline = "middle";
    for (const i of inView) {
      const k = kinds[i];
      const { x, y } = nodes[i];
      cx.globalAlpha = OPACITY[nodeCodes[i]];
      if (k === TAG) {
        cx.font = `600 12px ${FONT}`;
        cx.textAlign = "center";
        cx.strokeStyle = "rgba(0,0,0,0.55)";
        cx.lineWidth = 3;
        cx.strokeText(labels[i], x, y);
        cx.fillStyle = "#ffffff";
        cx.fillText(labels[i], x, y);
        continue;
      }
      const paper = k === PAPER;
      cx.font = `600 ${paper ? 13 : 12}px ${FONT}`;
      cx.textAlign = "left";
      const text = this.shortLabel(cx, i, paper ? 180 : 140);
      const at = x + (paper ? PAPER_R + 0.75 + 8 : AUTHOR_R + 7);
      cx.strokeStyle = this.colours.bg;
      cx.lineWidth = 5;
      cx.strokeText(text, at, y);
      cx.fillStyle = this.colours.text;
      cx.fillText(text, at, y);
    }
  }

  // The label cut with an ellipsis to `max` wide, measured once per node.
  private shortLabel(cx: CanvasRenderingContext2D, i: number, max: number): string {
    const known = this.shortLabels[i];
    if (known !== undefined) return known;
    let text = this.labels[i];
    if (cx.measureText(text).width > max) {
      let lo = 0;
      let hi = text.length;
      while (lo < hi) {
        const mid = (lo + hi + 1) >> 1;
        if (cx.measureText(text.slice(0, mid) + "…").width <= max) lo = mid;
        else hi = mid - 1;
      }
      text = text.slice(0, lo).trimEnd() + "…";
    }
    this.shortLabels[i] = text;
    return text;
  }
}
