// The graph's drawing surface: cytoscape draws, a d3-force simulation with our own charge and
// collision forces lays out, and pointer events go back to the page. Loaded on its own, only
// once the graph page has something to draw.
import { forwardRef, useEffect, useImperativeHandle, useRef, useState } from "react";
import cytoscape, { type Core, type ElementDefinition, type EventObject, type NodeSingular } from "cytoscape";
import { forceLink, forceSimulation, forceX, forceY, type ForceLink, type Simulation } from "d3-force";
import { TexText } from "../../components/TexText";
import { isDesktopShell } from "../../lib/ipc";
import { CollideForce, ManyBodyForce, type SimNode } from "./forces";
import { edgeOpacity, nodeOpacity, relatedTo, tooltipFor, visibleSet, type GraphIndex, type GraphMatch, type GraphView, type LayoutForces, type TooltipText } from "./model";
import { graphRandom, placeNodes, scatterNodes, type Point } from "./random";

export interface CanvasNodeInfo {
  id: string;
  type: "paper" | "author" | "tag";
  label: string;
  sourceId?: string;
  authorId?: number;
}

export interface GraphCanvasProps {
  view: GraphView;
  index: GraphIndex;
  theme: Record<string, string>;
  forces: LayoutForces;
  match: GraphMatch;
  selectedIds: ReadonlySet<string>;
  gutter: number;
  measureGutter: () => number;
  onPaperTap: (id: string, additive: boolean) => void;
  onAuthorTap: (authorId: number) => void;
  onTagTap: (label: string) => void;
  onBackgroundTap: () => void;
  onNodeContextMenu: (event: MouseEvent, node: CanvasNodeInfo) => void;
}

export interface GraphCanvasHandle {
  relayout: () => void;
}

interface Link {
  source: string | SimNode;
  target: string | SimNode;
}

const FONT = "Inter, system-ui, sans-serif";
const MARGIN = 40;
// Above this many nodes one redraw costs seconds (every edge is restyled and re-projected once
// its ends move), so the running layout hands its positions to cytoscape only when it comes to
// rest instead of on every tick; the layout itself, and the picture it settles on, stay the same.
const LARGE_GRAPH = 3000;

function styleSheet(t: Record<string, string>) {
  return [
    { selector: "node", style: { "font-family": FONT, "min-zoomed-font-size": 7, "font-weight": 600, color: t.text, "text-outline-color": t.bg, "text-outline-width": 2.5 } },
    {
      selector: 'node[type="paper"]',
      style: { shape: "ellipse", width: 20, height: 20, "background-color": t.accent, "border-width": 1.5, "border-color": t.bg, label: "data(label)", "text-halign": "right", "text-valign": "center", "text-margin-x": 8, "font-size": 13, "text-max-width": "180px", "text-wrap": "ellipsis" },
    },
    {
      selector: 'node[type="author"]',
      style: { shape: "diamond", width: 14, height: 14, "background-color": "#e8a838", label: "data(label)", "text-halign": "right", "text-valign": "center", "text-margin-x": 7, "font-size": 12, "text-max-width": "140px", "text-wrap": "ellipsis" },
    },
    {
      selector: 'node[type="tag"]',
      style: { shape: "round-rectangle", width: "label", height: 20, padding: "7px", "background-color": t.success, label: "data(label)", "text-halign": "center", "text-valign": "center", color: "#ffffff", "font-size": 12, "text-outline-color": "rgba(0,0,0,0.55)", "text-outline-width": 1.5 },
    },
    { selector: "node.selected", style: { "background-color": t.danger } },
    { selector: "edge", style: { width: 1.5, "line-color": t.border, "curve-style": "haystack" } },
    // Opacity by class rather than per-element style: a bypass style on each of 100,000
    // elements costs far more memory and time than three classes.
    { selector: ".op-28", style: { opacity: 0.28 } },
    { selector: ".op-08", style: { opacity: 0.08 } },
    { selector: ".op-0", style: { opacity: 0, events: "no" } },
  ] as unknown as cytoscape.StylesheetJson;
}

async function fontReady(): Promise<void> {
  const fonts = (document as Document & { fonts?: FontFaceSet }).fonts;
  if (!fonts?.load) return;
  await Promise.race([fonts.load("600 13px Inter").catch(() => undefined), new Promise((r) => setTimeout(r, 3000))]);
}

// Kept across rebuilds, so new data start from the old picture.
const simNodes = new Map<string, SimNode>();
let savedViewport: { zoom: number; pan: { x: number; y: number } } | null = null;

