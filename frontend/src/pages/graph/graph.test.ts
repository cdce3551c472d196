import { describe, expect, it } from "vitest";
import { forceCollide, forceManyBody, forceSimulation } from "d3-force";
import { ChargeKernel, CollideForce, ManyBodyForce, runChargeJob, type SimNode } from "./forces";
import { AUTHOR, GraphLayer, OPACITY, PAPER, TAG } from "./graphLayer";
import { Layout, edgeIndex } from "./layout";
import { LineMask, rgbaOf } from "./lineRaster";
import { LayoutHost, TickChooser, packState, unpackState, type ChargeHelper, type FromLayout } from "./layoutHost";
import { PointQuadTree } from "./quadtree";
import { graphRandom, mulberry32, placeNodes, seedOf } from "./random";
import {
  DEFAULT_FILTER,
  DEFAULT_FORCES,
  StaleTracker,
  buildIndex,
  computeMatch,
  cutSummary,
  edgeOpacity,
  nodeOpacity,
  overlayFor,
  relatedTo,
  type GraphFilter,
  type GraphView,
} from "./model";

const paper = (id: string, over: Partial<GraphView["papers"][number]> = {}) => ({
  id,
  source_fk: Number(id),
  source_id: `doi:${id}`,
  label: `Paper ${id}`,
  category: null,
  tags: [],
  tag_keys: [],
  has_pdf: false,
  published: null,
  summary: null,
  project_ids: [],
  author_keys: [],
  ...over,
});

const view: GraphView = {
  papers: [
    paper("1", { tag_keys: ["a", "b"], published: "2020-05-01", project_ids: [7] }),
    paper("2", { tag_keys: ["c"], published: "2010-01-01" }),
    paper("3", { tag_keys: ["a"], published: null, project_ids: [8] }),
    paper("4", { tag_keys: ["b"], published: "2022-01-01" }),
  ],
  authors: [{ id: "author::1", author_id: 1, label: "Ann", paper_count: 2 }],
  tags: ["a", "b", "c"].map((k) => ({ id: `tag::${k}`, key: k, label: k, paper_count: 1 })),
  projects: [
    { id: 7, name: "Reading group", color: "#5b8dee", tags: ["ML"], on_graph: true },
    { id: 8, name: "Thesis", color: "#4caf88", tags: [], on_graph: true },
  ],
  edges: [
    { source: "1", target: "author::1" },
    { source: "3", target: "author::1" },
    { source: "1", target: "tag::a" },
    { source: "1", target: "tag::b" },
    { source: "2", target: "tag::c" },
    { source: "3", target: "tag::a" },
    { source: "4", target: "tag::b" },
  ],
  categories: [],
};
const index = buildIndex(view);
const match = (f: Partial<GraphFilter>) => computeMatch(view, index, { ...DEFAULT_FILTER, ...f });

