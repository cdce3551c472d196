// Reading a stored PDF on the paper page: a selection becomes a highlight whose anchor covers
// the glyphs, its colour and comment change as they should, an edit made elsewhere turns the
// popover stale; find counts, wraps and jumps to far pages; a 200-page file never holds more
// than nine drawn pages; the reading position returns after a reload, per version; the edit
// dialog takes text picked from the PDF.
import { spawnSync } from "node:child_process";
import { join } from "node:path";
import { runBrowserTest } from "./harness.mjs";

const fixtureTool = process.env.NORVEX_PDF_FIXTURE;

function makePdf(dir, name, ...args) {
  const file = join(dir, name);
  const r = spawnSync(fixtureTool, [...args.slice(0, 1), file, ...args.slice(1)], { encoding: "utf8" });
  if (r.status !== 0) throw new Error(`norvex-pdf-fixture ${args.join(" ")}: ${r.stderr}`);
  return file;
}

await runBrowserTest(
  {
    name: "pdf_reader",
    viewport: { width: 1400, height: 900 },
    prepare: async (dev) => {
      const dir = join(process.argv[4], "pdf_reader");
      const reading = makePdf(dir, "reading.pdf", "reading");
      const long = makePdf(dir, "long.pdf", "long", "200");
      const mid = makePdf(dir, "mid.pdf", "long", "30");
      dev("add-pdf", "local:reading", "1", reading);
      dev("add-pdf", "local:long", "1", long);
      dev("add-pdf", "arxiv:2403.00003", "1", mid);
      dev("add-pdf", "arxiv:2403.00003", "2", mid);
    },
  },
  async (h) => {
    const { page, api, check } = h;
    const { papers } = await api("GET", "/api/papers?limit=10&offset=0");
    const sfk = (id) => papers.find((p) => p.source_id === id).source_fk;
    const annotationsOf = async (id) => (await api("GET", `/api/annotations?source_id=${encodeURIComponent(id)}&all_projects=true`)).annotations;
    const indicator = page.getByTestId("page-indicator");
    const textSpan = (pageNo, text) => page.locator(`.react-pdf__Page[data-page-number="${pageNo}"] .react-pdf__Page__textContent span`, { hasText: text }).first();

    // Drags the left button across a text span, as a reader selects it.
    const selectSpan = async (span) => {
      const b = await span.boundingBox();
      await page.mouse.move(b.x + 1, b.y + b.height / 2);
      await page.mouse.down();
      await page.mouse.move(b.x + b.width / 2, b.y + b.height / 2, { steps: 4 });
      await page.mouse.move(b.x + b.width - 1, b.y + b.height / 2, { steps: 4 });
      await page.mouse.up();
      return b;
    };

    await page.goto(new URL(`/library/${sfk("local:reading")}`, h.url).href);
    const sentence = textSpan(1, "Highlight this sentence");
    await sentence.waitFor();
    await h.shot("reader-open");

    // Highlight: select, press the popover's button, the card and the stored anchor follow.
    const glyphs = await selectSpan(sentence);
    await page.getByRole("button", { name: "Highlight", exact: true }).click();
    await page.getByRole("dialog", { name: "Highlight" }).waitFor();
    await page.getByRole("tab", { name: "Annotations (1)" }).waitFor();
    await h.shot("highlight-popover");
    let [stored] = await annotationsOf("local:reading");
    const anchor = JSON.parse(stored.anchor);
    const pageBox = await page.locator('.react-pdf__Page[data-page-number="1"]').boundingBox();
    const ux = Math.min(...anchor.rects.map((r) => r.x)) * pageBox.width + pageBox.x;
    const uy = Math.min(...anchor.rects.map((r) => r.y)) * pageBox.height + pageBox.y;
    const ur = Math.max(...anchor.rects.map((r) => r.x + r.w)) * pageBox.width + pageBox.x;
    const ub = Math.max(...anchor.rects.map((r) => r.y + r.h)) * pageBox.height + pageBox.y;
    const covers = ux <= glyphs.x + 2 && uy <= glyphs.y + 2 && ur >= glyphs.x + glyphs.width - 2 && ub >= glyphs.y + glyphs.height - 2;
    check("the anchor covers the selected glyphs", anchor.v === 1 && anchor.page === 1 && anchor.version === 1 && anchor.color === "#ffd400" && covers, { anchor, glyphs, pageBox });
    check("the quote is the selected text", anchor.quote === "Highlight this sentence about tides.", anchor.quote);
    check("the highlight is drawn", (await page.locator(`[data-highlight="${stored.id}"]`).count()) >= 1, "none");

    // A colour change sends the recoloured anchor; a comment change alone sends none.
    const patches = () => h.requests.filter((r) => r.method === "PATCH" && r.path === `/api/annotations/${stored.id}`);
    await page.getByRole("button", { name: "Highlight color #7ac34a" }).click();
    await page.getByRole("button", { name: "Save", exact: true }).click();
    await page.getByRole("dialog", { name: "Highlight" }).waitFor({ state: "detached" });
    await h.until(() => patches().length === 1, "colour patch");
    const colourBody = JSON.parse(patches()[0].body);
    check("a colour change sends the anchor", colourBody.comment === "" && JSON.parse(colourBody.anchor).color === "#7ac34a" && JSON.parse(colourBody.anchor).quote === anchor.quote, colourBody);

    const clickHighlight = async () => {
      const b = await page.locator(`[data-highlight="${stored.id}"]`).first().boundingBox();
      await page.mouse.click(b.x + b.width / 2, b.y + b.height / 2);
      await page.getByRole("dialog", { name: "Highlight" }).waitFor();
    };
    await clickHighlight();
    await page.getByRole("dialog", { name: "Highlight" }).getByLabel("Comment").fill("tides matter");
    await page.getByRole("button", { name: "Save", exact: true }).click();
    await h.until(() => patches().length === 2, "comment patch");
    const commentBody = JSON.parse(patches()[1].body);
    check("a comment change sends a null anchor", commentBody.comment === "tides matter" && commentBody.anchor === null, commentBody);

    // Dragging with the right button highlights at once, without the popover's button. (A
    // highlight on page 3 is added elsewhere meanwhile; the page sees it at the next refetch.)
    await api("POST", "/api/annotations", { source_id: "local:reading", anchor: JSON.stringify({ ...anchor, page: 3 }), project_id: null });
    await page.keyboard.press("Escape");
    const ships = await textSpan(1, "Ships steered").boundingBox();
    await page.mouse.move(ships.x + 1, ships.y + ships.height / 2);
    await page.mouse.down({ button: "right" });
    await page.mouse.move(ships.x + ships.width / 2, ships.y + ships.height / 2, { steps: 4 });
    await page.mouse.move(ships.x + ships.width - 1, ships.y + ships.height / 2, { steps: 4 });
    await page.mouse.up({ button: "right" });
    await page.getByRole("dialog", { name: "Highlight" }).waitFor();
    const dragged = (await annotationsOf("local:reading")).find((a) => JSON.parse(a.anchor).quote.startsWith("Ships"));
    const draggedAnchor = dragged && JSON.parse(dragged.anchor);
    check("a right-button drag highlights", draggedAnchor?.page === 1 && draggedAnchor.quote.startsWith("Ships steered"), draggedAnchor);
    await h.shot("right-drag");
    await page.getByRole("dialog", { name: "Highlight" }).getByRole("button", { name: "Delete" }).click();
    await page.getByRole("dialog", { name: "Highlight" }).waitFor({ state: "detached" });
    check("the dragged highlight is deleted", (await annotationsOf("local:reading")).length === 2, "kept");

    // Stale: the comment changes through the API while the popover is open; once the list is
    // refetched (here by deleting another highlight from the keyboard), it cannot save.
    await page.getByRole("tab", { name: /^Annotations/ }).click();
    await page.getByTestId("annotation-card").nth(1).waitFor();
    await clickHighlight();
    await api("PATCH", `/api/annotations/${stored.id}`, { comment: "changed elsewhere", anchor: null });
    await page.getByTestId("annotation-card").nth(1).getByRole("button", { name: "Delete" }).focus();
    await page.keyboard.press("Enter");
    await page.getByText("Annotation was updated elsewhere. Reopen it before saving.").waitFor();
    check("a stale popover cannot save", await page.getByRole("dialog", { name: "Highlight" }).getByRole("button", { name: "Save" }).isDisabled(), "enabled");
    await h.shot("stale-popover");
    await page.keyboard.press("Escape");

    // Find: Ctrl+F, three matches, Enter moves and wraps.
    await page.locator(".react-pdf__Page").first().click({ position: { x: 5, y: 5 } });
    await page.keyboard.press("Control+f");
    const findInput = page.getByPlaceholder("Find in PDF");
    await findInput.waitFor();
    await findInput.fill("lantern");
    const counter = page.getByTestId("find-counter");
    await h.until(async () => (await counter.textContent()) === "1/3", "1/3");
    await page.locator(".pdf-find-current").first().waitFor();
    await h.shot("find-1-of-3");
    for (const want of ["2/3", "3/3", "1/3"]) {
      await findInput.press("Enter");
      await h.until(async () => (await counter.textContent()) === want, want);
    }
    // The text layer paints its marks after the counter moves; on a loaded machine that is later.
    await h.until(async () => (await page.locator("mark.pdf-find-mark").count()) >= 2, "the marks are drawn");
    await findInput.press("Escape");
    await page.getByPlaceholder("Find in PDF").waitFor({ state: "detached" });

    // The edit dialog takes text picked from the PDF.
    await page.locator("header").getByRole("button", { name: "Edit", exact: true }).click();
    const dialog = page.getByRole("dialog", { name: "Edit Paper" });
    await dialog.waitFor();
    await dialog.getByLabel(/^Title/).fill("");
    await selectSpan(textSpan(1, "Reading Fixture Paper"));
    await dialog.getByRole("button", { name: "Insert text selected in the PDF" }).first().click();
    check("the title takes the selection", (await dialog.getByLabel(/^Title/).inputValue()) === "Reading Fixture Paper", await dialog.getByLabel(/^Title/).inputValue());
    await dialog.getByLabel(/^Authors/).fill("Ada Lovelace");
    await h.shot("edit-insert");
    await dialog.getByRole("button", { name: "Save Changes" }).click();
    await dialog.waitFor({ state: "detached" });
    const fixed = await api("GET", `/api/papers/sfk/${sfk("local:reading")}`);
    check("the title is fixed", fixed.title === "Reading Fixture Paper", fixed.title);

    // 200 pages: never more than nine drawn, a far match jumps to its page.
    await page.goto(new URL(`/library/${sfk("local:long")}`, h.url).href);
    await textSpan(1, "Page 1 line 0").waitFor();
    let most = 0;
    const viewer = page.getByTestId("pdf-viewer");
    for (let i = 0; i < 40; i++) {
      await viewer.evaluate((el) => el.scrollBy(0, 2500));
      await h.painted();
      most = Math.max(most, await page.locator(".react-pdf__Page canvas").count());
    }
    check("never more than 9 page canvases", most > 0 && most <= 9, most);
    await viewer.evaluate((el) => el.scrollTo(0, 0));
    await h.until(async () => (await indicator.textContent()) === "1 / 200", "back at page 1");
    await page.keyboard.press("/");
    await page.getByPlaceholder("Find in PDF").fill("distant beacon");
    await h.until(async () => (await counter.textContent()) === "1/1", "far match counted");
    await page.locator('.react-pdf__Page[data-page-number="150"] mark.pdf-find-current').waitFor();
    await h.until(async () => (await indicator.textContent()) === "150 / 200", "jumped to page 150");
    await h.shot("find-far-page");
    await page.getByPlaceholder("Find in PDF").press("Escape");

    // Position memory: page 12 returns after a reload.
    const goTo = async (n, sourceId, version) => {
      await viewer.evaluate((el, n) => {
        const slot = el.querySelector(`[data-slot="${n}"]`);
        el.scrollTop = slot.offsetTop + 5;
      }, n);
      await h.until(async () => (await indicator.textContent()).startsWith(`${n} /`), `at page ${n}`);
      // Stored once the scrolling has rested; the reload must find it there.
      const key = `norvex-pdf-position:${encodeURIComponent(sourceId)}:v${version}`;
      await h.until(() => page.evaluate(([k, n]) => JSON.parse(localStorage.getItem(k) ?? "null")?.page === n, [key, n]), `page ${n} stored`);
    };
    await goTo(12, "local:long", 1);
    await page.reload();
    await h.until(async () => (await indicator.textContent()) === "12 / 200", "page 12 after reload");
    await textSpan(12, "Page 12 line 0").waitFor();
    check("page 12 is in view", await viewer.evaluate((el) => {
      const slot = el.querySelector('[data-slot="12"]');
      return Math.abs(slot.offsetTop - el.scrollTop) < slot.offsetHeight / 2;
    }), "scrolled elsewhere");
    await h.shot("restored-page-12");

    // Two versions keep their own place.
    await page.goto(new URL(`/library/${sfk("arxiv:2403.00003")}`, h.url).href);
    await indicator.waitFor();
    await goTo(12, "arxiv:2403.00003", 2);
    await page.getByLabel("Select version").selectOption("1");
    await h.until(async () => (await indicator.textContent()) === "1 / 30", "version 1 opens at its start");
    await goTo(5, "arxiv:2403.00003", 1);
    await page.getByLabel("Select version").selectOption("2");
    await h.until(async () => (await indicator.textContent()) === "12 / 30", "version 2 back at 12");
    await page.reload();
    await h.until(async () => (await indicator.textContent()) === "12 / 30", "version 2 at 12 after reload");
    await page.getByLabel("Select version").selectOption("1");
    await h.until(async () => (await indicator.textContent()) === "5 / 30", "version 1 at 5");
    const keys = await page.evaluate(() => Object.keys(localStorage).filter((k) => k.startsWith("norvex-pdf-position:")).sort());
    check("one position per version", keys.includes("norvex-pdf-position:arxiv%3A2403.00003:v1") && keys.includes("norvex-pdf-position:arxiv%3A2403.00003:v2"), keys);
  },
  280_000,
);
