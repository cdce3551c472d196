// A paper's title edited by hand between two journal passes: the library's history shows the
// newest change as one changed paper with the field and its words, and restoring the change
// before it brings the old title back.
import { runBrowserTest } from "./harness.mjs";

let paper = null;
const EDITED = "Edited by hand after import";

await runBrowserTest(
  {
    name: "history_paper_edit",
    prepare: async (dev) => {
      dev("fill-library", "--papers", "2", "--notes", "0", "--projects", "0", "--seed", "7");
      paper = JSON.parse(dev("api", "GET", "/api/papers?limit=10&offset=0")).papers[0];
      dev("journal", "--once");
      const body = { title: EDITED, authors: paper.authors, published: paper.published, summary: paper.summary ?? "", tags: paper.tags };
      dev("api", "PUT", `/api/papers/sfk/${paper.source_fk}`, JSON.stringify(body));
      dev("journal", "--once");
    },
  },
  async (h) => {
    const { page, api, check } = h;
    const dialog = page.getByRole("dialog", { name: "Library history" });
    const rows = dialog.getByTestId("history-row");
    await page.goto(new URL("/library", h.url).href);
    await page.getByRole("button", { name: "History", exact: true }).click();
    await dialog.waitFor();
    await h.until(async () => (await rows.count()) === 2, "two changes listed");

    // The newest change edited one paper: it is no longer "no visible changes".
    const summary = dialog.getByTestId("history-summary");
    await summary.getByText("~1 paper", { exact: true }).waitFor();
    const items = dialog.getByTestId("history-items");
    const line = items.locator("li", { hasText: "title" });
    await line.waitFor();
    const text = await line.textContent();
    check("the line names the paper and the field", text.includes(EDITED) && text.includes("title"), text);
    check("the line shows the old words struck out", (await line.locator(".line-through").count()) > 0, text);
    check("the paper links to its page", (await line.getByRole("link").getAttribute("href")) === `/library/${paper.source_fk}`, text);
    await h.shot("title-edit");

    // Back to the change before the edit.
    await rows.nth(1).getByRole("button", { name: /^Select change / }).click();
    await summary.getByText(/^\+2 papers/).waitFor();
    await dialog.getByRole("button", { name: "Restore to here" }).click();
    const confirm = page.getByRole("dialog", { name: "Restore to this change?" });
    await confirm.getByRole("button", { name: "Restore", exact: true }).click();
    await confirm.waitFor({ state: "detached", timeout: 30_000 });
    await dialog.waitFor({ state: "detached" });
    const restored = await api("GET", `/api/papers/${encodeURIComponent(paper.source_id)}`);
    check("the old title is back", restored.title === paper.title, restored.title);
    await page.getByText(paper.title).first().waitFor();
    await h.shot("restored");
  },
);
