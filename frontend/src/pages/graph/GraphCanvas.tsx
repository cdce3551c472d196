// The graph's drawing surface: cytoscape draws, a d3-force simulation with our own charge and
// collision forces lays out, and pointer events go back to the page. Loaded on its own, only
// once the graph page has something to draw.
import { forwardRef, useEffect, useImperativeHandle, useRef, useState } from "react";
import cytoscape, { type Core, type ElementDefinition, type EventObject, type NodeSingular } from "cytoscape";
import { TexText } from "../../components/TexText";
import { isDesktopShell } from "../../lib/ipc";
import type { SimNode } from "./forces";
import { EdgeLayer, opacityCode } from "./edgeLayer";
import { edgeIndex } from "./layout";
import { mainThreadLayout, workerLayout, type LayoutDriver, type LayoutEvents } from "./layoutDriver";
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

const FONT = "Inter, system-ui, sans-serif";
const MARGIN = 40;
// Above this many nodes the graph is large: one simulation tick takes a good part of a second
// and one cytoscape frame with every edge and label in it takes seconds. So its layout runs in
// a worker and hands positions over no faster than they are drawn, its nodes go in a few
// thousand at a time, its edges are drawn by the edge layer under cytoscape's canvas, and
// paper and author labels exist only on the nodes in view once the zoom is high enough for a
// label to be drawn at all (below 7 px they are not). The layout, and the picture it settles
// on, stay those of a small graph.
const LARGE_GRAPH = 3000;
const NODE_CHUNK = 4000;
// 7 px over the largest label font (13 px), a little lower so labels are there before they show.
const LABEL_ZOOM = 0.5;
// More labels than this in view are unreadable anyway, and measuring them costs seconds.
const MAX_LABELS = 1500;
// Between two handovers of positions to cytoscape the page is left at least this long, and at
// least as long as drawing the last ones took, so it is free for input half the time or more.
const HANDOVER_MS = 300;

const nextTask = () => new Promise<void>((resolve) => setTimeout(resolve, 0));

