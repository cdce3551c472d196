// The knowledge graph on a small library: it draws; one stored norvex-graph-seed gives the same
// picture on two loads; Ctrl+click selects papers that then go into a project; tagging a paper
// elsewhere shows the stale dot while /api/graph is not asked again until Refresh.
import { readFileSync } from "node:fs";
import { runBrowserTest } from "./harness.mjs";

await runBrowserTest(
  { name: "graph", fakeShell: true, storage: { "norvex-graph-seed": "42" } },
  async (h) => {
    const { page, api, check } = h;
    await api("PATCH", "/api/settings", { updates: { update_check_frequency: "never" } });
    for (let n = 1; n <= 6; n++) await api("POST", "/api/doi/save", { doi: `10.5555/gen.${n}` });
    const { papers } = await api("GET", "/api/papers?limit=10&offset=0");
    const sfk = Object.fromEntries(papers.map((p) => [p.source_id, p.source_fk]));
    const tags = [["graphs"], ["graphs", "ml"], ["ml"], [], ["graphs"], ["survey"]];
    for (let n = 1; n <= 6; n++) {
      await api("PUT", `/api/papers/sfk/${sfk[`doi:10.5555/gen.${n}`]}`, { title: `Generated work ${n}`, published: `202${n % 4}-01-01`, doi: `10.5555/gen.${n}`, tags: tags[n - 1], authors: [n % 2 ? "Ada Lovelace" : "Alan Turing", "Grace Hopper"] });
    }
    await api("POST", "/api/projects", { name: "Collected" });

    const canvas = page.getByTestId("graph-canvas");
    const settled = async () => page.locator('[data-testid="graph-canvas"][data-settled="true"]').waitFor();
    await page.goto(new URL("/graph", h.url).href);
    await settled();
    await h.painted();
    const first = await h.shot("graph-seeded");
    const layout = () => page.evaluate(() => { const cy = document.querySelector('[data-testid="graph-canvas"]')._cyreg.cy; return JSON.stringify([cy.zoom(), cy.pan(), cy.width(), cy.height(), cy.nodes().map((n) => [n.id(), Math.round(n.position("x") * 100), Math.round(n.position("y") * 100)])]); });
    const firstLayout = await layout();
    const graphCalls = () => h.requests.filter((r) => r.path.startsWith("/api/graph")).length;
    check("one graph fetch", graphCalls() === 1, graphCalls());

    await page.reload();
    await settled();
    await h.painted();
    const second = await h.shot("graph-seeded-again");
    check("the same seed gives the same layout, zoom and pan", firstLayout === (await layout()), [firstLayout, await layout()]);
    // Both shots stay in the test's folder; their pixels may differ where cytoscape draws labels
    // from textures cached at other zoom levels, so the picture is compared by what it is made
    // of: every position, the zoom and the pan.
    console.log(`graph: seeded shots ${readFileSync(first).equals(readFileSync(second)) ? "identical" : "differ in rendering only"}`);

    // Ctrl+click two papers, then add them to the project.
    const at = (id) =>
      page.evaluate((nodeId) => {
        const el = document.querySelector('[data-testid="graph-canvas"]');
        const cy = el._cyreg.cy;
        const p = cy.$id(nodeId).renderedPosition();
        const r = el.getBoundingClientRect();
        return { x: r.left + p.x, y: r.top + p.y };
      }, id);
    const id1 = String(sfk["doi:10.5555/gen.1"]);
    const id3 = String(sfk["doi:10.5555/gen.3"]);
    for (const id of [id1, id3]) {
      const p = await at(id);
      await page.keyboard.down("Control");
      await page.mouse.click(p.x, p.y);
      await page.keyboard.up("Control");
    }
    await page.getByText("2 papers selected; Ctrl/Cmd+click to add more").waitFor();
    await h.shot("graph-selected");
    await page.getByRole("button", { name: "Add to Project" }).click();
    await page.getByRole("button", { name: /Collected/ }).click();
    await page.getByRole("dialog").waitFor({ state: "detached" });
    const project = (await api("GET", "/api/projects?status=active")).projects.find((p) => p.name === "Collected");
    check("both papers in the project", [...project.source_ids].sort().join(",") === "doi:10.5555/gen.1,doi:10.5555/gen.3", project.source_ids);
    check("selection cleared", (await page.getByText("Click a node to open · Ctrl/Cmd+click to select").count()) === 1, "still selected");

    // A tag added on the paper page marks the graph stale; only Refresh fetches it again.
    const before = graphCalls();
    await page.getByTestId("stale-dot").waitFor();
    await page.getByRole("link", { name: "Library" }).click();
    await page.getByTestId("paper-card").first().waitFor();
    await api("PUT", `/api/papers/sfk/${sfk["doi:10.5555/gen.4"]}`, { title: "Generated work 4", published: "2020-01-01", doi: "10.5555/gen.4", tags: ["fresh"], authors: ["Alan Turing"] });
    await page.getByRole("link", { name: "Graph" }).click();
    await page.getByTestId("stale-dot").waitFor();
    check("no refetch by itself", graphCalls() === before, graphCalls());
    await page.getByRole("button", { name: /Refresh/ }).click();
    await h.until(async () => graphCalls() === before + 1 && (await page.getByTestId("stale-dot").count()) === 0, "refreshed");
    await page.getByRole("button", { name: "Tags", exact: false }).first().waitFor().catch(() => undefined);
    await settled();
    await h.shot("graph-refreshed");
    const tagsNow = await page.evaluate(() => document.querySelector('[data-testid="graph-canvas"]')._cyreg.cy.$id("tag::fresh").length);
    check("the new tag is drawn", tagsNow === 1, tagsNow);

    // The overlay when every node type is switched off.
    await page.getByRole("button", { name: /Filters/ }).click();
    for (const t of ["Papers", "Authors", "Tags"]) await page.getByTestId("graph-filters").getByLabel(t, { exact: true }).uncheck();
    await page.getByText("Papers, Authors and Tags are switched off under Filters › Visibility.").waitFor();
    await h.shot("graph-nothing-to-draw");
    check("canvas still there", (await canvas.count()) === 1, "gone");
  },
  150_000,
);
