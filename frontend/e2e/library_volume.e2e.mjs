// A generated library of 5,001 papers: the page loads its first 5,000, says so, keeps only
// the cards near the viewport in the document, and narrows them as the user types.
import { runBrowserTest } from "./harness.mjs";

await runBrowserTest(
  { name: "library_volume", prepare: async (dev) => dev("fill-library", "--papers", "5001", "--projects", "2") },
  async (h) => {
    const { page, check } = h;
    await page.goto(new URL("/library", h.url).href);
    const count = page.getByTestId("count-line");
    await count.getByText("5000+ papers").waitFor();
    const rendered = await page.locator('[data-testid="paper-card"]').count();
    check("only cards near the viewport", rendered > 3 && rendered < 40, rendered);
    await h.shot("5001-papers");
    // Scrolling far down draws cards from there.
    await page.getByTestId("library-scroller").evaluate((e) => e.scrollTo(0, 300_000));
    const far = () => page.locator("[data-index]").first().getAttribute("data-index");
    await h.until(async () => Number(await far()) > 1000, "cards drawn far down");
    await h.shot("scrolled");
    const title = (await page.locator('[data-testid="paper-card"] h3').first().textContent()) ?? "";
    const word = title.split(" ").find((w) => w.length >= 6) ?? title.slice(0, 8);
    await page.getByPlaceholder("Search by title, abstract, full text, or notes…").fill(word);
    await count.getByText(/ of 5000\+ papers?$/).waitFor();
    await h.shot("narrowed");
  },
  // Filling 5,001 papers through a sanitizer build takes most of a minute on a busy machine.
  240_000,
);
