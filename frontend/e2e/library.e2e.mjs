// The library page on a small library filled through the routes, with the desktop shell's
// bridge stood in by the test (its `api` forwarded to the server, native menus recorded and
// their items picked): local and server search, TeX in titles, selection and the filter,
// trash one request at a time, adding to a project with a paper purged meanwhile, and the
// card menu.
import { runBrowserTest, samplePdf } from "./harness.mjs";

const RARE = "zyxquorbant";
const enc = encodeURIComponent;

await runBrowserTest(
  {
    name: "library",
    fakeShell: true,
    prepare: async (dev) => dev("add-pdf", "local:stored", "1", samplePdf("library/Stored paper.pdf")),
  },
  async (h) => {
    const { page, api, check } = h;
    for (let n = 1; n <= 6; n++) await api("POST", "/api/doi/save", { doi: `10.5555/gen.${n}` });
    await api("POST", "/api/openalex/save", { source_id: "W90000001" });
    // The only arXiv request of the test: arXiv is paced 7 s apart.
    await api("POST", "/api/arxiv/fetch", { source_id: "2101.00001", save: true });
    // A user who answered the update question already; no toast over the selection bar.
    await api("PATCH", "/api/settings", { updates: { update_check_frequency: "never" } });
    const { papers } = await api("GET", "/api/papers?limit=5000&offset=0");
    const sfk = Object.fromEntries(papers.map((p) => [p.source_id, p.source_fk]));
    const arxiv = papers.find((p) => p.source_id.startsWith("arxiv:"));
    await api("POST", "/api/notes", { source_id: "doi:10.5555/gen.5", project_id: null, title: "aside", content: `the word ${RARE} is only here` });
    await api("PUT", `/api/papers/sfk/${sfk["doi:10.5555/gen.6"]}`, { title: "Phase $\\alpha$ and $\\href{javascript:alert(1)}{x}$ links", authors: ["A. Author"], published: "2020-01-01", doi: "10.5555/gen.6" });

    const cards = page.locator('[data-testid="paper-card"]');
    const count = page.getByTestId("count-line");
    const select = (title) => page.getByLabel(`Select ${title}`, { exact: true }).check();
    await page.goto(new URL("/library", h.url).href);
    await count.getByText("9 papers").waitFor();

    // TeX in a title: the formula is SVG; \href is no macro of ours, so the script link draws as
    // its unknown name in red and as no link.
    const tex = cards.filter({ hasText: "links" });
    await tex.locator("h3 svg").first().waitFor();
    const unknownHref = tex.locator('h3 [data-mml-node="mtext"][fill="red"][data-latex="\\\\href"]');
    check("a script link in a title draws as the unknown \\href, no link", (await unknownHref.count()) === 1 && (await tex.locator("a").count()) === 0, await tex.locator("h3").innerHTML());
    await tex.scrollIntoViewIfNeeded();
    await h.shot("library");

    // Two characters filter locally only; three append the paper that only its note matches.
    const search = page.getByPlaceholder("Search by title, abstract, full text, or notes…");
    await search.fill(RARE.slice(0, 2));
    await page.getByText("No matching papers").waitFor();
    await search.fill(RARE.slice(0, 3));
    await count.getByText("1 of 9 paper", { exact: true }).waitFor();
    // The three-character search has arrived, so a search for two would have gone out before it.
    const searches = h.requests.filter((r) => r.path.startsWith("/api/papers/search"));
    check("two characters send no search", searches.length === 1 && searches[0].path.includes(`q=${RARE.slice(0, 3)}&`), searches);
    check("the note's paper is the hit", (await cards.locator("h3").allTextContents()).join("|") === "Generated work 5", await cards.locator("h3").allTextContents());
    check("the server searched the trimmed text", h.requests.some((r) => r.path === `/api/papers/search?q=${RARE.slice(0, 3)}&limit=50`), h.requests);
    await h.shot("note-hit");
    await search.fill("");
    await count.getByText("9 papers").waitFor();

    // Three selected, the filter hides one: two go to the trash, one request after the other.
    await select("Generated work 1");
    await select("Generated work 2");
    await select("Stored paper");
    await page.getByText("3 selected").waitFor();
    await page.getByRole("button", { name: "No PDF" }).click();
    await count.getByText("8 of 9 papers").waitFor();
    await page.getByRole("button", { name: "Delete", exact: true }).click();
    await page.getByText("Send 2 papers to trash? They can be restored from Settings within 30 days.").waitFor();
    await h.shot("delete-dialog");
    await page.getByRole("dialog").getByRole("button", { name: "Delete" }).click();
    await page.getByText("1 selected").waitFor();
    await count.getByText("6 of 7 papers").waitFor();
    const deletes = h.requests.filter((r) => r.method === "DELETE");
    check("two deletions", deletes.map((r) => r.path).join(" ") === `/api/papers/${enc("doi:10.5555/gen.1")} /api/papers/${enc("doi:10.5555/gen.2")}`, deletes);
    check("one at a time", deletes.length === 2 && deletes[1].start >= deletes[0].end, deletes);
    const trash = await api("GET", "/api/trash");
    check("listed in the trash", trash.papers.map((p) => p.source_id).sort().join(",") === "doi:10.5555/gen.1,doi:10.5555/gen.2", trash.papers);
    await page.getByRole("button", { name: "All" }).click();
    await page.getByRole("button", { name: "Done" }).click();

    // Four added to a project while one of them was purged meanwhile: it alone stays selected.
    await api("POST", "/api/projects", { name: "Reading group" });
    for (const t of ["Generated work 3", "Generated work 4", "Generated work 5", "Generated OpenAlex work W90000001"]) await select(t);
    await page.getByText("4 selected").waitFor();
    await api("DELETE", `/api/papers/${enc("doi:10.5555/gen.4")}`);
    await api("DELETE", `/api/trash/${enc("doi:10.5555/gen.4")}`);
    await page.getByRole("button", { name: "Add to Project" }).click();
    await page.getByRole("button", { name: /Reading group/ }).click();
    await page.getByText("1 of 4 papers could not be added").waitFor();
    await page.getByText("1 selected").waitFor();
    // The refreshed list no longer holds the purged paper: the one selected id is not on screen.
    await count.getByText("6 papers").waitFor();
    const ticked = await page.locator('input[type="checkbox"]:checked').count();
    check("only the purged paper stays selected", ticked === 0, ticked);
    await h.shot("add-partial-failure");
    await page.getByRole("dialog").getByRole("button", { name: "Cancel" }).click();
    await page.getByRole("button", { name: "Done" }).click();

    // The card menu through the stand-in bridge.
    for (const t of ["Generated work 3", "Generated work 5", "Generated OpenAlex work W90000001"]) await select(t);
    await cards.filter({ hasText: "Generated work 3" }).click({ button: "right" });
    let menus = await h.until(async () => {
      const m = await h.menus();
      return m.length > 0 && m;
    }, "first menu");
    const many = menus[menus.length - 1];
    check(
      "menu of three",
      many.items.join("|") === "Open|Open Page|Add 3 Papers to Project…|separator|Copy ID|Copy DOI|separator|Move 3 Papers to Trash…",
      many.items,
    );
    await h.pick(many.rid, "Move 3 Papers to Trash…");
    await page.getByText("Send 3 papers to trash?").waitFor();
    await page.getByRole("dialog").getByRole("button", { name: "Cancel" }).click();
    await cards.filter({ hasText: arxiv.title }).click({ button: "right" });
    menus = await h.until(async () => {
      const m = await h.menus();
      return m.length > 1 && m;
    }, "second menu");
    const one = menus[menus.length - 1];
    // The arXiv fixture carries a DOI, so Copy DOI stays.
    check("arXiv paper: no Open Page, one target", one.items.join("|") === "Open|Add to Project…|separator|Copy ID|Copy DOI|separator|Move to Trash…", one.items);
    await h.pick(one.rid, "Add to Project…");
    await page.getByRole("dialog", { name: "Add to Project" }).waitFor();
    await page.getByRole("button", { name: /Reading group/ }).click();
    await page.getByRole("dialog").waitFor({ state: "detached" });
    const project = (await api("GET", "/api/projects?status=active")).projects.find((p) => p.name === "Reading group");
    check("project members", [...project.source_ids].sort().join(",") === [arxiv.source_id, "doi:10.5555/gen.3", "doi:10.5555/gen.5", "openalex:W90000001"].sort().join(","), project.source_ids);
    check("the selection outside the menu's target stays", (await page.getByText("3 selected").count()) === 1, "changed");
  },
);
