// The paper page: a same-DOI duplicate merges on the second click and its note moves over; a
// note with a formula and bold text previews and saves; the edit dialog clears every tag.
import { runBrowserTest } from "./harness.mjs";

await runBrowserTest({ name: "paper" }, async (h) => {
  const { page, api, check } = h;
  await api("POST", "/api/doi/save", { doi: "10.5555/gen.1" });
  await api("POST", "/api/doi/save", { doi: "10.5555/gen.2" });
  await api("POST", "/api/papers/doi:10.5555%2Fgen.1/tags", { tags: ["graphs", "survey"] });
  const { papers } = await api("GET", "/api/papers?limit=10&offset=0");
  const keep = papers.find((p) => p.source_id === "doi:10.5555/gen.1");
  const dup = papers.find((p) => p.source_id === "doi:10.5555/gen.2");
  await api("POST", "/api/notes", { source_id: dup.source_id, project_id: null, title: "from the duplicate", content: "moved" });
  // The second record takes the first one's DOI, as a record typed in by hand would.
  await api("PUT", `/api/papers/sfk/${dup.source_fk}`, { title: dup.title, authors: dup.authors, published: (dup.published ?? "2020-01-01").slice(0, 10), summary: "", doi: "10.5555/gen.1", tags: null });

  await page.goto(new URL(`/library/${keep.source_fk}`, h.url).href);
  await page.getByText("Same DOI found in 1 other record.").waitFor();
  await h.shot("paper");

  const merge = page.getByRole("button", { name: "Merge into this paper" });
  await merge.click();
  await page.getByRole("button", { name: "Confirm: deletes the duplicate" }).click();
  await page.getByText("Same DOI found in").waitFor({ state: "detached" });
  await page.getByRole("tab", { name: "Notes (1)" }).click();
  await page.getByRole("button", { name: "Open note: from the duplicate" }).waitFor();
  const moved = await api("GET", `/api/notes?source_id=${encodeURIComponent(keep.source_id)}&all_projects=true`);
  check("the duplicate's note moved", moved.notes.length === 1 && moved.notes[0].title === "from the duplicate", moved);

  await page.getByRole("button", { name: "+ Add note" }).click();
  await page.getByLabel("Note title").fill("Squares");
  await page.getByLabel("Note content").fill("The area is $x^2$ and **bold** matters.");
  await page.getByRole("radio", { name: "Preview" }).click();
  const preview = page.locator(".note-markdown").filter({ hasText: "The area is" });
  await preview.locator("svg").first().waitFor();
  check("preview draws bold", (await preview.locator("strong").textContent()) === "bold", await preview.innerHTML());
  await h.shot("note-preview");
  await page.getByRole("button", { name: "Save", exact: true }).click();
  await page.getByRole("button", { name: "Open note: Squares" }).waitFor();
  const saved = await api("GET", `/api/notes?source_id=${encodeURIComponent(keep.source_id)}&all_projects=true`);
  check("the note is stored", saved.notes.some((n) => n.title === "Squares" && n.content === "The area is $x^2$ and **bold** matters."), saved);

  await page.getByRole("button", { name: "Edit", exact: true }).first().click();
  await page.getByRole("dialog", { name: "Edit Paper" }).waitFor();
  const inserts = page.getByRole("button", { name: "Insert text selected in the PDF" });
  check("insert waits for a PDF selection", await inserts.first().isDisabled(), "enabled");
  await page.getByLabel(/^Tags/).fill("");
  await page.getByLabel(/^Title/).fill("A fixed title");
  await h.shot("edit-dialog");
  await page.getByRole("button", { name: "Save Changes" }).click();
  await page.getByRole("dialog", { name: "Edit Paper" }).waitFor({ state: "detached" });
  await page.getByRole("heading", { level: 2, name: "A fixed title" }).waitFor();
  const after = await api("GET", `/api/papers/sfk/${keep.source_fk}`);
  check("every tag cleared", (after.tags ?? []).length === 0 && after.title === "A fixed title", after);
  await h.shot("edited");
});