function styleSheet(t: Record<string, string>, large: boolean) {
  const label = (style: Record<string, unknown>) => (large ? Object.fromEntries(Object.entries(style).filter(([k]) => k !== "label")) : style);
  return [
    { selector: "node", style: { "font-family": FONT, "min-zoomed-font-size": 7, "font-weight": 600, color: t.text, "text-outline-color": t.bg, "text-outline-width": 2.5 } },
    {
      selector: 'node[type="paper"]',
      style: label({ shape: "ellipse", width: 20, height: 20, "background-color": t.accent, "border-width": 1.5, "border-color": t.bg, label: "data(label)", "text-halign": "right", "text-valign": "center", "text-margin-x": 8, "font-size": 13, "text-max-width": "180px", "text-wrap": "ellipsis" }),
    },
    {
      selector: 'node[type="author"]',
      style: label({ shape: "diamond", width: 14, height: 14, "background-color": "#e8a838", label: "data(label)", "text-halign": "right", "text-valign": "center", "text-margin-x": 7, "font-size": 12, "text-max-width": "140px", "text-wrap": "ellipsis" }),
    },
    // Large graphs: the labels of papers and authors in view (tags keep theirs, their width is it).
    ...(large ? [{ selector: 'node[type="paper"].lbl, node[type="author"].lbl', style: { label: "data(label)" } }] : []),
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
  const layoutRef = useRef<LayoutDriver | null>(null);
  const nodesRef = useRef<SimNode[]>([]);
  const largeRef = useRef(false);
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

  const visibleMask = (visible: ReadonlySet<string>) => {
    const nodes = nodesRef.current;
    const mask = new Uint8Array(nodes.length);
    for (let i = 0; i < nodes.length; i++) if (visible.has(nodes[i].id)) mask[i] = 1;
    return mask;
  };

  const applyVisible = (alpha: number, force = false) => {
    const layout = layoutRef.current;
    if (!layout) return;
    const visible = visibleSet(latest.current.match);
    const prev = visibleRef.current;
    if (!force && prev && prev.size === visible.size && [...visible].every((id) => prev.has(id))) return;
    visibleRef.current = visible;
    box.current?.setAttribute("data-settled", "false");
    layout.setVisible(visibleMask(visible), alpha);
  };

  // Large graphs: labels on the paper and author nodes in view (with a margin) while the zoom
  // lets a label be drawn, none otherwise.
  const edgeCanvas = useRef<HTMLCanvasElement>(null);
  const edgeLayerRef = useRef<EdgeLayer | null>(null);
  const edgeTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const drawEdges = () => {
    const cy = cyRef.current;
    const layer = edgeLayerRef.current;
    if (!cy || !layer) return;
    if (edgeTimer.current !== null) clearTimeout(edgeTimer.current);
    edgeTimer.current = null;
    layer.draw({ zoom: cy.zoom(), pan: cy.pan() });
  };
  // Once the viewport has been still for a moment, as cytoscape brings its own edges back.
  const drawEdgesSoon = () => {
    if (!edgeLayerRef.current) return;
    if (edgeTimer.current !== null) clearTimeout(edgeTimer.current);
    edgeTimer.current = setTimeout(() => {
      edgeTimer.current = null;
      drawEdges();
    }, 120);
  };

  const labelled = useRef(new Set<string>());
  const labelTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const relabel = () => {
    const cy = cyRef.current;
    if (!cy || !largeRef.current) return;
    const want = new Set<string>();
    if (cy.zoom() >= LABEL_ZOOM) {
      const e = cy.extent();
      const mx = e.w * 0.25;
      const my = e.h * 0.25;
      const { types } = latest.current.index;
      for (const n of nodesRef.current) {
        if (n.x >= e.x1 - mx && n.x <= e.x2 + mx && n.y >= e.y1 - my && n.y <= e.y2 + my && types.get(n.id) !== "tag") want.add(n.id);
      }
      if (want.size > MAX_LABELS) want.clear();
    }
    const had = labelled.current;
    cy.batch(() => {
      for (const id of had) if (!want.has(id)) cy.$id(id).removeClass("lbl");
      for (const id of want) if (!had.has(id)) cy.$id(id).addClass("lbl");
    });
    labelled.current = want;
  };
  const relabelSoon = () => {
    if (!largeRef.current || labelTimer.current !== null) return;
    labelTimer.current = setTimeout(() => {
      labelTimer.current = null;
      relabel();
    }, 150);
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
    const layer = edgeLayerRef.current;
    if (layer) {
      const nodes = nodesRef.current;
      const ends = layer.edges;
      for (let k = 0; k < layer.codes.length; k++) layer.codes[k] = opacityCode(edgeOpacity(nodes[ends[2 * k]].id, nodes[ends[2 * k + 1]].id, index, match, selectedIds, related));
      drawEdges();
    }
  };

  // Build on every new answer.
  useEffect(() => {
    let cancelled = false;
    let worker: Worker | null = null;
    let handoverTimer: ReturnType<typeof setTimeout> | null = null;
    const { view } = props;
    void (async () => {
      await fontReady();
      if (cancelled || !box.current) return;
      const previous = new Map<string, Point>();
      for (const [id, n] of simNodes) previous.set(id, { x: n.x, y: n.y });
      const hadPrevious = previous.size > 0;
      layoutRef.current?.stop();
      cyRef.current?.destroy();
      setTip(null);
      const ids = [...view.papers.map((p) => p.id), ...view.authors.map((a) => a.id), ...view.tags.map((t) => t.id)];
      const large = ids.length > LARGE_GRAPH;
      largeRef.current = large;
      labelled.current = new Set();
      const placed = placeNodes(ids, view.edges, previous, graphRandom());
      const nodeElements: ElementDefinition[] = [];
      for (const p of view.papers) nodeElements.push({ group: "nodes", data: { id: p.id, type: "paper", label: p.label, source_id: p.source_id }, position: { ...placed.get(p.id)! } });
      for (const a of view.authors) nodeElements.push({ group: "nodes", data: { id: a.id, type: "author", label: a.label, author_id: a.author_id }, position: { ...placed.get(a.id)! } });
      for (const t of view.tags) nodeElements.push({ group: "nodes", data: { id: t.id, type: "tag", label: t.label }, position: { ...placed.get(t.id)! } });
      const edgeElements: ElementDefinition[] = large ? [] : view.edges.map((e, i) => ({ group: "edges", data: { id: `e${i}`, source: e.source, target: e.target } }));
      const cy = cytoscape({
        container: box.current,
        // A small graph goes in whole; a large one a few thousand elements per task below, so
        // the page keeps answering and draws its nodes before the edges are in.
        elements: large ? [] : [...nodeElements, ...edgeElements],
        // The page fits the view itself, without labels; the preset layout's own fit would measure
        // every label and edge first.
        layout: { name: "preset", fit: false },
        style: styleSheet(latest.current.theme, large),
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
      nodesRef.current = nodes;
      const byIndex: NodeSingular[] = [];
      const edges = edgeIndex(ids, view.edges);
      edgeLayerRef.current = large && edgeCanvas.current ? new EdgeLayer(edgeCanvas.current, nodes, edges) : null;
      if (edgeLayerRef.current) edgeLayerRef.current.color = latest.current.theme.border;
      const fitNow = () => {
        if (hadPrevious && savedViewport) cy.viewport(savedViewport);
        else fit();
      };
      if (large) {
        for (let i = 0; i < nodeElements.length; i += NODE_CHUNK) {
          cy.add(nodeElements.slice(i, i + NODE_CHUNK));
          if (i === 0) fitNow();
          await nextTask();
          if (cancelled) return;
        }
        fitNow();
      } else fitNow();
      for (const n of nodes) byIndex.push(cy.$id(n.id));
      fitAtEnd.current = !hadPrevious;
      const indexOf = new Map<string, number>();
      nodes.forEach((n, i) => indexOf.set(n.id, i));

      // Positions into cytoscape: on every tick for a small graph; for a large one whenever the
      // worker sends them, after the pause above, and the worker sends the next only once these
      // are drawn. Labels follow the viewport and the rest, not every handover: moving them
      // between nodes restyles and measures them each time.
      const draw = () => {
        cy.batch(() => {
          for (let i = 0; i < nodes.length; i++) {
            const el = byIndex[i];
            // In a large graph the worker's copy of a dragged node lags the pointer.
            if (!large || !el.grabbed()) el.position({ x: nodes[i].x, y: nodes[i].y });
          }
        });
        drawEdges();
      };
      let drawnAt = 0;
      let drawCost = 0;
      const events: LayoutEvents = {
        positions(done) {
          if (!large) {
            draw();
            return;
          }
          const wait = Math.max(0, drawnAt + Math.max(HANDOVER_MS, drawCost) - performance.now());
          handoverTimer = setTimeout(() => {
            handoverTimer = null;
            if (cancelled) return;
            const begun = performance.now();
            draw();
            cy.one("render", () =>
              setTimeout(() => {
                drawnAt = performance.now();
                drawCost = drawnAt - begun;
                done();
              }, 0),
            );
          }, wait);
        },
        end() {
          const settle = () => {
            // Screenshots of a seeded layout are taken once it has come to rest.
            box.current?.setAttribute("data-settled", "true");
            if (fitAtEnd.current) {
              fitAtEnd.current = false;
              fit();
            }
          };
          if (large) {
            if (handoverTimer !== null) clearTimeout(handoverTimer);
            handoverTimer = null;
            draw();
            relabelSoon();
          }
          settle();
        },
      };
      const f = latest.current.forces;
      const visible = visibleSet(latest.current.match);
      visibleRef.current = visible;
      box.current?.setAttribute("data-settled", "false");
      const alpha = hadPrevious ? 0.3 : 1;
      if (large) {
        try {
          worker = new Worker(new URL("./layout.worker.ts", import.meta.url), { type: "module" });
        } catch {
          worker = null;
        }
      }
      if (worker) layoutRef.current = workerLayout(worker, nodes, edges, f, visibleMask(visible), alpha, events);
      else {
        const layout = mainThreadLayout(nodes, edges, f, events);
        layoutRef.current = layout;
        layout.setVisible(visibleMask(visible), alpha);
      }
      const layout = layoutRef.current!;

      // Pointer handling.
      const additive = (e: EventObject) => {
        const o = e.originalEvent as MouseEvent | undefined;
        return !!o && (o.ctrlKey || o.metaKey);
      };
      cy.on("grab", "node", (e) => {
        fitAtEnd.current = false;
        setTip(null);
        const i = indexOf.get(e.target.id());
        if (i === undefined) return;
        layout.hold(i, nodes[i].x, nodes[i].y, true);
      });
      cy.on("drag", "node", (e) => {
        const i = indexOf.get(e.target.id());
        if (i === undefined) return;
        const p = e.target.position();
        layout.hold(i, p.x, p.y, false);
        if (large) {
          nodes[i].x = p.x;
          nodes[i].y = p.y;
          drawEdgesSoon();
        }
      });
      cy.on("free", "node", (e) => {
        const i = indexOf.get(e.target.id());
        if (i === undefined) return;
        layout.release(i, !visibleRef.current?.has(nodes[i].id));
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
      cy.on("viewport", () => {
        setTip(null);
        relabelSoon();
        if (large) {
          edgeLayerRef.current?.hide();
          drawEdgesSoon();
        }
      });

      restyle();
      relabelSoon();
      setBuilt((b) => b + 1);
    })();
    return () => {
      cancelled = true;
      const cy = cyRef.current;
      if (cy) savedViewport = { zoom: cy.zoom(), pan: { ...cy.pan() } };
      if (handoverTimer !== null) clearTimeout(handoverTimer);
      if (labelTimer.current !== null) clearTimeout(labelTimer.current);
      labelTimer.current = null;
      if (edgeTimer.current !== null) clearTimeout(edgeTimer.current);
      edgeTimer.current = null;
      edgeLayerRef.current?.hide();
      edgeLayerRef.current = null;
      layoutRef.current?.stop();
      worker?.terminate();
      cy?.destroy();
      cyRef.current = null;
      layoutRef.current = null;
      visibleRef.current = null;
    };
    // The build follows the answer object alone; everything else is read through `latest`.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [props.view]);

  useEffect(() => {
    applyVisible(0.3);
    restyle();
    // Reads the match through `latest`; `built` reruns it once a build is done.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [props.match, built]);
  // The helpers these call read everything else through refs and `latest`.
  useEffect(() => {
    restyle();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [props.selectedIds]);
  useEffect(() => {
    cyRef.current?.style(styleSheet(props.theme, largeRef.current));
    if (edgeLayerRef.current) edgeLayerRef.current.color = props.theme.border;
    restyle();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [props.theme]);
  useEffect(() => {
    layoutRef.current?.setForces(props.forces, 0.3);
  }, [props.forces]);

  useEffect(() => {
    const el = box.current;
    if (!el) return;
    const ro = new ResizeObserver(() => {
      cyRef.current?.resize();
      drawEdgesSoon();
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
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  useImperativeHandle(ref, () => ({
    relayout: () => {
      const layout = layoutRef.current;
      if (!layout) return;
      setTip(null);
      scatterNodes(nodesRef.current, graphRandom());
      fitAtEnd.current = true;
      const visible = visibleSet(latest.current.match);
      visibleRef.current = visible;
      box.current?.setAttribute("data-settled", "false");
      layout.scatter(visibleMask(visible), 1);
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
      <canvas ref={edgeCanvas} aria-hidden="true" style={{ position: "absolute", inset: 0, width: "100%", height: "100%", pointerEvents: "none" }} />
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
