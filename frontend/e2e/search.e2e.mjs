// The search page against the loopback arXiv stand-in: a search saves a result, appending the
// same search adds nothing, and reopening the page restores the results; Local finds a paper
// by a word of an author's name.
import { runBrowserTest } from "./harness.mjs";

await runBrowserTest(
  { name: "search", fakeShell: true },
  async (h) => {
    const { page, api, check } = h;
    await api("PATCH", "/api/settings", { updates: { update_check_frequency: "never" } });
    await api("POST", "/api/doi/save", { doi: "10.5555/gen.1" });
    await api("POST", "/api/doi/save", { doi: "10.5555/gen.2" });
    const { papers } = await api("GET", "/api/papers?limit=10&offset=0");
    const sfk = papers.find((p) => p.source_id === "doi:10.5555/gen.2").source_fk;
    await api("PUT", `/api/papers/sfk/${sfk}`, { authors: ["Emmy Noether"], title: "Invariants", published: "2019-03-01", doi: "10.5555/gen.2" });

    await page.goto(new URL("/search", h.url).href);
    const field = page.getByPlaceholder("Search arXiv…");
    await field.fill("strings");
    await page.getByRole("button", { name: "Search", exact: true }).click();
    const rows = page.getByTestId("search-result");
    await page.getByTestId("result-count").getByText("2 results").waitFor();
    await h.shot("arxiv-results");
    await rows.filter({ hasText: "Strings" }).getByRole("button", { name: "Save to library" }).click();
    await rows.filter({ hasText: "Strings" }).getByLabel("In library").waitFor();
    const saved = (await api("GET", "/api/papers?limit=50&offset=0")).papers.map((p) => p.source_id);
    check("saved into the library", saved.some((id) => id.includes("hep-th/9901001")), saved);

    // The same search appended adds nothing.
    await page.getByRole("button", { name: "Append to current results" }).click();
    await h.until(async () => h.requests.filter((r) => r.path === "/api/arxiv/search").length === 2 && (await page.getByRole("button", { name: "Search", exact: true }).isEnabled()), "append settled");
    check("appending twice adds nothing", (await rows.count()) === 2, await rows.count());
    await h.shot("appended");

    // Reopening restores query, results and the saved mark.
    await page.goto(new URL("/", h.url).href);
    await page.goto(new URL("/search", h.url).href);
    await page.getByTestId("result-count").getByText("2 results").waitFor();
    check("query restored", (await page.getByPlaceholder("Search arXiv…").inputValue()) === "strings", await page.getByPlaceholder("Search arXiv…").inputValue());
    await rows.filter({ hasText: "Strings" }).getByLabel("In library").waitFor();
    check("no new arXiv search on reopening", h.requests.filter((r) => r.path === "/api/arxiv/search").length === 2, h.requests.map((r) => r.path));
    await h.shot("restored");

    // The query builder: a title clause and an excluded author build one arXiv query.
    await page.getByRole("button", { name: /Advanced/ }).click();
    await page.getByPlaceholder("Search term...").fill("graph networks");
    await page.getByLabel("Search field").first().selectOption("ti");
    await page.getByRole("button", { name: "+ Add clause" }).click();
    await page.getByLabel("Boolean operator").nth(1).selectOption("AND NOT");
    await page.getByLabel("Search field").nth(1).selectOption("au");
    await page.getByPlaceholder("Search term...").nth(1).fill("Smith");
    await page.getByText("ti:graph networks ANDNOT au:Smith").waitFor();
    await h.shot("builder");
    await page.getByRole("button", { name: "Insert Query →" }).click();
    check("inserted", (await field.inputValue()) === "ti:graph networks ANDNOT au:Smith", await field.inputValue());

    // Local finds a paper by a word of an author's name, marked as in the library.
    await page.getByRole("button", { name: "Local" }).click();
    const local = page.getByPlaceholder("Search local library…");
    await local.fill("noether");
    await local.press("Enter");
    await page.getByTestId("result-count").getByText("1 result").waitFor();
    await rows.filter({ hasText: "Invariants" }).getByLabel("In library").waitFor();
    await h.shot("local");
  },
  150_000,
);
