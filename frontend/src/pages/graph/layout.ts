// The layout's simulation, built the same way on the page's thread (small graphs) and in the
// layout worker (large ones), so one seed gives one picture whichever thread runs it.
import { forceLink, forceSimulation, forceX, forceY, type ForceLink, type Simulation } from "d3-force";
import { CollideForce, ManyBodyForce, type SimNode } from "./forces";
import type { LayoutForces } from "./model";

export interface Link {
  source: string | SimNode;
  target: string | SimNode;
}

// Edges as pairs of node indices; those with an end that is not a node are left out.
export function edgeIndex(ids: readonly string[], edges: ReadonlyArray<{ source: string; target: string }>): Int32Array {
  const at = new Map<string, number>();
  ids.forEach((id, i) => at.set(id, i));
  const out = new Int32Array(edges.length * 2);
  let k = 0;
  for (const e of edges) {
    const a = at.get(e.source);
    const b = at.get(e.target);
    if (a === undefined || b === undefined) continue;
    out[k++] = a;
    out[k++] = b;
  }
  return out.subarray(0, k);
}

export class Layout {
  readonly sim: Simulation<SimNode, Link>;
  private readonly link: ForceLink<SimNode, Link>;
  private charge: ManyBodyForce;
  private readonly collide: CollideForce;
  private inside: SimNode[] = [];

  // `nodes` in the order papers, authors, tags; the simulation is created stopped.
  constructor(
    readonly nodes: SimNode[],
    forces: LayoutForces,
  ) {
    this.link = forceLink<SimNode, Link>([])
      .id((d) => d.id)
      .distance(forces.linkDistance)
      .strength(forces.linkStrength);
    this.charge = ManyBodyForce(-forces.repel);
    this.collide = CollideForce(14);
    this.sim = forceSimulation<SimNode, Link>(nodes)
      .velocityDecay(0.4)
      .force("link", this.link)
      .force("charge", this.charge)
      .force("x", forceX<SimNode>(0).strength(forces.center))
      .force("y", forceY<SimNode>(0).strength(forces.center))
      .force("collision", this.collide)
      .stop();
  }

  // Nodes outside the visible set (`visible[i]` 0) are pinned where they stand unless something
  // else fixed them, the ones let back in are released, and the forces see only the visible
  // part: the link force the edges (node index pairs) with both ends visible.
  setVisible(visible: ArrayLike<number>, edges: Int32Array): void {
    const nodes = this.nodes;
    const inside: SimNode[] = [];
    for (let i = 0; i < nodes.length; i++) {
      const n = nodes[i];
      if (visible[i]) {
        if (n.filterPinned) {
          n.fx = null;
          n.fy = null;
          n.filterPinned = false;
        }
        inside.push(n);
      } else if (n.fx == null) {
        n.fx = n.x;
        n.fy = n.y;
        n.filterPinned = true;
      }
    }
    this.inside = inside;
    const links: Link[] = [];
    for (let k = 0; k + 1 < edges.length; k += 2) {
      const a = edges[k];
      const b = edges[k + 1];
      if (visible[a] && visible[b]) links.push({ source: nodes[a], target: nodes[b] });
    }
    this.link.links(links);
    this.charge.setNodes(inside);
    this.collide.setNodes(inside);
  }

  get visibleCount(): number {
    return this.inside.length;
  }

  get chargeForce(): ManyBodyForce {
    return this.charge;
  }

  // The alpha the next step runs its forces with: d3's own update of it, the same operations.
  nextAlpha(): number {
    const a = this.sim.alpha();
    return a + (this.sim.alphaTarget() - a) * this.sim.alphaDecay();
  }

  // One step of d3's own timer loop; true once the layout has come to rest.
  step(): boolean {
    this.sim.tick();
    return this.sim.alpha() < this.sim.alphaMin();
  }

  setForces(f: LayoutForces): void {
    this.link.distance(f.linkDistance).strength(f.linkStrength);
    this.charge = ManyBodyForce(-f.repel);
    this.charge.setNodes(this.inside);
    this.sim.force("charge", this.charge);
    this.sim.force("x", forceX<SimNode>(0).strength(f.center));
    this.sim.force("y", forceY<SimNode>(0).strength(f.center));
  }
}
