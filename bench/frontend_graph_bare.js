// The baseline beside the graph page: the same /api/graph answer drawn the plain way, cytoscape
// with the page's style sheet and d3-force's own forces (forceManyBody, forceCollide, forceLink,
// forceX/Y with the page's default constants), every tick's positions handed to cytoscape in
// one batch, all on the main thread. Bundled and served by frontend_graph_open.mjs.
import cytoscape from "cytoscape";
import { forceCollide, forceLink, forceManyBody, forceSimulation, forceX, forceY } from "d3-force";

const FONT = "Inter, system-ui, sans-serif";
const style = [
  { selector: "node", style: { "font-family": FONT, "min-zoomed-font-size": 7, "font-weight": 600, color: "#1f2328", "text-outline-color": "#ffffff", "text-outline-width": 2.5 } },
  { selector: 'node[type="paper"]', style: { shape: "ellipse", width: 20, height: 20, "background-color": "#3b6fd8", "border-width": 1.5, "border-color": "#ffffff", label: "data(label)", "text-halign": "right", "text-valign": "center", "text-margin-x": 8, "font-size": 13, "text-max-width": "180px", "text-wrap": "ellipsis" } },
  { selector: 'node[type="author"]', style: { shape: "diamond", width: 14, height: 14, "background-color": "#e8a838", label: "data(label)", "text-halign": "right", "text-valign": "center", "text-margin-x": 7, "font-size": 12, "text-max-width": "140px", "text-wrap": "ellipsis" } },
  { selector: 'node[type="tag"]', style: { shape: "round-rectangle", width: "label", height: 20, padding: "7px", "background-color": "#2e9e5b", label: "data(label)", "text-halign": "center", "text-valign": "center", color: "#ffffff", "font-size": 12, "text-outline-color": "rgba(0,0,0,0.55)", "text-outline-width": 1.5 } },
  { selector: "edge", style: { width: 1.5, "line-color": "#d0d7de", "curve-style": "haystack" } },
];

const spread = () => (Math.random() - 0.5) * 800;

window.runBare = async () => {
  const box = document.getElementById("cy");
  const view = await (await fetch("/api/graph")).json();
  window.__bench.dataAt = performance.now();
  const nodes = [
    ...view.papers.map((p) => ({ id: p.id, type: "paper", label: p.label })),
    ...view.authors.map((a) => ({ id: a.id, type: "author", label: a.label })),
    ...view.tags.map((t) => ({ id: t.id, type: "tag", label: t.label })),
  ].map((n) => ({ ...n, x: spread(), y: spread() }));
  const elements = [
    ...nodes.map((n) => ({ group: "nodes", data: { id: n.id, type: n.type, label: n.label }, position: { x: n.x, y: n.y } })),
    ...view.edges.map((e, i) => ({ group: "edges", data: { id: `e${i}`, source: e.source, target: e.target } })),
  ];
  const cy = cytoscape({ container: box, elements, style, layout: { name: "preset" }, minZoom: 0.05, maxZoom: 10, textureOnViewport: true, hideEdgesOnViewport: true });
  window.__bench.watch(cy);
  const byId = new Map();
  cy.nodes().forEach((n) => byId.set(n.id(), n));
  const sim = forceSimulation(nodes)
    .velocityDecay(0.4)
    .force("link", forceLink(view.edges.map((e) => ({ source: e.source, target: e.target }))).id((d) => d.id).distance(70).strength(0.3))
    .force("charge", forceManyBody().strength(-180))
    .force("x", forceX(0).strength(0.05))
    .force("y", forceY(0).strength(0.05))
    .force("collision", forceCollide(14));
  sim.on("tick", () => {
    window.__bench.ticks++;
    cy.batch(() => {
      for (const n of nodes) byId.get(n.id).position({ x: n.x, y: n.y });
    });
  });
  sim.on("end", () => {
    cy.fit(undefined, 40);
    box.setAttribute("data-settled", "true");
  });
};