const GraphCanvas = forwardRef<GraphCanvasHandle, GraphCanvasProps>(function GraphCanvas(props, ref) {
  const box = useRef<HTMLDivElement>(null);
  const cyRef = useRef<Core | null>(null);
  const simRef = useRef<Simulation<SimNode, Link> | null>(null);
  const linkRef = useRef<ForceLink<SimNode, Link> | null>(null);
  const chargeRef = useRef<ReturnType<typeof ManyBodyForce> | null>(null);
  const collideRef = useRef<ReturnType<typeof CollideForce> | null>(null);
  const visibleRef = useRef<Set<string> | null>(null);
  const fitAtEnd = useRef(false);
  const pendingFit = useRef(false);
  const latest = useRef(props);
  latest.current = props;
  const [tip, setTip] = useState<{ text: TooltipText; x: number; y: number } | null>(null);
  const [built, setBuilt] = useState(0);

  const fit = () => {
    const cy = cyRef.current;
    if (!cy) return;
    const W = cy.width();
    const H = cy.height();
    if (W === 0 || H === 0) {
      pendingFit.current = true;
      return;
    }
    const { match } = latest.current;
    const all = match.hiddenTypes.size === 0 && !match.isolate;
    // Nodes alone: an edge runs between node centres, so it never widens the box, and leaving
    // the edges out spares styling tens of thousands of them just to measure.
    let target = all ? cy.nodes() : cy.nodes().filter((n) => !match.hiddenTypes.has(n.data("type")) && (!match.isolate || visibleRef.current?.has(n.id()) === true));
    if (target.length === 0) target = cy.nodes();
    const g = latest.current.measureGutter();
    // Without labels, so the fit does not follow text measurement.
    const bb = target.boundingBox({ includeLabels: false });
    if (g <= 0 || W - g <= 2 * MARGIN || !(bb.w > 0) || !(bb.h > 0)) {
      cy.fit(target, MARGIN);
      return;
    }
    const zoom = Math.min(10, Math.max(0.05, Math.min((W - g - 2 * MARGIN) / bb.w, (H - 2 * MARGIN) / bb.h)));
    cy.viewport({ zoom, pan: { x: (W - g - zoom * (bb.x1 + bb.x2)) / 2, y: (H - zoom * (bb.y1 + bb.y2)) / 2 } });
  };

  const applyVisible = (alpha: number, force = false) => {
    const sim = simRef.current;
    if (!sim) return;
    const { match, view } = latest.current;
    const visible = visibleSet(match);
    const prev = visibleRef.current;
    if (!force && prev && prev.size === visible.size && [...visible].every((id) => prev.has(id))) return;
    visibleRef.current = visible;
    const inside: SimNode[] = [];
    for (const n of sim.nodes()) {
      if (visible.has(n.id)) {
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
    linkRef.current?.links(view.edges.filter((e) => visible.has(e.source) && visible.has(e.target)).map((e) => ({ source: e.source, target: e.target })));
    chargeRef.current?.setNodes(inside);
    collideRef.current?.setNodes(inside);
    box.current?.setAttribute("data-settled", "false");
    sim.alpha(alpha).restart();
  };

  const restyle = () => {
    const cy = cyRef.current;
    if (!cy) return;
    const { index, match, selectedIds } = latest.current;
    const related = relatedTo(selectedIds, index);
    const setOpacity = (el: cytoscape.SingularElementArgument, o: number) => {
      const want = o === 1 ? "" : o === 0.28 ? "op-28" : o === 0.08 ? "op-08" : "op-0";
      const now = el.scratch("_op") ?? "";
      if (now === want) return;
      if (now) el.removeClass(now);
      if (want) el.addClass(want);
      el.scratch("_op", want);
    };
    cy.batch(() => {
      cy.nodes().forEach((n) => {
        setOpacity(n, nodeOpacity(n.id(), index, match, selectedIds, related));
        const sel = selectedIds.has(n.id());
        if (n.hasClass("selected") !== sel) n.toggleClass("selected", sel);
      });
      cy.edges().forEach((e) => setOpacity(e, edgeOpacity(e.data("source"), e.data("target"), index, match, selectedIds, related)));
    });
  };

  // Build on every new answer.
  useEffect(() => {
    let cancelled = false;
    const { view } = props;
    void (async () => {
      await fontReady();
      if (cancelled || !box.current) return;
      const previous = new Map<string, Point>();
      for (const [id, n] of simNodes) previous.set(id, { x: n.x, y: n.y });
      const hadPrevious = previous.size > 0;
      simRef.current?.stop();
      cyRef.current?.destroy();
      setTip(null);
      const ids = [...view.papers.map((p) => p.id), ...view.authors.map((a) => a.id), ...view.tags.map((t) => t.id)];
      const placed = placeNodes(ids, view.edges, previous, graphRandom());
      const elements: ElementDefinition[] = [];
      for (const p of view.papers) elements.push({ group: "nodes", data: { id: p.id, type: "paper", label: p.label, source_id: p.source_id }, position: { ...placed.get(p.id)! } });
      for (const a of view.authors) elements.push({ group: "nodes", data: { id: a.id, type: "author", label: a.label, author_id: a.author_id }, position: { ...placed.get(a.id)! } });
      for (const t of view.tags) elements.push({ group: "nodes", data: { id: t.id, type: "tag", label: t.label }, position: { ...placed.get(t.id)! } });
      view.edges.forEach((e, i) => elements.push({ group: "edges", data: { id: `e${i}`, source: e.source, target: e.target } }));
      const cy = cytoscape({
        container: box.current,
        elements,
        // The page fits the view itself, without labels; the preset layout's own fit would measure
        // every label and edge first.
        layout: { name: "preset", fit: false },
        style: styleSheet(latest.current.theme),
        minZoom: 0.05,
        maxZoom: 10,
        textureOnViewport: true,
        hideEdgesOnViewport: true,
      });
      cyRef.current = cy;
      const kept = new Map<string, SimNode>();
      const nodes: SimNode[] = ids.map((id) => {
        const old = simNodes.get(id);
        const p = placed.get(id)!;
        const n: SimNode = { id, x: p.x, y: p.y, vx: old?.vx ?? 0, vy: old?.vy ?? 0, fx: old?.fx ?? null, fy: old?.fy ?? null, filterPinned: old?.filterPinned ?? false };
        kept.set(id, n);
        return n;
      });
      simNodes.clear();
      for (const [id, n] of kept) simNodes.set(id, n);
      if (hadPrevious && savedViewport) cy.viewport(savedViewport);
      else fit();
      fitAtEnd.current = !hadPrevious;

      const f = latest.current.forces;
      const link = forceLink<SimNode, Link>([]).id((d) => d.id).distance(f.linkDistance).strength(f.linkStrength);
      const charge = ManyBodyForce(-f.repel);
      const collide = CollideForce(14);
      linkRef.current = link;
      chargeRef.current = charge;
      collideRef.current = collide;
      const sim = forceSimulation<SimNode, Link>(nodes)
        .velocityDecay(0.4)
        .force("link", link)
        .force("charge", charge)
        .force("x", forceX<SimNode>(0).strength(f.center))
        .force("y", forceY<SimNode>(0).strength(f.center))
        .force("collision", collide)
        .stop();
      simRef.current = sim;
      const byId = new Map<string, NodeSingular>();
      cy.nodes().forEach((n) => void byId.set(n.id(), n));
      const sync = () =>
        cy.batch(() => {
          for (const n of nodes) byId.get(n.id)?.position({ x: n.x, y: n.y });
        });
      const large = nodes.length > LARGE_GRAPH;
      sim.on("tick", () => {
        if (!large) sync();
      });
      sim.on("end", () => {
        if (large) sync();
        // Screenshots of a seeded layout are taken once it has come to rest.
        box.current?.setAttribute("data-settled", "true");
        if (fitAtEnd.current) {
          fitAtEnd.current = false;
          fit();
        }
      });

      // Pointer handling.
      const additive = (e: EventObject) => {
        const o = e.originalEvent as MouseEvent | undefined;
        return !!o && (o.ctrlKey || o.metaKey);
      };
      cy.on("grab", "node", (e) => {
        fitAtEnd.current = false;
        setTip(null);
        const n = simNodes.get(e.target.id());
        if (!n) return;
        n.fx = n.x;
        n.fy = n.y;
        n.filterPinned = false;
        sim.alphaTarget(0.3).restart();
      });
      cy.on("drag", "node", (e) => {
        const n = simNodes.get(e.target.id());
        if (!n) return;
        const p = e.target.position();
        n.fx = p.x;
        n.fy = p.y;
      });
      cy.on("free", "node", (e) => {
        const n = simNodes.get(e.target.id());
        if (n) {
          if (visibleRef.current?.has(n.id)) {
            n.fx = null;
            n.fy = null;
          } else n.filterPinned = true;
        }
        sim.alphaTarget(0);
      });
      cy.on("tap", "node", (e) => {
        const t = e.target.data("type");
        const cb = latest.current;
        const add = additive(e);
        if (t === "paper") {
          if (!add) setTip(null);
          cb.onPaperTap(e.target.id(), add);
          return;
        }
        if (add) return;
        setTip(null);
        if (t === "author" && typeof e.target.data("author_id") === "number") cb.onAuthorTap(e.target.data("author_id"));
        if (t === "tag" && e.target.data("label")) cb.onTagTap(e.target.data("label"));
      });
      cy.on("tap", (e) => {
        if (e.target === cy && !additive(e)) latest.current.onBackgroundTap();
      });
      cy.on("cxttap", "node", (e) => {
        setTip(null);
        const d = e.target.data();
        latest.current.onNodeContextMenu(e.originalEvent as MouseEvent, { id: d.id, type: d.type, label: d.label, sourceId: d.source_id, authorId: d.author_id });
      });
      cy.on("mouseover", "node", (e) => {
        const text = tooltipFor(e.target.id(), latest.current.index, latest.current.match);
        if (!text) return;
        const p = e.target.renderedPosition();
        setTip({ text, x: p.x, y: p.y });
      });
      cy.on("mouseout", "node", () => setTip(null));
      cy.on("viewport", () => setTip(null));

      applyVisible(hadPrevious ? 0.3 : 1, true);
      restyle();
      setBuilt((b) => b + 1);
    })();
    return () => {
      cancelled = true;
      const cy = cyRef.current;
      if (cy) savedViewport = { zoom: cy.zoom(), pan: { ...cy.pan() } };
      simRef.current?.stop();
      cy?.destroy();
      cyRef.current = null;
      simRef.current = null;
      visibleRef.current = null;
    };
    // The build follows the answer object alone; everything else is read through `latest`.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [props.view]);

  useEffect(() => {
    applyVisible(0.3);
    restyle();
  }, [props.match, built]);
  useEffect(() => {
    restyle();
  }, [props.selectedIds]);
  useEffect(() => {
    cyRef.current?.style(styleSheet(props.theme));
    restyle();
  }, [props.theme]);
  useEffect(() => {
    const sim = simRef.current;
    if (!sim) return;
    const f = props.forces;
    linkRef.current?.distance(f.linkDistance).strength(f.linkStrength);
    const charge = ManyBodyForce(-f.repel);
    charge.setNodes(sim.nodes().filter((n) => visibleRef.current?.has(n.id)));
    chargeRef.current = charge;
    sim.force("charge", charge);
    sim.force("x", forceX<SimNode>(0).strength(f.center));
    sim.force("y", forceY<SimNode>(0).strength(f.center));
    sim.alpha(0.3).restart();
  }, [props.forces]);

  useEffect(() => {
    const el = box.current;
    if (!el) return;
    const ro = new ResizeObserver(() => {
      cyRef.current?.resize();
      if (pendingFit.current) {
        pendingFit.current = false;
        fit();
      }
    });
    ro.observe(el);
    const menu = (e: Event) => {
      if (isDesktopShell) e.preventDefault();
    };
    el.addEventListener("contextmenu", menu);
    return () => {
      ro.disconnect();
      el.removeEventListener("contextmenu", menu);
    };
  }, []);

  useImperativeHandle(ref, () => ({
    relayout: () => {
      const sim = simRef.current;
      if (!sim) return;
      setTip(null);
      scatterNodes(sim.nodes(), graphRandom());
      for (const n of sim.nodes()) {
        n.vx = 0;
        n.vy = 0;
        n.fx = null;
        n.fy = null;
        n.filterPinned = false;
      }
      fitAtEnd.current = true;
      applyVisible(1, true);
    },
  }));

  let tipStyle: React.CSSProperties | undefined;
  if (tip && box.current) {
    const W = box.current.clientWidth;
    const H = box.current.clientHeight;
    let left = tip.x + 14;
    let top = tip.y + 14;
    if (left + 340 > W - props.gutter - 8) left = tip.x - 14 - 340;
    if (top + 120 > H - 8) top = tip.y - 14 - 120;
    tipStyle = { left: Math.max(8, left), top: Math.max(8, top) };
  }
  return (
    <div className="absolute inset-0">
      {/* Inline, because cytoscape's own class makes its container relative. */}
      <div ref={box} data-testid="graph-canvas" style={{ position: "absolute", inset: 0 }} />
      {tip && (
        <div className="pointer-events-none absolute z-10 rounded-md border border-border bg-panel p-2 text-xs shadow-card" style={{ maxWidth: 340, ...tipStyle }}>
          <div className="font-semibold">
            <TexText forceInline>{tip.text.title}</TexText>
          </div>
          {tip.text.lines.map((l) => (
            <div key={l} className="whitespace-pre-line text-muted">
              {l}
            </div>
          ))}
          {tip.text.summary && (
            <div className="mt-1 text-muted">
              <TexText forceInline>{tip.text.summary}</TexText>
            </div>
          )}
        </div>
      )}
    </div>
  );
});

export default GraphCanvas;
