// The graph's drawing surface: cytoscape draws, a d3-force simulation with our own charge and
// collision forces lays out, and pointer events go back to the page. Loaded on its own, only
// once the graph page has something to draw.
import { forwardRef, useEffect, useImperativeHandle, useRef, useState } from "react";
import cytoscape, { type Core, type ElementDefinition, type EventObject } from "cytoscape";
import { TexText } from "../../components/TexText";
import { isDesktopShell } from "../../lib/ipc";
import type { SimNode } from "./forces";
import { AUTHOR, GraphLayer, OPACITY, PAPER, TAG, type LayerColours } from "./graphLayer";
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
// Steps of a build, for the benchmark's account of where the time goes (with "graph:parsed").
const mark = (name: string) => performance.mark?.(`graph:${name}`);
mark("canvas-module");
// Above this many nodes the graph is large: one simulation tick takes a good part of a second,
// and one cytoscape frame with every node, edge and label in it takes seconds, as does every
// frame after positions change. So its layout runs in a worker, and the page's own layer
// (graphLayer.ts) draws the nodes, edges and labels under cytoscape's canvas, from the layout's
// positions as they come. cytoscape keeps the viewport and the pointer: the one node under the
// pointer is in it, invisible, at the layer's position, so its own tap, hover, grab and drag
// handling works as on a small graph. The layout, and the picture it settles on, stay those of
// a small graph.
const LARGE_GRAPH = 3000;
// Between two drawings of a running layout the page is left at least this long, and as long as
// the last drawing took to make: a drawing is made in short steps, so it never holds the page
// for long, but it takes a core while it is made, which the layout's workers want.
const REDRAW_MS = 100;
// After the viewport has moved, the layer's moved picture is replaced by a sharp one this
// long after the last move.
const SHARPEN_MS = 120;

