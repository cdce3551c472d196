// A large graph drawn on the page's own canvas under cytoscape's: its edges as straight
// centre-to-centre lines, its nodes and, where they can be read, their labels. cytoscape keeps
// every element in its own scene, caches a texture per element and redraws them all whenever
// one moves, so with 23,500 nodes and 80,000 edges one of its frames takes seconds; here a frame
// takes tens of milliseconds, the picture is the same (shapes, sizes, colours, opacities and
// labels of the style sheet), and cytoscape keeps the viewport and the pointer (GraphCanvas).
import type { SimNode } from "./forces";
import { LineMask, rgbaOf } from "./lineRaster";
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
// A drawing's steps: about this long in one task, and this many paths of edges, bodies or
// labels between two looks at the clock.
const STEP_MS = 12;
const STEP_PATHS = 8;
const STEP_SHAPES = 1000;
const STEP_LABELS = 200;
const STEP_LINES = 1000;

// A task of its own, soon: a message to ourselves, since nested zero timers wait 4 ms each.
const tasks: Array<() => void> = [];
let channel: MessageChannel | null = null;
function nextTask(run: () => void): void {
  if (typeof MessageChannel === "undefined") {
    setTimeout(run, 0);
    return;
  }
  if (!channel) {
    channel = new MessageChannel();
    channel.port1.onmessage = () => tasks.shift()?.();
  }
  tasks.push(run);
  channel.port2.postMessage(0);
}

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
  // The viewport last asked for, the drawing being made, whether another is wanted after it,
  // and who waits for the next picture.
  private wanted: Viewport | null = null;
  private job: { steps: Generator<void>; vp: Viewport; w: number; h: number; callbacks: Array<() => void> } | null = null;
  private again = false;
  private waiting: Array<() => void> = [];
  private buffer: HTMLCanvasElement | OffscreenCanvas | null = null;
  private px = new Float64Array(0);
  private py = new Float64Array(0);
  private readonly sprites = new Map<string, { image: CanvasImageSource; half: number }>();
  private measure: CanvasRenderingContext2D | null = null;
  private readonly lines = new LineMask();
  private linePixels: ImageData | null = null;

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
    this.wanted = { zoom: vp.zoom, pan: { ...vp.pan } };
    const d = this.drawn;
    if (!d) return;
    const s = vp.zoom / d.zoom;
    this.canvas.style.transformOrigin = "0 0";
    this.canvas.style.transform = s === 1 && vp.pan.x === d.pan.x && vp.pan.y === d.pan.y ? "" : `translate(${vp.pan.x - s * d.pan.x}px, ${vp.pan.y - s * d.pan.y}px) scale(${s})`;
  }

  // Draws the nodes where they are now, seen through `vp`, and calls `done` once the picture
  // is on the canvas. A drawing of the whole graph takes a software rasteriser hundreds of
  // milliseconds (80,000 edges, 24,000 bodies), so it is made in steps of a few milliseconds
  // each, in tasks of their own, on a canvas of its own, and copied onto the visible one when
  // it is whole: the page's frames and input go on in between. Asked again while one is being
  // made, the next drawing starts when it is done, from the positions and viewport of then.
  draw(vp: Viewport, done?: () => void): void {
    this.wanted = { zoom: vp.zoom, pan: { ...vp.pan } };
    if (done) this.waiting.push(done);
    if (this.job) {
      this.again = true;
      return;
    }
    this.begin();
  }

  // Stops any drawing under way; nothing is called back.
  stop(): void {
    this.job = null;
    this.again = false;
    this.waiting = [];
  }

  private begin(): void {
    this.again = false;
    const vp = this.wanted;
    const canvas = this.canvas;
    const cx = this.context();
    if (!vp || !cx) {
      this.finish();
      return;
    }
    const ratio = window.devicePixelRatio || 1;
    const w = Math.max(1, Math.round(canvas.clientWidth * ratio));
    const h = Math.max(1, Math.round(canvas.clientHeight * ratio));
    this.buffer ??= this.newCanvas(w, h);
    const bx = this.buffer?.getContext("2d") as CanvasRenderingContext2D | null | undefined;
    if (!this.buffer || !bx) {
      this.finish();
      return;
    }
    if (this.buffer.width !== w || this.buffer.height !== h) {
      this.buffer.width = w;
      this.buffer.height = h;
    }
    // The positions of now: the layout moves the nodes while the drawing is made.
    const n = this.nodes.length;
    if (this.px.length < n) {
      this.px = new Float64Array(n);
      this.py = new Float64Array(n);
    }
    for (let i = 0; i < n; i++) {
      this.px[i] = this.nodes[i].x;
      this.py[i] = this.nodes[i].y;
    }
    const callbacks = this.waiting;
    this.waiting = [];
    const job = { steps: this.steps(bx, vp, w, h, ratio), vp: { zoom: vp.zoom, pan: { ...vp.pan } }, w, h, callbacks };
    this.job = job;
    this.run(job);
  }

  private run(job: NonNullable<GraphLayer["job"]>): void {
    if (this.job !== job) return;
    // The first picture is made in one go: there is nothing on the canvas yet to keep moving,
    // and made in steps it would share the cores with the layout's workers, which have begun.
    const until = this.drawn === null ? Infinity : performance.now() + STEP_MS;
    const bx = this.buffer?.getContext("2d") as CanvasRenderingContext2D;
    for (;;) {
      if (job.steps.next().done) break;
      // Drawing commands are only recorded until the canvas is read: reading one pixel makes
      // the rasteriser do this step's share now, inside this task.
      bx.getImageData(0, 0, 1, 1);
      if (performance.now() >= until) {
        nextTask(() => this.run(job));
        return;
      }
    }
    const canvas = this.canvas;
    const cx = this.context()!;
    if (canvas.width !== job.w || canvas.height !== job.h) {
      canvas.width = job.w;
      canvas.height = job.h;
    }
    cx.setTransform(1, 0, 0, 1, 0, 0);
    cx.globalAlpha = 1;
    cx.clearRect(0, 0, job.w, job.h);
    cx.drawImage(this.buffer as CanvasImageSource, 0, 0);
    this.drawn = job.vp;
    this.job = null;
    // The viewport may have moved meanwhile: the new picture follows it as the old one did.
    if (this.wanted) this.follow(this.wanted);
    for (const f of job.callbacks) f();
    if (this.again) this.begin();
  }

  private finish(): void {
    const callbacks = this.waiting;
    this.waiting = [];
    for (const f of callbacks) f();
  }

  private *steps(cx: CanvasRenderingContext2D, vp: Viewport, w: number, h: number, ratio: number): Generator<void> {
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
    yield* this.drawEdges(cx, z, { x: vp.pan.x * ratio, y: vp.pan.y * ratio }, w, h, x1, y1, x2, y2);
    yield* this.drawNodes(cx, z, { x: vp.pan.x * ratio, y: vp.pan.y * ratio }, x1 - 40, y1 - 40, x2 + 40, y2 + 40);
    yield* this.drawLabels(cx, vp.zoom, x1 - 200, y1 - 20, x2 + 20, y2 + 20);
    cx.globalAlpha = 1;
  }

  // `z` device pixels per graph unit, `pan` the device offset, w × h the canvas in device pixels.
  private *drawEdges(cx: CanvasRenderingContext2D, z: number, pan: { x: number; y: number }, w: number, h: number, x1: number, y1: number, x2: number, y2: number): Generator<void> {
    // Thinner than two device pixels, a line is drawn one pixel wide (fainter by as much when
    // thinner than one), and a line of 1.3 pixels looks the same as one of 1. Those hairlines
    // are drawn by our own code (lineRaster.ts): the software canvas takes over a second for
    // the 80,000 edges of the first placement, our walk along them a fraction of that.
    const px = 1.5 * z;
    const fade = px < 1 ? px : 1;
    const { edges, edgeCodes } = this;
    const xs = this.px;
    const ys = this.py;
    if (px < 2 && typeof cx.putImageData === "function") {
      const mask = this.lines;
      mask.reset(w, h);
      const alphaOf = OPACITY.map((o) => o * fade);
      let inStep = 0;
      for (let k = 0; k < edgeCodes.length; k++) {
        const code = edgeCodes[k];
        if (code === 0) continue;
        const ax = xs[edges[2 * k]];
        const ay = ys[edges[2 * k]];
        const bx = xs[edges[2 * k + 1]];
        const by = ys[edges[2 * k + 1]];
        if ((ax < x1 && bx < x1) || (ax > x2 && bx > x2) || (ay < y1 && by < y1) || (ay > y2 && by > y2)) continue;
        mask.line(ax * z + pan.x, ay * z + pan.y, bx * z + pan.x, by * z + pan.y, alphaOf[code]);
        if (++inStep === STEP_LINES) {
          inStep = 0;
          yield;
        }
      }
      if (!this.linePixels || this.linePixels.width !== w || this.linePixels.height !== h) this.linePixels = cx.createImageData(w, h);
      // The colour as the canvas reads it, so any CSS colour comes out as hex or rgba().
      cx.fillStyle = this.colours.border;
      mask.paint(this.linePixels.data, rgbaOf(String(cx.fillStyle)));
      // Put in device pixels, where the canvas was cleared: the edges lie under everything else.
      cx.putImageData(this.linePixels, 0, 0);
      yield;
      return;
    }
    cx.lineWidth = px < 2 ? 1 / z : 1.5;
    cx.strokeStyle = this.colours.border;
    for (let code = 1; code < OPACITY.length; code++) {
      cx.globalAlpha = OPACITY[code] * fade;
      cx.beginPath();
      let inPath = 0;
      let inStep = 0;
      for (let k = 0; k < edgeCodes.length; k++) {
        if (edgeCodes[k] !== code) continue;
        const a = edges[2 * k];
        const b = edges[2 * k + 1];
        const ax = xs[a];
        const ay = ys[a];
        const bx = xs[b];
        const by = ys[b];
        if ((ax < x1 && bx < x1) || (ax > x2 && bx > x2) || (ay < y1 && by < y1) || (ay > y2 && by > y2)) continue;
        cx.moveTo(ax, ay);
        cx.lineTo(bx, by);
        if (++inPath === PATH_SHAPES) {
          cx.stroke();
          cx.beginPath();
          inPath = 0;
          if (++inStep === STEP_PATHS) {
            inStep = 0;
            yield;
          }
        }
      }
      if (inPath > 0) cx.stroke();
    }
    yield;
  }

  // A paper's or an author's body at one scale (device pixels per graph unit) in one fill,
  // drawn once and then stamped per node, with the paper's border in one go.
  private sprite(kind: number, fill: string, z: number): { image: CanvasImageSource; half: number } | null {
    const key = `${kind} ${fill} ${this.colours.bg} ${z}`;
    const known = this.sprites.get(key);
    if (known) return known;
    const r = kind === PAPER ? PAPER_R + 0.75 : AUTHOR_R;
    const half = Math.ceil(r * z) + 1;
    const image = this.newCanvas(2 * half, 2 * half);
    const cx = image?.getContext("2d") as CanvasRenderingContext2D | null | undefined;
    if (!image || !cx) return null;
    cx.setTransform(z, 0, 0, z, half, half);
    cx.fillStyle = fill;
    cx.beginPath();
    if (kind === PAPER) {
      cx.arc(0, 0, PAPER_R, 0, 2 * Math.PI);
      cx.fill();
      cx.strokeStyle = this.colours.bg;
      cx.lineWidth = 1.5;
      cx.stroke();
    } else {
      cx.moveTo(0, -AUTHOR_R);
      cx.lineTo(AUTHOR_R, 0);
      cx.lineTo(0, AUTHOR_R);
      cx.lineTo(-AUTHOR_R, 0);
      cx.closePath();
      cx.fill();
    }
    // One scale at a time is in use; a handful covers a zoom back and forth.
    if (this.sprites.size > 32) this.sprites.clear();
    // A canvas drawn from is read back on every use; a bitmap is ready to copy.
    const out = { image: "transferToImageBitmap" in image ? image.transferToImageBitmap() : image, half };
    this.sprites.set(key, out);
    return out;
  }

  private newCanvas(w: number, h: number): HTMLCanvasElement | OffscreenCanvas | null {
    if (typeof OffscreenCanvas !== "undefined") return new OffscreenCanvas(w, h);
    if (typeof document === "undefined") return null;
    const c = document.createElement("canvas");
    c.width = w;
    c.height = h;
    return c;
  }

  private *drawNodes(cx: CanvasRenderingContext2D, z: number, pan: { x: number; y: number }, x1: number, y1: number, x2: number, y2: number): Generator<void> {
    const { nodeCodes, kinds, selected, colours } = this;
    const xs = this.px;
    const ys = this.py;
    const n = this.nodes.length;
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
      const stamp = kind !== TAG && !tiny ? this.sprite(kind, fill, z) : null;
      for (let code = 1; code < OPACITY.length; code++) {
        cx.globalAlpha = OPACITY[code];
        cx.fillStyle = fill;
        let inStep = 0;
        if (stamp) {
          // Stamped in device pixels, on whole pixels (sharper, and the fast copy).
          const { image, half } = stamp;
          cx.setTransform(1, 0, 0, 1, 0, 0);
          for (let i = 0; i < n; i++) {
            if (kinds[i] !== kind || nodeCodes[i] !== code || (kind === PAPER && selected[i] !== sel)) continue;
            const x = xs[i];
            const y = ys[i];
            if (x < x1 || x > x2 || y < y1 || y > y2) continue;
            cx.drawImage(image, Math.round(x * z + pan.x) - half, Math.round(y * z + pan.y) - half);
            if (++inStep === STEP_SHAPES) {
              inStep = 0;
              yield;
              cx.setTransform(1, 0, 0, 1, 0, 0);
              cx.globalAlpha = OPACITY[code];
            }
          }
          cx.setTransform(z, 0, 0, z, pan.x, pan.y);
          continue;
        }
        let inPath = 0;
        let any = false;
        cx.beginPath();
        for (let i = 0; i < n; i++) {
          if (kinds[i] !== kind || nodeCodes[i] !== code || (kind === PAPER && selected[i] !== sel)) continue;
          const x = xs[i];
          const y = ys[i];
          if (x < x1 || x > x2 || y < y1 || y > y2) continue;
          any = true;
          if (kind === PAPER) cx.rect(x - PAPER_R, y - PAPER_R, 2 * PAPER_R, 2 * PAPER_R);
          // A dot of the diamond's area.
          else if (kind === AUTHOR) cx.rect(x - AUTHOR_R / Math.SQRT2, y - AUTHOR_R / Math.SQRT2, AUTHOR_R * Math.SQRT2, AUTHOR_R * Math.SQRT2);
          else {
            const hw = this.tagHalf[i];
            if (tiny) cx.rect(x - hw, y - TAG_H / 2, 2 * hw, TAG_H);
            else cx.roundRect(x - hw, y - TAG_H / 2, 2 * hw, TAG_H, TAG_H / 4);
          }
          if (++inPath === PATH_SHAPES) {
            cx.fill();
            cx.beginPath();
            inPath = 0;
            if (++inStep * PATH_SHAPES >= STEP_SHAPES) {
              inStep = 0;
              yield;
            }
          }
        }
        if (any && inPath > 0) cx.fill();
      }
    }
    yield;
  }

  private *drawLabels(cx: CanvasRenderingContext2D, zoom: number, x1: number, y1: number, x2: number, y2: number): Generator<void> {
    const { nodeCodes, kinds, labels } = this;
    const xs = this.px;
    const ys = this.py;
    const n = this.nodes.length;
    const paperShown = 13 * zoom >= MIN_LABEL_PX;
    const smallShown = 12 * zoom >= MIN_LABEL_PX;
    if (!paperShown && !smallShown) return;
    const inView: number[] = [];
    for (let i = 0; i < n; i++) {
      if (nodeCodes[i] === 0 || !labels[i]) continue;
      if (!(kinds[i] === PAPER ? paperShown : smallShown)) continue;
      const x = xs[i];
      const y = ys[i];
      if (x < x1 || x > x2 || y < y1 || y > y2) continue;
      inView.push(i);
      if (inView.length > MAX_LABELS) return;
    }
    let inStep = 0;
    for (const i of inView) {
      if (++inStep === STEP_LABELS) {
        inStep = 0;
        yield;
      }
      cx.lineJoin = "round";
      cx.textBaseline = "middle";
      const k = kinds[i];
      const x = xs[i];
      const y = ys[i];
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