describe("graph match", () => {
  it.each<[string, Partial<GraphFilter>, string[]]>([
    ["(a AND b) OR c, left to right", { tagRows: [{ op: "AND", tag: " A " }, { op: "AND", tag: "b" }, { op: "OR", tag: "C" }] }, ["1", "2"]],
    ["a OR b AND c is (a OR b) AND c", { tagRows: [{ op: "AND", tag: "a" }, { op: "OR", tag: "b" }, { op: "AND", tag: "c" }] }, []],
    ["dateless papers pass both bounds", { dateFrom: "2015-01-01", dateTo: "2021-01-01" }, ["1", "3"]],
    ["project names by substring", { projectNames: ["READING"] }, ["1"]],
    ["project tags, any case", { projectTags: ["ml"] }, ["1"]],
    ["a project row matching nothing keeps nothing", { projectNames: ["nope"] }, []],
  ])("%s", (_n, f, ids) => {
    expect([...match(f).papers].sort()).toEqual(ids);
  });

  it("takes the authors and tags next to the matching papers", () => {
    const m = match({ tagRows: [{ op: "AND", tag: "c" }] });
    expect([...m.tags]).toEqual(["tag::c"]);
    expect(m.authors.size).toBe(0);
    expect(m.drawnCount).toBe(2);
  });

  it.each<[string, Partial<GraphFilter>, string | null]>([
    ["all three off", { showPapers: false, showAuthors: false, showTags: false }, "Papers, Authors and Tags are switched off under Filters › Visibility."],
    ["papers and tags off, no author matches", { showPapers: false, showTags: false, tagRows: [{ op: "AND", tag: "c" }] }, "Papers and Tags are switched off under Filters › Visibility."],
    ["nothing matches", { title: "zzz" }, "No papers match the active filters."],
    ["papers off, authors and tags drawn", { showPapers: false }, null],
  ])("overlay: %s", (_n, f, text) => {
    expect(overlayFor(match(f), { ...DEFAULT_FILTER, ...f }, false)?.text ?? null).toBe(text);
  });

  it("hints at hidden single-paper authors only while they are hidden", () => {
    const f = { ...DEFAULT_FILTER, author: "solo" };
    expect(overlayFor(match(f), f, true)?.singleAuthorHint).toBe(true);
    expect(overlayFor(match(f), f, false)?.singleAuthorHint).toBe(false);
  });

  it("opacity: hidden, dimmed, isolated, related and unrelated", () => {
    const sel = new Set(["2"]);
    const rel = relatedTo(sel, index);
    const m = match({ tagRows: [{ op: "AND", tag: "a" }] });
    expect(nodeOpacity("1", index, m, new Set(), new Set())).toBe(1);
    expect(nodeOpacity("2", index, m, new Set(), new Set())).toBe(0.08);
    expect(nodeOpacity("2", index, { ...m, isolate: true }, new Set(), new Set())).toBe(0);
    expect(nodeOpacity("1", index, m, sel, rel)).toBe(0.28);
    const all = match({});
    expect(nodeOpacity("tag::c", index, all, sel, rel)).toBe(1);
    expect(nodeOpacity("tag::c", index, { ...all, hiddenTypes: new Set(["tag"]) }, sel, rel)).toBe(0);
  });

  it("stale mark: a change during a fetch keeps it", () => {
    const s = new StaleTracker();
    s.bump();
    s.fetchStarted();
    s.bump();
    s.dataArrived();
    expect(s.stale).toBe(true);
    s.fetchStarted();
    s.dataArrived();
    expect(s.stale).toBe(false);
  });

  it.each([
    ["short text keeps its blanks collapsed", "a  b\n c", "a b c"],
    ["cut back to the last blank past 60 %", `${"x".repeat(200)} ${"y".repeat(100)}`, `${"x".repeat(200)}…`],
    ["a blank before 60 % is not used", `${"x".repeat(100)} ${"y".repeat(200)}`, `${"x".repeat(100)} ${"y".repeat(159)}…`],
  ])("tooltip summary: %s", (_n, text, want) => {
    expect(cutSummary(text)).toBe(want);
  });
});

describe("layout random numbers and placement", () => {
  it("Mulberry32 gives the published values", () => {
    const r = mulberry32(1);
    expect(r()).toBeCloseTo(0.6270739405881613, 15);
    expect(r()).toBeCloseTo(0.002735721180215478, 15);
    const z = mulberry32(0);
    expect(z()).toBeCloseTo(0.26642920868471265, 15);
  });

  it.each([
    ["42", 42],
    ["17abc", 17],
    ["abc", 0],
    ["-1", 4294967295],
  ])("seed of %j is %d", (text, seed) => {
    expect(seedOf(text)).toBe(seed);
  });

  it("a stored seed repeats, an empty one uses the platform source", () => {
    const store = (v: string | null) => ({ getItem: () => v });
    expect(graphRandom(store("7"))()).toBe(mulberry32(7)());
    expect(graphRandom(store(""))).toBe(Math.random);
    expect(graphRandom(null)).toBe(Math.random);
  });

  it("placeNodes under a seed: same layout twice, kept positions, new nodes beside their neighbours", () => {
    const ids = ["p1", "p2", "a1", "t1"];
    const edges = [
      { source: "p1", target: "a1" },
      { source: "p2", target: "a1" },
      { source: "p1", target: "ghost" },
    ];
    const one = placeNodes(ids, edges, new Map(), mulberry32(3));
    expect(placeNodes(ids, edges, new Map(), mulberry32(3))).toEqual(one);
    for (const p of one.values()) expect(Math.max(Math.abs(p.x), Math.abs(p.y))).toBeLessThanOrEqual(400);
    const again = placeNodes(ids, edges, new Map([["p1", { x: 1000, y: 1000 }]]), mulberry32(3));
    expect(again.get("p1")).toEqual({ x: 1000, y: 1000 });
    const a1 = again.get("a1")!;
    expect(Math.abs(a1.x - 1000)).toBeLessThanOrEqual(20);
    // p2 was placed only in the second round, beside a1.
    expect(Math.abs(again.get("p2")!.x - a1.x)).toBeLessThanOrEqual(20);
    // t1 has no neighbour and keeps its random place.
    expect(Math.abs(again.get("t1")!.x)).toBeLessThanOrEqual(400);
  });
});