function styleSheet(t: Record<string, string>, large: boolean) {
  // Large graphs: the one node cytoscape holds (the one under the pointer) is drawn by the layer.
  if (large) return [{ selector: "node", style: { opacity: 0, width: 20, height: 20 } }] as unknown as cytoscape.StylesheetJson;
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
    // Opacity by class rather than per-element style: a bypass style on each element costs
    // far more memory and time than three classes.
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

function layerColours(t: Record<string, string>): LayerColours {
  return { accent: t.accent, danger: t.danger, success: t.success, author: "#e8a838", bg: t.bg, text: t.text, border: t.border };
}

// What a test or the benchmark reads of a large graph (cytoscape holds one node of it at most).
export interface LargeGraphProbe {
  count: number;
  renderedPosition(id: string): { x: number; y: number } | null;
  position(id: string): { x: number; y: number } | null;
  // The opacity the node is drawn with (0: not drawn, and no pointer events).
  opacity(id: string): number | null;
  firstFrameAt: number | null;
}
let savedViewport: { zoom: number; pan: { x: number; y: number } } | null = null;

const GraphCanvas = forwardRef<GraphCanvasHandle, GraphCanvasProps>(function GraphCanvas(props, ref) {
  const box = useRef<HTMLDivElement>(null);
  const cyRef = useRef<Core | null>(null);
  const layoutRef = useRef<LayoutDriver | null>(null);
  const nodesRef = useRef<SimNode[]>([]);
  const idsRef = useRef<string[]>([]);
  const largeRef = useRef(false);
  const visibleRef = useRef<Set<string> | null>(null);
  const fitAtEnd = useRef(false);
  const pendingFit = useRef(false);
  const latest = useRef(props);
  latest.current = props;
  const [tip, setTip] = useState<{ text: TooltipText; x: number; y: number } | null>(null);
  const [built, setBuilt] = useState(0);

  // Large graphs: the layer, and the node cytoscape holds for the pointer (index into the nodes).
  const layerCanvas = useRef<HTMLCanvasElement>(null);
  const layerRef = useRef<GraphLayer | null>(null);
  const probeRef = useRef(-1);
  const sharpenTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const frameRef = useRef<number | null>(null);

  // The box of graph coordinates that `fit` frames: cytoscape's nodes on a small graph, the
  // layer's node bodies on a large one.
  const targetBox = (): { x1: number; y1: number; x2: number; y2: number; w: number; h: number } | null => {
    const cy = cyRef.current;
    if (!cy) return null;
    const { match } = latest.current;
    const all = match.hiddenTypes.size === 0 && !match.isolate;
    const layer = layerRef.current;
    if (layer) {
      const nodes = nodesRef.current;
      const { types } = latest.current.index;
      const pick = (i: number) => all || (!match.hiddenTypes.has(types.get(nodes[i].id) ?? "paper") && (!match.isolate || visibleRef.current?.has(nodes[i].id) === true));
      const bounds = (want: (i: number) => boolean) => {
        let x1 = Infinity;
        let y1 = Infinity;
        let x2 = -Infinity;
        let y2 = -Infinity;
        for (let i = 0; i < nodes.length; i++) {
          if (!want(i)) continue;
          const [hw, hh] = layer.extent(i);
          x1 = Math.min(x1, nodes[i].x - hw);
          x2 = Math.max(x2, nodes[i].x + hw);
          y1 = Math.min(y1, nodes[i].y - hh);
          y2 = Math.max(y2, nodes[i].y + hh);
        }
        return x1 === Infinity ? null : { x1, y1, x2, y2, w: x2 - x1, h: y2 - y1 };
      };
      return bounds(pick) ?? bounds(() => true);
    }
    // Nodes alone: an edge runs between node centres, so it never widens the box.
    let target = all ? cy.nodes() : cy.nodes().filter((n) => !match.hiddenTypes.has(n.data("type")) && (!match.isolate || visibleRef.current?.has(n.id()) === true));
    if (target.length === 0) target = cy.nodes();
    // Without labels, so the fit does not follow text measurement.
    return target.boundingBox({ includeLabels: false });
  };

  const fit = () => {
    const cy = cyRef.current;
    if (!cy) return;
    const W = cy.width();
    const H = cy.height();
    if (W === 0 || H === 0) {
      pendingFit.current = true;
      return;
    }
    const bb = targetBox();
    if (!bb) return;
    const measured = latest.current.measureGutter();
    const usable = measured > 0 && W - measured > 2 * MARGIN && bb.w > 0 && bb.h > 0;
    if (!usable && !layerRef.current) {
      cy.fit(cy.nodes(), MARGIN);
      return;
    }
    // The layer's graph is not in cytoscape, so its fit is worked out here, with no gutter when
    // the gutter leaves too little room.
    const g = usable ? measured : 0;
    const zoom = Math.min(10, Math.max(0.05, Math.min((W - g - 2 * MARGIN) / (bb.w || 1), (H - 2 * MARGIN) / (bb.h || 1))));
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
    markRunning();
    layout.setVisible(visibleMask(visible), alpha);
  };

  // The node under the pointer follows the layout, unless the pointer holds it.
  const syncProbe = () => {
    const cy = cyRef.current;
    const i = probeRef.current;
    if (!cy || i < 0) return;
    const el = cy.$id(nodesRef.current[i].id);
    if (el.nonempty() && !el.grabbed()) el.position({ x: nodesRef.current[i].x, y: nodesRef.current[i].y });
  };

  // The layout runs again: not settled until it ends, and a picture of an earlier end that
  // lands after this does not say otherwise.
  const runs = useRef(0);
  const markRunning = () => {
    runs.current++;
    box.current?.setAttribute("data-settled", "false");
  };

  // `done`: once the picture is on the canvas (the layer makes it in steps).
  const drawLayer = (done?: () => void) => {
    const cy = cyRef.current;
    const layer = layerRef.current;
    if (!cy || !layer) {
      done?.();
      return;
    }
    if (sharpenTimer.current !== null) clearTimeout(sharpenTimer.current);
    sharpenTimer.current = null;
    syncProbe();
    layer.draw({ zoom: cy.zoom(), pan: cy.pan() }, () => {
      const el = box.current as (HTMLDivElement & { __graph?: LargeGraphProbe }) | null;
      if (el?.__graph && el.__graph.firstFrameAt === null) {
        el.__graph.firstFrameAt = performance.now();
        el.setAttribute("data-first-frame", String(Math.round(el.__graph.firstFrameAt)));
      }
      done?.();
    });
  };
  // On the next animation frame, once, however often it is asked for before.
  const drawLayerSoon = () => {
    if (!layerRef.current || frameRef.current !== null) return;
    frameRef.current = requestAnimationFrame(() => {
      frameRef.current = null;
      drawLayer();
    });
  };
  const sharpenSoon = () => {
    if (!layerRef.current) return;
    if (sharpenTimer.current !== null) clearTimeout(sharpenTimer.current);
    sharpenTimer.current = setTimeout(() => {
      sharpenTimer.current = null;
      drawLayer();
    }, SHARPEN_MS);
  };

  const restyle = () => {
    const cy = cyRef.current;
    if (!cy) return;
    const { index, match, selectedIds } = latest.current;
    const related = relatedTo(selectedIds, index);
    const layer = layerRef.current;
    if (layer) {
      layer.style(idsRef.current, match, selectedIds, related);
      // A node that no longer takes pointer events leaves cytoscape.
      if (probeRef.current >= 0 && layer.nodeCodes[probeRef.current] === 0) setProbe(-1);
      drawLayer();
      return;
    }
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

  // Large graphs: node `i` (or none) becomes the one cytoscape holds, where the layer draws it.
  const setProbe = (i: number) => {
    const cy = cyRef.current;
    if (!cy || i === probeRef.current) return;
    const nodes = nodesRef.current;
    if (probeRef.current >= 0) {
      const old = cy.$id(nodes[probeRef.current].id);
      if (old.grabbed()) return;
      cy.remove(old);
      setTip(null);
    }
    probeRef.current = i;
    if (i < 0) return;
    const { index } = latest.current;
    const id = nodes[i].id;
    const type = index.types.get(id) ?? "paper";
    const data: Record<string, unknown> = { id, type, label: "" };
    if (type === "paper") {
      const p = index.papers.get(id);
      data.label = p?.label ?? "";
      data.source_id = p?.source_id;
    } else if (type === "author") {
      const a = index.authors.get(id);
      data.label = a?.label ?? "";
      data.author_id = a?.author_id;
    } else data.label = index.tags.get(id)?.label ?? "";
    const [hw, hh] = layerRef.current?.extent(i) ?? [10, 10];
    // Its body in cytoscape is the one the layer draws, so both agree on what the pointer is on.
    const shape = type === "paper" ? "ellipse" : type === "author" ? "diamond" : "round-rectangle";
    cy.add({ group: "nodes", data, position: { x: nodes[i].x, y: nodes[i].y } }).style({ shape, width: 2 * hw, height: 2 * hh });
  };

  // Build on every new answer.
  useEffect(() => {
    let cancelled = false;
    let worker: Worker | null = null;
    let redrawTimer: ReturnType<typeof setTimeout> | null = null;
    const wrapper = box.current?.parentElement ?? null;
    let pointerProbe: ((e: MouseEvent | TouchEvent) => void) | null = null;
    const { view } = props;
    void (async () => {
      mark("mounted");
      await fontReady();
      if (cancelled || !box.current) return;
      mark("font");
      const previous = new Map<string, Point>();
      for (const [id, n] of simNodes) previous.set(id, { x: n.x, y: n.y });
      const hadPrevious = previous.size > 0;
      layoutRef.current?.stop();
      cyRef.current?.destroy();
      setTip(null);
      const ids = [...view.papers.map((p) => p.id), ...view.authors.map((a) => a.id), ...view.tags.map((t) => t.id)];
      const large = ids.length > LARGE_GRAPH;
      largeRef.current = large;
      probeRef.current = -1;
      const placed = placeNodes(ids, view.edges, previous, graphRandom());
      mark("placed");
      const elements: ElementDefinition[] = [];
      if (!large) {
        for (const p of view.papers) elements.push({ group: "nodes", data: { id: p.id, type: "paper", label: p.label, source_id: p.source_id }, position: { ...placed.get(p.id)! } });
        for (const a of view.authors) elements.push({ group: "nodes", data: { id: a.id, type: "author", label: a.label, author_id: a.author_id }, position: { ...placed.get(a.id)! } });
        for (const t of view.tags) elements.push({ group: "nodes", data: { id: t.id, type: "tag", label: t.label }, position: { ...placed.get(t.id)! } });
        view.edges.forEach((e, i) => elements.push({ group: "edges", data: { id: `e${i}`, source: e.source, target: e.target } }));
      }
      const cy = cytoscape({
        container: box.current,
        elements,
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
      idsRef.current = ids;
      const edges = edgeIndex(ids, view.edges);
      const indexOf = new Map<string, number>();
      nodes.forEach((n, i) => indexOf.set(n.id, i));
      layerRef.current = null;
      if (large && layerCanvas.current) {
        const kinds = new Uint8Array(ids.length);
        const labels: string[] = [];
        for (const p of view.papers) labels.push(p.label ?? "");
        for (const a of view.authors) labels.push(a.label ?? "");
        for (const t of view.tags) labels.push(t.label ?? "");
        kinds.fill(PAPER, 0, view.papers.length);
        kinds.fill(AUTHOR, view.papers.length, view.papers.length + view.authors.length);
        kinds.fill(TAG, view.papers.length + view.authors.length);
        const layer = new GraphLayer(layerCanvas.current, nodes, edges, kinds, labels);
        layer.colours = layerColours(latest.current.theme);
        layerRef.current = layer;
        const probe: LargeGraphProbe = {
          count: nodes.length,
          position: (id) => {
            const i = indexOf.get(id);
            return i === undefined ? null : { x: nodes[i].x, y: nodes[i].y };
          },
          renderedPosition: (id) => {
            const i = indexOf.get(id);
            if (i === undefined) return null;
            const z = cy.zoom();
            const pan = cy.pan();
            return { x: nodes[i].x * z + pan.x, y: nodes[i].y * z + pan.y };
          },
          opacity: (id) => {
            const i = indexOf.get(id);
            return i === undefined ? null : OPACITY[layer.nodeCodes[i]];
          },
          firstFrameAt: null,
        };
        (box.current as HTMLDivElement & { __graph?: LargeGraphProbe }).__graph = probe;
      }
      if (hadPrevious && savedViewport) cy.viewport(savedViewport);
      else fit();
      fitAtEnd.current = !hadPrevious;

      // Positions from the layout: into cytoscape on every tick for a small graph; for a large
      // one, onto the layer whenever the worker sends them, after the pause above, and the worker
      // sends the next only once these are drawn.
      let drawnAt = 0;
      let drawTook = 0;
      let drawing = false;
      const byIndex = large ? [] : nodes.map((n) => cy.$id(n.id));
      const events: LayoutEvents = {
        positions(done) {
          if (!large) {
            cy.batch(() => {
              for (let i = 0; i < nodes.length; i++) byIndex[i].position({ x: nodes[i].x, y: nodes[i].y });
            });
            return;
          }
          // On the page's own thread (no worker) ticks come faster than they are drawn.
          if (redrawTimer !== null || drawing) return;
          const wait = Math.max(0, drawnAt + Math.max(REDRAW_MS, drawTook) - performance.now());
          redrawTimer = setTimeout(() => {
            redrawTimer = null;
            if (cancelled) return;
            drawing = true;
            const begun = performance.now();
            drawLayer(() => {
              drawing = false;
              drawnAt = performance.now();
              drawTook = drawnAt - begun;
              done();
            });
          }, wait);
        },
        end() {
          if (redrawTimer !== null) clearTimeout(redrawTimer);
          redrawTimer = null;
          if (fitAtEnd.current) {
            fitAtEnd.current = false;
            fit();
          }
          // Screenshots of a seeded layout are taken once it has come to rest and is drawn.
          const run = runs.current;
          drawLayer(() => {
            if (run === runs.current && !cancelled) box.current?.setAttribute("data-settled", "true");
          });
        },
      };
      const f = latest.current.forces;
      const visible = visibleSet(latest.current.match);
      visibleRef.current = visible;
      markRunning();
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

      // Large graphs: before cytoscape sees a pointer event, the node under the pointer is put
      // into it (capture on the wrapper runs ahead of cytoscape's own handlers).
      if (large && wrapper) {
        pointerProbe = (e: MouseEvent | TouchEvent) => {
          const layer = layerRef.current;
          const el = box.current;
          const at = "touches" in e ? e.touches[0] : e;
          if (!layer || !el || !at) return;
          const r = el.getBoundingClientRect();
          const z = cy.zoom();
          const pan = cy.pan();
          setProbe(layer.hit((at.clientX - r.left - pan.x) / z, (at.clientY - r.top - pan.y) / z));
        };
        for (const type of ["mousemove", "mousedown", "touchstart", "contextmenu"]) wrapper.addEventListener(type, pointerProbe as EventListener, true);
      }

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
          drawLayerSoon();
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
        if (large) {
          layerRef.current?.follow({ zoom: cy.zoom(), pan: cy.pan() });
          sharpenSoon();
        }
      });

      mark("ready");
      restyle();
      setBuilt((b) => b + 1);
    })();
    return () => {
      cancelled = true;
      const cy = cyRef.current;
      if (cy) savedViewport = { zoom: cy.zoom(), pan: { ...cy.pan() } };
      if (redrawTimer !== null) clearTimeout(redrawTimer);
      if (sharpenTimer.current !== null) clearTimeout(sharpenTimer.current);
      sharpenTimer.current = null;
      if (frameRef.current !== null) cancelAnimationFrame(frameRef.current);
      frameRef.current = null;
      if (pointerProbe && wrapper) for (const type of ["mousemove", "mousedown", "touchstart", "contextmenu"]) wrapper.removeEventListener(type, pointerProbe as EventListener, true);
      layerRef.current?.stop();
      layerRef.current = null;
      layoutRef.current?.stop();
      worker?.terminate();
      cy?.destroy();
      cyRef.current = null;
      layoutRef.current = null;
      visibleRef.current = null;
      probeRef.current = -1;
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
    if (layerRef.current) layerRef.current.colours = layerColours(props.theme);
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
      sharpenSoon();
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
      markRunning();
      layout.scatter(visibleMask(visible), 1);
      drawLayerSoon();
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
      <canvas ref={layerCanvas} aria-hidden="true" style={{ position: "absolute", inset: 0, width: "100%", height: "100%", pointerEvents: "none" }} />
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
