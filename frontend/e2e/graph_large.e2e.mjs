// The knowledge graph of a generated library large enough (over 3,000 nodes) to be drawn by the
// page's own layer while cytoscape holds only the node under the pointer: it draws before the
// layout ends and settles; hovering a paper shows its tooltip, dragging it moves it where it is
// dropped and wakes the layout, a filter change redraws and re-lays out what stays visible, and
// a click still opens the paper.
//   node e2e/graph_large.e2e.mjs <norvex-dev> <norvex-sources-fixtures> <work dir>
import { runBrowserTest } from "./harness.mjs";

await runBrowserTest(
  {
    name: "graph_large",
    storage: { "norvex-graph-seed": "7" },
    viewport: { width: 1280, height: 800 },
    prepare: async (dev) => dev("fill-library", "--papers", "1500"),
  },
  async (h) => {
    const { page, api, check } = h;
    const view = await api("GET", "/api/graph");
    const total = view.papers.length + view.authors.length + view.tags.length;
    check("a large graph", total > 3000, total);

    const canvas = page.getByTestId("graph-canvas");
    const settled = () => page.locator('[data-testid="graph-canvas"][data-settled="true"]').waitFor();
    await page.goto(new URL("/graph", h.url).href);
    await page.locator('[data-testid="graph-canvas"][data-first-frame]').waitFor();
    const state = () =>
      page.evaluate(() => {
        const el = document.querySelector('[data-testid="graph-canvas"]');
        return { count: el.__graph?.count ?? null, held: el._cyreg.cy.nodes().length, settled: el.dataset.settled };
      });
    const early = await state();
    check("every node on the layer, none in cytoscape", early.count === total && early.held === 0, early);
    await h.shot("large-drawing");
    await settled();
    await h.painted();
    await h.shot("large-settled");
    // The layer's picture: many pixels in the accent, author and tag colours.
    const drawn = await page.evaluate(() => {
      const c = document.querySelector('[data-testid="graph-canvas"]').parentElement.querySelector("canvas");
      const d = c.getContext("2d").getImageData(0, 0, c.width, c.height).data;
      let n = 0;
      for (let i = 3; i < d.length; i += 4) if (d[i] > 0) n++;
      return n;
    });
    check("the layer has drawn the graph", drawn > 20_000, drawn);

    // A paper away from the filter column and the edge of the canvas, on top of whatever is near it.
    const box = await canvas.boundingBox();
    const where = (id) => page.evaluate((nodeId) => document.querySelector('[data-testid="graph-canvas"]').__graph.renderedPosition(nodeId), id);
    const pickPaper = async () => {
      for (const p of view.papers) {
        const r = await where(p.id);
        if (!r || r.x < 80 || r.x > box.width - 360 || r.y < 80 || r.y > box.height - 80) continue;
        await page.mouse.move(box.x + r.x, box.y + r.y);
        const held = await page.evaluate(() => document.querySelector('[data-testid="graph-canvas"]')._cyreg.cy.nodes().map((n) => n.id()));
        if (held.length === 1 && held[0] === p.id) return { paper: p, at: r };
      }
      return null;
    };
    const target = await pickPaper();
    check("a paper under the pointer is the one cytoscape holds", target !== null, "none found");
    if (!target) return;
    const { paper } = target;
    const tip = page.locator(".pointer-events-none.absolute.z-10");
    await tip.waitFor();
    check("hovering shows the paper's tooltip", (await tip.textContent()).includes(paper.label.slice(0, 20)), [await tip.textContent(), paper.label]);

    // Drag it 150 px right and 90 px down: it lies where it was dropped, and the layout runs again.
    const zoom = await page.evaluate(() => document.querySelector('[data-testid="graph-canvas"]')._cyreg.cy.zoom());
    const from = await page.evaluate((id) => document.querySelector('[data-testid="graph-canvas"]').__graph.position(id), paper.id);
    await page.mouse.down();
    for (let k = 1; k <= 10; k++) await page.mouse.move(box.x + target.at.x + 15 * k, box.y + target.at.y + 9 * k);
    const dropped = await page.evaluate((id) => document.querySelector('[data-testid="graph-canvas"]').__graph.position(id), paper.id);
    const neighbour = view.edges.find((e) => e.source === paper.id).target;
    const before = await page.evaluate((id) => document.querySelector('[data-testid="graph-canvas"]').__graph.position(id), neighbour);
    await page.mouse.up();
    const moved = { x: (dropped.x - from.x) * zoom, y: (dropped.y - from.y) * zoom };
    check("the node follows the pointer", Math.abs(moved.x - 150) < 3 && Math.abs(moved.y - 90) < 3, { moved, zoom });
    // The grab woke the layout: the paper's neighbour is drawn towards it.
    await h.until(async () => {
      const now = await page.evaluate((id) => document.querySelector('[data-testid="graph-canvas"]').__graph.position(id), neighbour);
      return Math.hypot(now.x - before.x, now.y - before.y) > 1;
    }, "the layout woken");
    await settled();
    await h.shot("large-dragged");

    // Switching papers off: they are not drawn and take no pointer events; the rest lays out again.
    await page.getByRole("button", { name: /Filters/ }).click();
    await page.getByTestId("graph-filters").getByLabel("Papers", { exact: true }).uncheck();
    const opacityOf = (id) => page.evaluate((nodeId) => document.querySelector('[data-testid="graph-canvas"]').__graph.opacity(nodeId), id);
    await h.until(async () => (await opacityOf(paper.id)) === 0, "papers hidden");
    check("authors still drawn", (await opacityOf(view.authors[0].id)) === 1, await opacityOf(view.authors[0].id));
    const onPaper = await where(paper.id);
    await page.mouse.move(box.x + onPaper.x, box.y + onPaper.y);
    const heldThere = await page.evaluate(() => document.querySelector('[data-testid="graph-canvas"]')._cyreg.cy.nodes().map((n) => n.id()));
    check("a hidden paper takes no pointer", !heldThere.includes(paper.id), heldThere);
    await settled();
    await h.shot("large-papers-hidden");
    await page.getByTestId("graph-filters").getByLabel("Papers", { exact: true }).check();
    await h.until(async () => (await opacityOf(paper.id)) === 1, "papers back");
    await settled();

    // A plain click opens the paper, as on a small graph. The layout has run again since the
    // first pick, so the paper may now lie under another node: pick one that is on top.
    const open = await pickPaper();
    check("after the filter a paper under the pointer is the one cytoscape holds", open !== null, "none found");
    if (!open) return;
    await page.mouse.click(box.x + open.at.x, box.y + open.at.y);
    await h.until(() => new URL(page.url()).pathname === `/library/${open.paper.id}`, "the paper's page");
  },
  240_000,
);