describe("PointQuadTree", () => {
  it("chains coincident points, stops splitting at depth 23 and leaves out non-finite points", () => {
    const xs = [0, 0.5, 0.5, 1, 0.25, 0.25 + 1e-12, NaN, Infinity];
    const ys = [0, 0.5, 0.5, 1, 0.25, 0.25, 3, 0];
    const t = new PointQuadTree().build(xs, ys);
    expect(t.leafOf(1).sort()).toEqual([1, 2]);
    expect(t.leafOf(4).sort()).toEqual([4, 5]);
    expect(t.maxDepth()).toBe(23);
    expect(t.count[0]).toBe(6);
    expect(t.size[0]).toBe(1);
  });

  it("grows past 256 cells and keeps counts and means", () => {
    const n = 3000;
    const xs = Float64Array.from({ length: n }, (_, i) => Math.cos(i) * i);
    const ys = Float64Array.from({ length: n }, (_, i) => Math.sin(i * 1.3) * i);
    const t = new PointQuadTree().build(xs, ys);
    expect(t.capacity).toBeGreaterThan(256);
    expect(t.count[0]).toBe(n);
    expect(t.mx[0]).toBeCloseTo(xs.reduce((a, b) => a + b, 0) / n, 9);
    const r = new PointQuadTree().build([], []);
    expect(r.cells).toBe(0);
  });
});

function cloud(n: number, seed: number): SimNode[] {
  const r = mulberry32(seed);
  return Array.from({ length: n }, (_, i) => ({ id: String(i), x: (r() - 0.5) * 600, y: (r() - 0.5) * 600, vx: 0, vy: 0 }));
}

function brute(nodes: SimNode[], strength: number, alpha: number): Array<[number, number]> {
  return nodes.map((a) => {
    let vx = 0;
    let vy = 0;
    for (const b of nodes) {
      if (a === b) continue;
      const dx = b.x - a.x;
      const dy = b.y - a.y;
      let l = dx * dx + dy * dy;
      if (l < 1) l = Math.sqrt(l);
      vx += (dx * strength * alpha) / l;
      vy += (dy * strength * alpha) / l;
    }
    return [vx, vy];
  });
}

const run = (nodes: SimNode[], force: { (a: number): void; initialize(n: SimNode[], r: () => number): void; setNodes(n: SimNode[]): void }, alpha = 1) => {
  force.initialize(nodes, mulberry32(9));
  force.setNodes(nodes);
  force(alpha);
  return nodes.map((n) => [n.vx, n.vy]);
};

