// What the canvas asks of the running layout, in two forms: the simulation on the page's own
// thread, driven by d3's timer (small graphs, positions drawn on every tick), and the same
// simulation in the layout worker (large graphs, where one tick over tens of thousands of nodes
// would hold the page for a good part of a second).
import type { SimNode } from "./forces";
import { Layout } from "./layout";
import { packState, unpackState, type FromLayout, type ToLayout } from "./layoutHost";
import type { LayoutForces } from "./model";

export interface LayoutEvents {
  // New positions are in the nodes (x, y); `done` is called once they are drawn.
  positions(done: () => void): void;
  // The layout came to rest; the nodes hold its final state.
  end(): void;
}

export interface LayoutDriver {
  setVisible(visible: Uint8Array, alpha: number): void;
  setForces(f: LayoutForces, alpha: number): void;
  // Grab (or drag) node `index` to x, y; `release` lets it go, or keeps it fixed for the filter.
  hold(index: number, x: number, y: number, grab: boolean): void;
  release(index: number, keep: boolean): void;
  // Every node at its new place, velocities zeroed, nothing fixed (from the nodes' x, y).
  scatter(visible: Uint8Array, alpha: number): void;
  stop(): void;
}

export function mainThreadLayout(nodes: SimNode[], edges: Int32Array, forces: LayoutForces, on: LayoutEvents): LayoutDriver {
  const layout = new Layout(nodes, forces);
  const sim = layout.sim;
  sim.on("tick", () => on.positions(() => undefined));
  sim.on("end", () => on.end());
  return {
    setVisible(visible, alpha) {
      layout.setVisible(visible, edges);
      sim.alpha(alpha).restart();
    },
    setForces(f, alpha) {
      layout.setForces(f);
      sim.alpha(alpha).restart();
    },
    hold(index, x, y, grab) {
      const n = nodes[index];
      n.fx = x;
      n.fy = y;
      if (grab) {
        n.filterPinned = false;
        sim.alphaTarget(0.3).restart();
      }
    },
    release(index, keep) {
      const n = nodes[index];
      if (keep) n.filterPinned = true;
      else {
        n.fx = null;
        n.fy = null;
      }
      sim.alphaTarget(0);
    },
    scatter(visible, alpha) {
      for (const n of nodes) {
        n.vx = 0;
        n.vy = 0;
        n.fx = null;
        n.fy = null;
        n.filterPinned = false;
      }
      this.setVisible(visible, alpha);
    },
    stop() {
      sim.stop();
    },
  };
}

export function workerLayout(worker: Worker, nodes: SimNode[], edges: Int32Array, forces: LayoutForces, visible: Uint8Array, alpha: number, on: LayoutEvents): LayoutDriver {
  let sent = 0;
  let stopped = false;
  const send = (m: ToLayout, transfer: Transferable[] = []) => {
    if (stopped) return;
    if (m.type !== "drawn") sent++;
    worker.postMessage(m, transfer);
  };
  worker.onmessage = (e: MessageEvent<FromLayout>) => {
    if (stopped) return;
    const m = e.data;
    if (m.type === "positions") {
      for (let i = 0; i < nodes.length; i++) {
        // A node under the pointer is where the pointer put it.
        if (nodes[i].fx != null && !nodes[i].filterPinned) continue;
        nodes[i].x = m.xs[i];
        nodes[i].y = m.ys[i];
      }
      on.positions(() => send({ type: "drawn" }));
      return;
    }
    // An end that a later change has not reached is not the end.
    if (m.seen !== sent) return;
    unpackState(m.state, nodes);
    on.end();
  };
  const state = packState(nodes);
  send({ type: "start", ids: nodes.map((n) => n.id), state, edges, forces, visible, alpha }, [state.buffer]);
  return {
    setVisible(v, a) {
      send({ type: "visible", visible: v, alpha: a });
    },
    setForces(f, a) {
      send({ type: "forces", forces: f, alpha: a });
    },
    hold(index, x, y, grab) {
      const n = nodes[index];
      n.fx = x;
      n.fy = y;
      if (grab) n.filterPinned = false;
      send({ type: "hold", index, x, y });
      if (grab) send({ type: "alphaTarget", value: 0.3, restart: true });
    },
    release(index, keep) {
      const n = nodes[index];
      if (keep) n.filterPinned = true;
      else {
        n.fx = null;
        n.fy = null;
      }
      send({ type: "release", index, keep });
      send({ type: "alphaTarget", value: 0, restart: false });
    },
    scatter(v, a) {
      const xs = new Float64Array(nodes.length);
      const ys = new Float64Array(nodes.length);
      nodes.forEach((n, i) => {
        xs[i] = n.x;
        ys[i] = n.y;
        n.vx = 0;
        n.vy = 0;
        n.fx = null;
        n.fy = null;
        n.filterPinned = false;
      });
      send({ type: "scatter", xs, ys, visible: v, alpha: a }, [xs.buffer, ys.buffer]);
    },
    stop() {
      send({ type: "stop" });
      stopped = true;
      worker.onmessage = null;
    },
  };
}
