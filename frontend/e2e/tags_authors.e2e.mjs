// Tags and authors: /tags/Machine%20Learning finds papers of a lower-case tag; two author
// records with one ORCID merge from the author page; delete stays disabled while papers are
// linked, and works once they are not.
import { runBrowserTest } from "./harness.mjs";

await runBrowserTest(
  {
    name: "tags_authors",
    fakeShell: true,
    // The tags page is off in the sidebar until the user turns it on.
    storage: { "norvex-ui": JSON.stringify({ state: { sidebarPages: { graph: true, search: true, doi: true, tags: true, notes: false, shared: true, reading: true } }, version: 7 }) },
  },
  async (h) => {
    const { page, api, check } = h;
    await api("PATCH", "/api/settings", { updates: { update_check_frequency: "never" } });
    for (let n = 1; n <= 3; n++) await api("POST", "/api/doi/save", { doi: `10.5555/gen.${n}` });
    const { papers } = await api("GET", "/api/papers?limit=10&offset=0");
    const sfk = Object.fromEntries(papers.map((p) => [p.source_id, p.source_fk]));
    const repair = (n, fields) => api("PUT", `/api/papers/sfk/${sfk[`doi:10.5555/gen.${n}`]}`, { title: `Generated work ${n}`, published: "2020-01-01", doi: `10.5555/gen.${n}`, ...fields });
    await repair(1, { tags: ["machine learning"], authors: ["Ada Lovelace"] });
    await repair(2, { tags: ["Graphs"], authors: ["A. Lovelace"] });
    await repair(3, { tags: ["graphs"], authors: ["Charles Babbage"] });

    await page.goto(new URL("/tags", h.url).href);
    await page.getByTestId("tag-row").first().waitFor();
    await h.shot("tags");
    await page.goto(new URL("/tags/Machine%20Learning", h.url).href);
    await page.getByRole("heading", { name: "Papers (1)" }).waitFor();
    await page.getByText("Generated work 1").waitFor();
    check("asked for the decoded, lower-cased label", h.requests.some((r) => r.path === "/api/tags/machine%20learning"), h.requests.map((r) => r.path));
    await h.shot("tag-page");

    const { authors } = await api("GET", "/api/authors");
    const ada = authors.find((a) => a.full_name === "Ada Lovelace");
    const a2 = authors.find((a) => a.full_name === "A. Lovelace");
    const orcid = "0000-0001-5109-3700";
    await api("PATCH", `/api/authors/${ada.author_id}`, { orcid });
    await api("PATCH", `/api/authors/${a2.author_id}`, { orcid });

    await page.goto(new URL("/authors", h.url).href);
    await page.getByTestId("author-row").first().waitFor();
    await h.shot("authors");
    await page.getByRole("link", { name: "Ada Lovelace" }).click();
    await page.getByRole("heading", { name: "Ada Lovelace" }).waitFor();
    await page.getByText("Same ORCID as A. Lovelace, likely the same person.").waitFor();
    const del = page.getByRole("button", { name: "Delete author" });
    check("delete disabled while a paper is linked", await del.isDisabled(), "enabled");
    await page.getByText("Cannot delete: Author is linked to 1 paper.").waitFor();
    await page.getByRole("button", { name: "Merge duplicate" }).click();
    await page.getByRole("button", { name: "Confirm merge: cannot be undone" }).click();
    await page.getByRole("heading", { name: "Papers (2)" }).waitFor();
    const after = (await api("GET", "/api/authors")).authors;
    check("the duplicate record is gone", !after.some((a) => a.author_id === a2.author_id), after);
    await page.getByText("Cannot delete: Author is linked to 2 papers.").waitFor();
    await h.shot("author-merged");

    // Unlinking both papers enables the delete.
    for (let i = 0; i < 2; i++) {
      await page.getByRole("button", { name: "Unlink" }).first().click();
      await page.getByRole("button", { name: "Confirm: removes this paper" }).click();
      await page.getByRole("heading", { name: `Papers (${1 - i})` }).waitFor();
    }
    await del.click();
    await page.getByRole("heading", { name: "Authors", exact: true }).waitFor();
    check("deleted", !(await api("GET", "/api/authors")).authors.some((a) => a.author_id === ada.author_id), "kept");

    await page.goto(new URL("/authors/0", h.url).href);
    await page.getByText("Invalid author ID.").waitFor();
  },
  120_000,
);