describe("forces", () => {
  it("ManyBodyForce at a small angle equals the direct sum, a node without a position left out", () => {
    const nodes = cloud(300, 5);
    const want = brute(nodes, -180, 0.7);
    // Placed first and last, where a walk in the tree's order would drop or repeat a node.
    const lost = (): SimNode => ({ id: "lost", x: NaN, y: 0, vx: 0, vy: 0 });
    const all = [lost(), ...nodes, lost()];
    const got = run(all, ManyBodyForce(-180, 0.01), 0.7);
    expect([got[0], got[all.length - 1]]).toEqual([
      [0, 0],
      [0, 0],
    ]);
    got.slice(1, -1).forEach(([x, y], i) => {
      expect(x).toBeCloseTo(want[i][0], 4);
      expect(y).toBeCloseTo(want[i][1], 4);
    });
  });

  it("ManyBodyForce at 0.9 stays close to d3's forceManyBody on the same positions", () => {
    const ours = cloud(2000, 11);
    const theirs = ours.map((n) => ({ ...n }));
    run(ours, ManyBodyForce(-180));
    const d3 = forceManyBody<SimNode>().strength(-180);
    forceSimulation(theirs).stop().force("charge", d3);
    d3(1);
    const exact = brute(cloud(2000, 11), -180, 1);
    const err = (a: SimNode[]) => {
      let e = 0;
      let norm = 0;
      a.forEach((n, i) => {
        e += (n.vx - exact[i][0]) ** 2 + (n.vy - exact[i][1]) ** 2;
        norm += exact[i][0] ** 2 + exact[i][1] ** 2;
      });
      return Math.sqrt(e / norm);
    };
    expect(err(ours)).toBeLessThan(0.05);
    expect(err(ours)).toBeLessThan(err(theirs) * 2);
  });

  // The charge force's grouped sums against a walk down the same tree for each point on its own
  // (opening a cell while its width² / θ² is not below the squared distance from the point to
  // the cell's mean), both against the exact sums: ours must be about as close, on the shapes a
  // library graph takes (hubs with dense crowds round them, far-apart clusters, points in a row,
  // points a hair apart).
  const walkPerPoint = (nodes: SimNode[], strength: number, theta: number): Array<[number, number]> => {
    const xs = nodes.map((n) => n.x);
    const ys = nodes.map((n) => n.y);
    const t = new PointQuadTree().build(xs, ys);
    return nodes.map((_, i) => {
      let vx = 0;
      let vy = 0;
      const pull = (dx: number, dy: number, w: number) => {
        let l = dx * dx + dy * dy;
        if (l < 1) l = Math.sqrt(l);
        vx += (dx * w * strength) / l;
        vy += (dy * w * strength) / l;
      };
      const stack = [0];
      while (stack.length > 0) {
        const c = stack.pop()!;
        const dx = t.mx[c] - xs[i];
        const dy = t.my[c] - ys[i];
        if ((t.size[c] * t.size[c]) / (theta * theta) < dx * dx + dy * dy) {
          pull(dx, dy, t.count[c]);
          continue;
        }
        for (let q = 0; q < 4; q++) {
          const slot = t.child[4 * c + q];
          if (slot > 0) stack.push(slot);
          else if (slot < 0) for (let j = -slot - 1; j >= 0; j = t.next[j]) if (j !== i) pull(xs[j] - xs[i], ys[j] - ys[i], 1);
        }
      }
      return [vx, vy];
    });
  };
  it.each<[string, () => SimNode[]]>([
    ["a uniform cloud", () => cloud(3000, 21)],
    [
      "tight clusters far apart",
      () =>
        cloud(2400, 22).map((n, i) => {
          const c = i % 6;
          return { ...n, x: n.x / 40 + (c % 3) * 900, y: n.y / 40 + Math.floor(c / 3) * 1400 };
        }),
    ],
    ["crowds round a few hubs", () => cloud(2500, 23).map((n, i) => (i % 5 === 0 ? n : { ...n, x: n.x / 25 + (i % 7) * 60, y: n.y / 25 - (i % 7) * 45 }))],
    ["a row, and points a hair apart", () => cloud(1500, 24).map((n, i) => (i % 3 === 0 ? { ...n, y: 7 } : i % 10 === 1 ? { ...n, x: 5 + i * 1e-7, y: 5 - i * 1e-7 } : n))],
  ])("ManyBodyForce at 0.9 is about as close to the exact sums as a walk per point: %s", (_name, make) => {
    const nodes = make();
    const exact = brute(nodes, -180, 1);
    const each = walkPerPoint(nodes, -180, 0.9);
    const ours = run(nodes, ManyBodyForce(-180));
    const err = (got: number[][]) => {
      let e = 0;
      let norm = 0;
      got.forEach(([x, y], i) => {
        e += (x - exact[i][0]) ** 2 + (y - exact[i][1]) ** 2;
        norm += exact[i][0] ** 2 + exact[i][1] ** 2;
      });
      return Math.sqrt(e / norm);
    };
    expect(err(ours)).toBeLessThanOrEqual(err(each) * 1.1);
  });

  it("CollideForce pushes overlapping nodes apart, as d3's forceCollide does", () => {
    const nodes: SimNode[] = [
      { id: "a", x: 0, y: 0, vx: 0, vy: 0 },
      { id: "b", x: 10, y: 0, vx: 0, vy: 0 },
      { id: "c", x: 500, y: 500, vx: 0, vy: 0 },
    ];
    const copy = nodes.map((n) => ({ ...n }));
    run(nodes, CollideForce(14));
    expect(nodes[0].vx).toBeCloseTo(-9, 9);
    expect(nodes[1].vx).toBeCloseTo(9, 9);
    expect(nodes[2].vx).toBe(0);
    const d3 = forceCollide<SimNode>(14);
    forceSimulation(copy).stop().force("collide", d3);
    d3(1);
    expect(copy[0].vx).toBeCloseTo(nodes[0].vx, 9);
  });

  // Every pair in contact, found by comparing all pairs: the grid must find the same ones, and
  // so must the tree it falls back to when a far node would make the grid too large.
  it.each<[string, () => SimNode[]]>([
    ["a dense cloud (many pairs per node)", () => cloud(400, 3).map((n) => ({ ...n, x: n.x / 4, y: n.y / 4, vx: 1, vy: -0.5 }))],
    ["pairs across cell borders and at the bounds", () => Array.from({ length: 60 }, (_, i) => ({ id: String(i), x: (i % 10) * 27.5 + i * 1e-3, y: Math.floor(i / 10) * 27.9 + i * 2e-3, vx: 0, vy: 0 }))],
    ["a node dragged far away", () => [...cloud(300, 4).map((n) => ({ ...n, x: n.x / 3, y: n.y / 3 })), { id: "far", x: 4e6, y: -3e6, vx: 0, vy: 0 }, { id: "near far", x: 4e6 + 5, y: -3e6 + 3, vx: 0, vy: 0 }]],
    ["a node without a position", () => [...cloud(100, 6).map((n) => ({ ...n, x: n.x / 5, y: n.y / 5 })), { id: "lost", x: NaN, y: 3, vx: 0, vy: 0 }]],
  ])("CollideForce pushes exactly the pairs in contact: %s", (_name, make) => {
    const nodes = make();
    const want = nodes.map((n) => [n.vx, n.vy]);
    const px = nodes.map((n) => n.x + n.vx);
    const py = nodes.map((n) => n.y + n.vy);
    let pairs = 0;
    for (let i = 0; i < nodes.length; i++)
      for (let j = i + 1; j < nodes.length; j++) {
        const dx = px[i] - px[j];
        const dy = py[i] - py[j];
        const l = dx * dx + dy * dy;
        if (!(l < 784)) continue;
        pairs++;
        const d = Math.sqrt(l);
        const f = ((28 - d) / d) * 0.5;
        want[i][0] += dx * f;
        want[i][1] += dy * f;
        want[j][0] -= dx * f;
        want[j][1] -= dy * f;
      }
    expect(pairs).toBeGreaterThan(5);
    const got = run(nodes, CollideForce(14));
    got.forEach(([x, y], i) => {
      expect(x).toBeCloseTo(want[i][0], 9);
      expect(y).toBeCloseTo(want[i][1], 9);
    });
  });

  it("CollideForce leaves a settled cloud with no pair closer than the contact distance after a few rounds", () => {
    const nodes = cloud(200, 2).map((n) => ({ ...n, x: n.x / 10, y: n.y / 10 }));
    const f = CollideForce(14);
    f.initialize(nodes, mulberry32(1));
    f.setNodes(nodes);
    for (let k = 0; k < 300; k++) {
      f(1);
      for (const n of nodes) {
        n.x += n.vx;
        n.y += n.vy;
        n.vx = n.vy = 0;
      }
    }
    let closest = Infinity;
    for (let i = 0; i < nodes.length; i++)
      for (let j = i + 1; j < nodes.length; j++) closest = Math.min(closest, Math.hypot(nodes[i].x - nodes[j].x, nodes[i].y - nodes[j].y));
    expect(closest).toBeGreaterThan(27);
  });
});

