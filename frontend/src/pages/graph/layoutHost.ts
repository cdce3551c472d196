// The layout worker's side: runs `Layout` tick after tick in short slices, so messages from the
// page (drags, filter and force changes) get in between, and sends positions back no faster
// than the page takes them. Kept apart from the worker's entry so tests drive it directly.
import type { ChargeJob, ChargeResult, SimNode } from "./forces";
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
// From this many visible nodes on, each tick's charge sums are shared with the helpers (the
// size from which a graph's layout runs in the worker): below it a tick is short enough alone,
// and the round trips would cost about what they save.
export const SHARED_CHARGE_NODES = 3000;
// Every this many ticks the way not taken is timed again.
const RETRY_TICKS = 25;
// The first ticks of each way are not timed: they pay for loading and compiling its code (the
// first shared ones wait for the helpers to start), which says nothing of what a tick costs.
const WARM_UP_TICKS = 2;

// Shared or alone, whichever has been faster lately: on a machine whose cores are all busy a
// tick that waits for three helpers can take longer than one summed alone, and the numbers are
// the same either way. The other way is tried again every so often and then taken at the time
// it takes now, not blended into what it took long ago, since the machine's load moves.
export class TickChooser {
  private took = { shared: NaN, alone: NaN };
  private timed = { shared: 0, alone: 0 };
  private ticks = 0;
  private retrying = false;

  constructor(
    private readonly retryEvery = RETRY_TICKS,
    private readonly warmUp = WARM_UP_TICKS,
  ) {}

  shareNext(): boolean {
    this.ticks++;
    this.retrying = false;
    const { shared, alone } = this.took;
    if (Number.isNaN(shared)) return true;
    if (Number.isNaN(alone)) return false;
    const faster = shared <= alone;
    this.retrying = this.ticks % this.retryEvery === 0;
    return this.retrying ? !faster : faster;
  }

  note(way: "shared" | "alone", ms: number): void {
    if (++this.timed[way] <= this.warmUp) return;
    const old = this.took[way];
    this.took[way] = Number.isNaN(old) || this.retrying ? ms : 0.8 * old + 0.2 * ms;
  }
}

// A helper worker summing part of a tick's charge force (charge.worker.ts), or its stand-in in
// tests. `fail` is called when it cannot work at all (it did not load), so the layout goes on
// without it.
export interface ChargeHelper {
  post(m: { id: number; job: ChargeJob }): void;
  onresult: ((r: { id: number } & ChargeResult) => void) | null;
  onfail: (() => void) | null;
}

export class LayoutHost {
  private layout: Layout | null = null;
  private edges: Int32Array = new Int32Array(0);
  private running = false;
  private scheduled = false;
  // The page still draws the last positions: the next ones wait, and only the latest is sent.
  private drawing = false;
  private unsent = false;
  private seen = 0;
  // A tick whose charge sums are out with the helpers; messages that change the layout wait
  // for it (they would change what the sums were made for), and are taken in order after it.
  private pending = false;
  private waiting: ToLayout[] = [];
  private job = 0;
  private readonly chooser = new TickChooser();
  private ax = new Float64Array(0);
  private ay = new Float64Array(0);

  constructor(
    private readonly post: (m: FromLayout, transfer: Transferable[]) => void,
    private readonly schedule: (run: () => void) => void = (run) => void setTimeout(run, 0),
    private readonly now: () => number = () => performance.now(),
    private helpers: ChargeHelper[] = [],
    private readonly sharedFrom = SHARED_CHARGE_NODES,
    // Off: every tick from `sharedFrom` nodes on is shared (tests that need a tick in flight).
    private readonly adaptive = true,
  ) {
    for (const h of helpers) h.onfail = () => this.dropHelpers();
  }

  // A helper that cannot work takes the others with it: the tick in flight is summed here.
  private dropHelpers(): void {
    this.helpers = [];
    if (!this.pending) return;
    this.pending = false;
    this.job++;
    this.restart(null);
    this.takeWaiting();
  }

  receive(m: ToLayout): void {
    if (this.pending && m.type !== "drawn" && m.type !== "stop") {
      this.waiting.push(m);
      return;
    }
    this.apply(m);
  }

  private takeWaiting(): void {
    while (!this.pending && this.waiting.length > 0) this.apply(this.waiting.shift()!);
  }

  private apply(m: ToLayout): void {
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
        this.pending = false;
        this.waiting = [];
        this.job++;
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
    if (!layout || !this.running || this.pending) return;
    if (this.helpers.length > 0 && layout.visibleCount >= this.sharedFrom && this.shareNext() && this.sharedTick(layout)) return;
    const until = this.now() + SLICE_MS;
    do {
      const begun = this.now();
      const ended = layout.step();
      this.note("alone", this.now() - begun);
      if (ended) {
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

  private shareNext(): boolean {
    return !this.adaptive || this.chooser.shareNext();
  }

  private note(way: "shared" | "alone", ms: number): void {
    if (this.adaptive && this.helpers.length > 0) this.chooser.note(way, ms);
  }

  // One tick whose charge sums are split between this worker and the helpers, each summing an
  // equal run of places in the tree's order; the tick itself runs once all are in. False when
  // the charge force has nothing to sum (the tick then runs as ever).
  private sharedTick(layout: Layout): boolean {
    const charge = layout.chargeForce;
    const job = charge.prepare(layout.nextAlpha());
    if (!job) return false;
    const m = job.to;
    if (this.ax.length < m) {
      this.ax = new Float64Array(Math.max(m, this.ax.length * 2));
      this.ay = new Float64Array(this.ax.length);
    }
    const { ax, ay } = this;
    const id = ++this.job;
    const share = Math.ceil(m / (this.helpers.length + 1));
    const xs = job.xs.slice(0, job.n);
    const ys = job.ys.slice(0, job.n);
    // The own share counts as one more answer, so a helper that answers at once (a test's
    // stand-in) cannot finish the tick before this worker's part is summed.
    let out = 1;
    this.pending = true;
    const begun = this.now();
    const finish = () => {
      if (id !== this.job || this.layout !== layout) return;
      this.pending = false;
      charge.supply(job, ax, ay);
      const ended = layout.step();
      this.note("shared", this.now() - begun);
      this.afterTicks(layout, ended);
      this.takeWaiting();
    };
    const answered = () => {
      if (--out === 0) finish();
    };
    this.helpers.forEach((h, k) => {
      const from = (k + 1) * share;
      const to = Math.min(m, from + share);
      if (from >= to) return;
      out++;
      h.onresult = (r) => {
        if (r.id !== id) return;
        ax.set(r.ax, from);
        ay.set(r.ay, from);
        answered();
      };
      h.post({ id, job: { xs, ys, n: job.n, k: job.k, theta2: job.theta2, from, to } });
    });
    charge.sumsOwn({ ...job, from: 0, to: Math.min(share, m) }, ax, ay);
    answered();
    return true;
  }

  // After a tick that ended the layout, or one that did not.
  private afterTicks(layout: Layout, ended: boolean): void {
    if (ended) {
      this.running = false;
      this.post({ type: "end", seen: this.seen, state: packState(layout.nodes) }, []);
      return;
    }
    this.unsent = true;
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
