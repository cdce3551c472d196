// The note page: a bad id asks nothing, a note's HTML shows as text, its formulas draw as SVG
// and a script link keeps no target.
import { runBrowserTest } from "./harness.mjs";

await runBrowserTest({ name: "notes" }, async (h) => {
  const { page, api, check } = h;
  await api("POST", "/api/doi/save", { doi: "10.5555/gen.1" });
  await api("POST", "/api/notes", {
    source_id: "doi:10.5555/gen.1",
    project_id: null,
    title: "On $\\alpha$",
    content: "# Heading $\\beta$\n\n<script>window.__ran = 1</script> and <b>bold</b>\n\n[bad](javascript:alert(1)) [good](https://example.org/x) `$code$`\n\n$$\\int_0^1 x\\,dx$$",
  });
  const { notes } = await api("GET", "/api/notes?source_id=doi%3A10.5555%2Fgen.1");
  const id = notes[0].id;

  await page.goto(new URL("/notes/1a", h.url).href);
  await page.getByText("This note could not be found.").waitFor();
  check("a bad id asks nothing", !h.requests.some((r) => r.path.startsWith("/api/notes")), h.requests);
  await h.shot("bad-id");

  await page.goto(new URL(`/notes/${id}`, h.url).href);
  await page.getByText("Global").waitFor();
  const body = page.locator(".note-markdown");
  await body.locator("h1 svg").waitFor();
  await body.locator(".nv-math-display svg").waitFor();
  check("title formula is SVG", (await page.locator("h1").first().locator("svg").count()) === 1, await page.locator("h1").first().innerHTML());
  check("script is text", (await body.textContent()).includes("<script>window.__ran = 1</script>") && (await page.evaluate(() => window.__ran)) === undefined, await body.textContent());
  check("no bold element from HTML", (await body.locator("b").count()) === 0, "b found");
  const hrefs = await body.locator("a").evaluateAll((as) => as.map((a) => a.getAttribute("href")));
  check("link targets", JSON.stringify(hrefs) === JSON.stringify(["", "https://example.org/x"]), hrefs);
  check("code keeps dollars", (await body.locator("code").textContent()) === "$code$", await body.locator("code").textContent());
  await h.shot("note");
});