describe("layout worker", () => {
  // A seeded graph of 40 papers, 12 authors and 4 tags, run to rest once by `Layout` stepped as
  // d3's timer steps it on the page's thread, once through the worker's message protocol, with
  // a filter change part-way; the worker's end state must be the same numbers, not near ones.
  const ids = [...Array.from({ length: 40 }, (_, i) => `p${i}`), ...Array.from({ length: 12 }, (_, i) => `author::${i}`), ...Array.from({ length: 4 }, (_, i) => `tag::${i}`)];
  const edgeList = Array.from({ length: 40 }, (_, i) => [
    { source: `p${i}`, target: `author::${i % 12}` },
    { source: `p${i}`, target: `author::${(i * 7) % 12}` },
    { source: `p${i}`, target: `tag::${i % 4}` },
  ]).flat();
  // Two papers start on one spot, so the forces draw jitter from the simulation's random source
  // and every share of the charge sums must leave those draws to the layout itself, in order.
  const start = () => {
    const placed = placeNodes(ids, edgeList, new Map(), mulberry32(42));
    placed.set("p1", { ...placed.get("p0")! });
    return ids.map((id): SimNode => ({ id, x: placed.get(id)!.x, y: placed.get(id)!.y, vx: 0, vy: 0, fx: null, fy: null, filterPinned: false }));
  };
  const all = new Uint8Array(ids.length).fill(1);
  const fewer = all.map((_, i) => (ids[i] === "tag::1" || ids[i] === "author::3" ? 0 : 1));
  const CHANGE_AT = 25;

  // A helper stand-in: sums its share with its own kernel over a copy of what it was sent, at
  // once, later (its answer queued behind the page's messages), or never, failing instead.
  type Answer = "at once" | "later" | "fails";
  let posted = 0;
  const helper = (answer: Answer, later: (f: () => void) => void): ChargeHelper => {
    const kernel = new ChargeKernel();
    const h: ChargeHelper = {
      onresult: null,
      onfail: null,
      post: (m) => {
        posted++;
        const job = { ...m.job, xs: m.job.xs.slice(), ys: m.job.ys.slice() };
        if (answer === "fails") return later(() => h.onfail?.());
        const reply = () => h.onresult?.({ id: m.id, ...runChargeJob(kernel, job) });
        if (answer === "later") later(reply);
        else reply();
      },
    };
    return h;
  };

  it.each<[string, Answer | null, number, boolean]>([
    ["alone", null, 0, false],
    ["three helpers answering at once", "at once", 3, false],
    ["two helpers answering later, the filter change waiting for a tick in flight", "later", 2, false],
    ["a helper that fails to load", "fails", 1, false],
    ["helpers taken or not as the tick times have it", "at once", 2, true],
  ])("ends where the page's own thread ends, with a filter change on the way: %s", (_name, answer, count, adaptive) => {
    posted = 0;
    const edges = edgeIndex(ids, edgeList);
    const direct = start();
    const layout = new Layout(direct, DEFAULT_FORCES);
    layout.setVisible(all, edges);
    layout.sim.alpha(1);
    let ticks = 0;
    for (;;) {
      if (ticks === CHANGE_AT) {
        layout.setVisible(fewer, edges);
        layout.sim.alpha(0.3);
      }
      ticks++;
      if (layout.step()) break;
    }

    // One tick per slice: the clock moves past the slice on every reading.
    let clock = 0;
    const queue: Array<() => void> = [];
    let answers = 0;
    const later = (f: () => void) => {
      answers++;
      queue.push(() => {
        answers--;
        f();
      });
    };
    const got: FromLayout[] = [];
    const helpers = answer ? Array.from({ length: count }, () => helper(answer, later)) : [];
    // Shared ticks read the clock more often than lone ones, so the adaptive host takes both.
    const host = new LayoutHost((m) => got.push(m), (run) => void queue.push(run), () => (clock += adaptive && clock % 3000 === 0 ? 1 : 1000), helpers, 0, adaptive);
    const nodes = start();
    host.receive({ type: "start", ids, state: packState(nodes), edges, forces: DEFAULT_FORCES, visible: all, alpha: 1 });
    let changed = false;
    while (queue.length > 0) {
      const drawn = got.filter((m) => m.type === "positions").length;
      // Answers due: the change arrives while that tick is in flight, one tick early, and must
      // wait for it.
      if (!changed && (answer === "later" ? drawn === CHANGE_AT - 1 && answers > 0 : drawn === CHANGE_AT)) {
        host.receive({ type: "visible", visible: fewer, alpha: 0.3 });
        changed = true;
      }
      if (got.at(-1)?.type === "positions") host.receive({ type: "drawn" });
      queue.shift()!();
    }
    const end = got.at(-1)!;
    expect(end.type).toBe("end");
    expect(end.seen).toBe(2);
    unpackState((end as Extract<FromLayout, { type: "end" }>).state, nodes);
    // d3 numbers the nodes it simulates; the worker's copies come back without that.
    expect(nodes).toEqual(direct.map((n) => ({ id: n.id, x: n.x, y: n.y, vx: n.vx, vy: n.vy, fx: n.fx, fy: n.fy, filterPinned: n.filterPinned })));
    const handed = got.filter((m) => m.type === "positions").length;
    expect(handed).toBeGreaterThan(10);
    // Shared ticks post one job per helper: some ticks were shared, some not.
    if (adaptive) expect(posted / count).toBeGreaterThan(5);
    if (adaptive) expect(posted / count).toBeLessThan(handed - 5);
    // Pinned by the filter, where they stood at the change.
    expect(nodes.find((n) => n.id === "tag::1")).toMatchObject({ filterPinned: true });
  });
});

