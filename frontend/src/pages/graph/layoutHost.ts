// The layout worker's side: runs `Layout` tick after tick in short slices, so messages from the
// page (drags, filter and force changes) get in between, and sends positions back no faster
// than the page takes them. Kept apart from the worker's entry so tests drive it directly.
import type { SimNode } from "./forces";
import { Layout } from "./layout";
import type { LayoutForces } from "./model";

// Per node in `state`: x, y, vx, vy, fx, fy (NaN when free), filter-pinned (0 or 1).
export const STATE_FIELDS = 7;

export type ToLayout =
  | { type: "start"; ids: string[]; state: Float64Array; edges: Int32Array; forces: LayoutForces; visible: Uint8Array; alpha: number }
  | { type: "visible"; visible: Uint8Array; alpha: number }
  | { type: "forces"; forces: LayoutForces; alpha: number }
  // A node held by the pointer (fixed at x, y), or let go (`keep`: it stays fixed, pinned by the filter).
  | { type: "hold"; index: number; x: number; y: number }
  | { type: "release"; index: number; keep: boolean }
  | { type: "alphaTarget"; value: number; restart: boolean }
  // "Randomize & restart": new positions, no velocity, nothing fixed.
  | { type: "scatter"; xs: Float64Array; ys: Float64Array; visible: Uint8Array; alpha: number }
  // The page has drawn the last positions sent and takes the next.
  | { type: "drawn" }
  | { type: "stop" };

// `seen`: how many messages ("drawn" aside) the worker had taken when it sent this, so the page can tell an
// end that its latest change has not reached yet.
export type FromLayout =
  // While it runs: positions only, in single precision, for drawing.
  | { type: "positions"; seen: number; xs: Float32Array; ys: Float32Array }
  // At rest: the whole state in double precision, the same numbers the page's own thread gets.
  | { type: "end"; seen: number; state: Float64Array };

export function packState(nodes: readonly SimNode[]): Float64Array {
  const s = new Float64Array(nodes.length * STATE_FIELDS);
  nodes.forEach((n, i) => {
    const o = i * STATE_FIELDS;
    s[o] = n.x;
    s[o + 1] = n.y;
    s[o + 2] = n.vx;
    s[o + 3] = n.vy;
    s[o + 4] = n.fx ?? NaN;
    s[o + 5] = n.fy ?? NaN;
    s[o + 6] = n.filterPinned ? 1 : 0;
  });
  return s;
}

export function unpackState(s: Float64Array, nodes: SimNode[]): void {
  nodes.forEach((n, i) => {
    const o = i * STATE_FIELDS;
    n.x = s[o];
    n.y = s[o + 1];
    n.vx = s[o + 2];
    n.vy = s[o + 3];
    n.fx = Number.isNaN(s[o + 4]) ? null : s[o + 4];
    n.fy = Number.isNaN(s[o + 5]) ? null : s[o + 5];
    n.filterPinned = s[o + 6] === 1;
  });
}

// How long one run of ticks may hold the worker before it looks at its messages again.
const SLICE_MS = 30;

export class LayoutHost {
  private layout: Layout | null = null;
  private edges: Int32Array = new Int32Array(0);
  private running = false;
  private scheduled = false;
  // The page still draws the last positions: the next ones wait, and only the latest is sent.
  private drawing = false;
  private unsent = false;
  private seen = 0;

  constructor(
    private readonly post: (m: FromLayout, transfer: Transferable[]) => void,
    private readonly schedule: (run: () => void) => void = (run) => void setTimeout(run, 0),
    private readonly now: () => number = () => performance.now(),
  ) {}

  receive(m: ToLayout): void {
    if (m.type !== "drawn") this.seen++;
    const layout = this.layout;
    switch (m.type) {
      case "start": {
        const nodes: SimNode[] = m.ids.map((id) => ({ id, x: 0, y: 0, vx: 0, vy: 0 }));
        unpackState(m.state, nodes);
        this.layout = new Layout(nodes, m.forces);
        this.edges = m.edges;
        this.drawing = false;
        this.unsent = false;
        this.layout.setVisible(m.visible, m.edges);
        this.restart(m.alpha);
        return;
      }
      case "stop":
        this.running = false;
        this.layout = null;
        return;
      case "drawn":
        this.drawing = false;
        if (this.unsent) this.sendPositions();
        return;
    }
    if (!layout) return;
    switch (m.type) {
      case "visible":
        layout.setVisible(m.visible, this.edges);
        this.restart(m.alpha);
        break;
      case "forces":
        layout.setForces(m.forces);
        this.restart(m.alpha);
        break;
      case "hold": {
        const n = layout.nodes[m.index];
        if (!n) return;
        n.fx = m.x;
        n.fy = m.y;
        n.filterPinned = false;
        this.restart(null);
        break;
      }
      case "release": {
        const n = layout.nodes[m.index];
        if (!n) return;
        if (m.keep) n.filterPinned = true;
        else {
          n.fx = null;
          n.fy = null;
        }
        break;
      }
      case "alphaTarget":
        layout.sim.alphaTarget(m.value);
        if (m.restart) this.restart(null);
        break;
      case "scatter":
        layout.nodes.forEach((n, i) => {
          n.x = m.xs[i];
          n.y = m.ys[i];
          n.vx = 0;
          n.vy = 0;
          n.fx = null;
          n.fy = null;
          n.filterPinned = false;
        });
        layout.setVisible(m.visible, this.edges);
        this.restart(m.alpha);
        break;
    }
  }

  private restart(alpha: number | null): void {
    if (!this.layout) return;
    if (alpha !== null) this.layout.sim.alpha(alpha);
    this.running = true;
    if (!this.scheduled) {
      this.scheduled = true;
      this.schedule(() => this.run());
    }
  }

  private run(): void {
    this.scheduled = false;
    const layout = this.layout;
    if (!layout || !this.running) return;
    const until = this.now() + SLICE_MS;
    do {
      if (layout.step()) {
        this.running = false;
        this.post({ type: "end", seen: this.seen, state: packState(layout.nodes) }, []);
        return;
      }
      this.unsent = true;
    } while (this.now() < until);
    if (!this.drawing) this.sendPositions();
    this.scheduled = true;
    this.schedule(() => this.run());
  }

  private sendPositions(): void {
    const nodes = this.layout?.nodes;
    if (!nodes) return;
    const xs = new Float32Array(nodes.length);
    const ys = new Float32Array(nodes.length);
    for (let i = 0; i < nodes.length; i++) {
      xs[i] = nodes[i].x;
      ys[i] = nodes[i].y;
    }
    this.drawing = true;
    this.unsent = false;
    this.post({ type: "positions", seen: this.seen, xs, ys }, [xs.buffer, ys.buffer]);
  }
}