describe("shared or lone ticks", () => {
  // 300 ticks, each costing what `cost` says for its way at that tick; the share of ticks that
  // went shared over a range of ticks.
  const run = (cost: (way: "shared" | "alone", tick: number) => number) => {
    const chooser = new TickChooser();
    const ways: boolean[] = [];
    for (let t = 0; t < 300; t++) {
      const shared = chooser.shareNext();
      ways.push(shared);
      chooser.note(shared ? "shared" : "alone", cost(shared ? "shared" : "alone", t));
    }
    return (from: number, to: number) => ways.slice(from, to).filter(Boolean).length / (to - from);
  };
  it.each<[string, (way: "shared" | "alone", tick: number) => number, [number, number], "most" | "few"]>([
    ["helpers slow to start do not turn sharing off", (w, t) => (w === "shared" ? (t < 3 ? 900 : 100) : 150), [0, 300], "most"],
    ["sharing slower than alone is left", (w) => (w === "shared" ? 300 : 150), [0, 300], "few"],
    ["sharing that turns slow is left", (w, t) => (w === "shared" ? (t < 100 ? 100 : 400) : 150), [150, 300], "few"],
    ["sharing that turns fast is taken up again", (w, t) => (w === "shared" ? (t < 100 ? 400 : 100) : 150), [150, 300], "most"],
  ])("%s", (_name, cost, [from, to], want) => {
    const share = run(cost)(from, to);
    if (want === "most") expect(share).toBeGreaterThan(0.8);
    else expect(share).toBeLessThan(0.2);
  });
});

describe("graph layer", () => {
  // Three nodes whose bodies overlap at the origin: a paper (radius 10 and its border), an
  // author (a diamond of half-diagonal 7) and a tag (as wide as its label with 7 of padding
  // each side, 34 high); later nodes lie on top, as cytoscape draws them.
  const layerOf = (codes: number[]) => {
    const nodes: SimNode[] = [
      { id: "p", x: 0, y: 0, vx: 0, vy: 0 },
      { id: "a", x: 12, y: 0, vx: 0, vy: 0 },
      { id: "t", x: 40, y: 0, vx: 0, vy: 0 },
    ];
    // No 2D context here: a tag's label is measured at 6 units a character.
    const canvas = { getContext: () => null } as unknown as HTMLCanvasElement;
    const layer = new GraphLayer(canvas, nodes, new Int32Array([0, 1, 0, 2]), new Uint8Array([PAPER, AUTHOR, TAG]), ["Paper", "Ada", "ml"]);
    codes.forEach((c, i) => (layer.nodeCodes[i] = c));
    return layer;
  };
  // The layer's opacities, worked out per node and then per edge from flags, against the
  // page's own rules element by element.
  it.each<[string, Partial<GraphFilter>, string[]]>([
    ["everything matches", {}, []],
    ["a tag filter dims the rest", { tagRows: [{ op: "AND", tag: "a" }] }, []],
    ["isolated, the rest vanishes", { tagRows: [{ op: "AND", tag: "a" }], isolate: true }, []],
    ["authors switched off, and their edges", { showAuthors: false }, ["3"]],
    ["a selection steps the unrelated back", {}, ["1"]],
    ["a selection inside a filter", { tagRows: [{ op: "AND", tag: "b" }] }, ["4", "2"]],
  ])("style: %s", (_name, f, picked) => {
    const m = match(f);
    const ids = [...view.papers.map((p) => p.id), ...view.authors.map((a) => a.id), ...view.tags.map((t) => t.id)];
    const kinds = new Uint8Array(ids.map((id) => (index.types.get(id) === "paper" ? PAPER : index.types.get(id) === "author" ? AUTHOR : TAG)));
    const nodes = ids.map((id): SimNode => ({ id, x: 0, y: 0, vx: 0, vy: 0 }));
    const canvas = { getContext: () => null } as unknown as HTMLCanvasElement;
    const layer = new GraphLayer(canvas, nodes, edgeIndex(ids, view.edges), kinds, ids);
    const selected = new Set(picked);
    const related = relatedTo(selected, index);
    layer.style(ids, m, selected, related);
    expect(ids.map((id, i) => OPACITY[layer.nodeCodes[i]] === nodeOpacity(id, index, m, selected, related))).not.toContain(false);
    expect(view.edges.map((e, k) => OPACITY[layer.edgeCodes[k]] === edgeOpacity(e.source, e.target, index, m, selected, related))).not.toContain(false);
    expect(ids.filter((_, i) => layer.selected[i] === 1)).toEqual(ids.filter((id) => selected.has(id)));
  });

  it.each<[string, number[], [number, number], number]>([
    ["the paper's centre", [1, 1, 1], [0, 0], 0],
    ["just inside the paper's border", [1, 1, 1], [-10.5, 0], 0],
    ["outside every body", [1, 1, 1], [0, 11], -1],
    ["the author above the paper where both lie", [1, 1, 1], [6, 0], 1],
    ["beside the diamond's point, outside it", [1, 1, 1], [17, 5], -1],
    ["the tag's padded box", [1, 1, 1], [28, 16], 2],
    ["beside the tag's box", [1, 1, 1], [26, 16], -1],
    ["a hidden author lets the paper below take it", [1, 0, 1], [6, 0], 0],
    ["a dimmed node still takes it", [3, 2, 1], [6, 0], 1],
  ])("hit: %s", (_name, codes, [x, y], want) => {
    expect(layerOf(codes).hit(x, y)).toBe(want);
  });
});

describe("edge hairlines", () => {
  // A 10 × 10 mask; each case draws its lines and names the pixels that must be covered, with
  // the coverage (0–255) each must have, within 2; every other pixel must stay empty.
  type Line = [number, number, number, number, number];
  const row = (y: number, x0: number, x1: number, c: number) => Array.from({ length: x1 - x0 + 1 }, (_, k): [number, number, number] => [x0 + k, y, c]);
  it.each<[string, Line[], Array<[number, number, number]>]>([
    ["across a row's centres", [[2, 5.5, 8, 5.5, 1]], row(5, 2, 7, 255)],
    ["between two rows, half in each", [[2, 6, 8, 6, 1]], [...row(5, 2, 7, 128), ...row(6, 2, 7, 128)]],
    ["down a column", [[3.5, 1, 3.5, 4, 1]], [[3, 1, 255], [3, 2, 255], [3, 3, 255]]],
    ["at a fifth of full opacity", [[2, 5.5, 4, 5.5, 0.2]], row(5, 2, 3, 51)],
    ["two half lines crossing add up as 1 - (1 - a)(1 - b)", [[0, 5.5, 10, 5.5, 0.5], [5.5, 0, 5.5, 10, 0.5]], [...row(5, 0, 9, 128).filter(([x]) => x !== 5), ...Array.from({ length: 10 }, (_, y): [number, number, number] => [5, y, y === 5 ? 191 : 128])]],
    ["clipped where it runs far outside", [[-1e6, 2.5, 1e6, 2.5, 1]], row(2, 0, 9, 255)],
    ["wholly outside", [[-5, -5, -1, -20, 1], [11, 0, 30, 9, 1]], []],
    ["shorter than a pixel: its pixel, by its length", [[4.2, 4.5, 4.7, 4.5, 1]], [[4, 4, 128]]],
    ["with a position that is not a number", [[NaN, 1, 5, 5, 1], [1, 1, Infinity, 5, 1]], []],
  ])("%s", (_name, lines, want) => {
    const mask = new LineMask();
    mask.reset(10, 10);
    for (const l of lines) mask.line(...l);
    const expected = new Map(want.map(([x, y, c]) => [y * 10 + x, c]));
    const wrong: string[] = [];
    for (let i = 0; i < 100; i++) {
      const got = mask.mask[i];
      const c = expected.get(i) ?? 0;
      if (Math.abs(got - c) > 2) wrong.push(`(${i % 10}, ${Math.floor(i / 10)}): ${got}, want ${c}`);
    }
    expect(wrong).toEqual([]);
  });

  it("a reset mask is empty again, and paints coverage as the colour's alpha", () => {
    const mask = new LineMask();
    mask.reset(4, 1);
    mask.line(0, 0.5, 4, 0.5, 1);
    mask.reset(4, 1);
    mask.line(0, 0.5, 2, 0.5, 1);
    const px = new Uint8ClampedArray(16);
    mask.paint(px, rgbaOf("rgba(10, 20, 30, 0.5)"));
    expect([...px]).toEqual([10, 20, 30, 128, 10, 20, 30, 128, 0, 0, 0, 0, 0, 0, 0, 0]);
  });

  it.each<[string, [number, number, number, number]]>([
    ["#abc", [170, 187, 204, 1]],
    ["#102030", [16, 32, 48, 1]],
    ["#10203080", [16, 32, 48, 128 / 255]],
    ["rgb(1, 2, 3)", [1, 2, 3, 1]],
    ["rgba(1,2,3,0.25)", [1, 2, 3, 0.25]],
    ["rgb(1 2 3 / 50%)", [1, 2, 3, 0.5]],
    ["something else", [128, 128, 128, 1]],
  ])("colour %s", (text, want) => {
    expect(rgbaOf(text)).toEqual(want);
  });
});
