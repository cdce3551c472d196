// Outside PDFs: the preview page tries the PDF's own address, which the page's policy refuses
// (the one policy violation this test allows), says so, loads through the proxy (after one
// failed answer of the proxy, shown with a retry) and saves the paper with its PDF; on the
// paper page an arXiv paper without a PDF previews and stores it, after which its pages open in
// the viewer.
import { runBrowserTest } from "./harness.mjs";

await runBrowserTest({ name: "pdf_preview", viewport: { width: 1400, height: 900 } }, async (h) => {
  const { page, api, check } = h;

  // The paper page's arXiv preview.
  await api("POST", "/api/arxiv/fetch", { source_id: "2101.00001", save: true });
  const listed = (await api("GET", "/api/papers?limit=10&offset=0")).papers.find((p) => p.source_id.includes("2101.00001"));
  const paper = await api("GET", `/api/papers/sfk/${listed.source_fk}`);
  check("the fixture paper has a PDF address", typeof paper.url === "string" && paper.url.includes("/pdf/"), paper.url);
  await page.goto(new URL(`/library/${paper.source_fk}`, h.url).href);
  await page.getByRole("button", { name: "Preview PDF" }).click();
  await page.locator('.react-pdf__Page[data-page-number="3"] canvas').waitFor();
  const proxied = h.requests.find((r) => r.path.startsWith("/api/pdf/proxy?url="));
  check("the preview comes through the proxy", proxied && decodeURIComponent(proxied.path.split("url=")[1]) === paper.url, proxied);
  const link = page.locator(".annotationLayer a").first();
  await link.waitFor({ state: "attached" });
  check("a PDF link opens outside the app", (await link.getAttribute("target")) === "_blank" && /noopener/.test(await link.getAttribute("rel")) && /noreferrer/.test(await link.getAttribute("rel")), await link.evaluate((a) => a.outerHTML));
  await h.shot("arxiv-preview");
  await page.getByRole("button", { name: "Save PDF to library" }).click();
  await page.getByTestId("pdf-viewer").waitFor();
  await page.locator('.react-pdf__Page[data-page-number="1"] canvas').waitFor();
  const stored = await api("GET", `/api/papers/sfk/${paper.source_fk}`);
  check("the previewed PDF is stored", stored.has_pdf === true, stored);
  const own = h.requests.find((r) => r.method === "GET" && /^\/api\/papers\/[^/]+\/pdf(\?|$)/.test(r.path));
  check("the viewer reads the stored PDF from the app's own path", !!own, h.requests.map((r) => r.path));
  await h.shot("stored-viewer");

  // The preview page, reached with the state a search result hands over.
  const openPreview = (key) =>
    page.evaluate((k) => {
      const state = { result: { source_id: "hep-th/9901001", title: "A previewed paper", paper_url: "https://arxiv.test/pdf/hep-th/9901001v1" }, isSaved: false };
      window.history.pushState({ usr: state, key: k, idx: 1 }, "", "/pdf-preview");
      window.dispatchEvent(new PopStateEvent("popstate", { state: window.history.state }));
    }, key);
  const leave = () =>
    page.evaluate(() => {
      window.history.pushState({ usr: null, key: "away", idx: 2 }, "", "/reading");
      window.dispatchEvent(new PopStateEvent("popstate", { state: window.history.state }));
    });
  // A refused address is a failure the page shows, never an uncaught error. When the PDF reader
  // fetched the address itself, some of these failures escaped as "Failed to fetch", depending
  // on the order in which its worker's messages and the refusal arrived; hence several tries.
  for (let i = 0; i < 8; i++) {
    await openPreview(`preview-${i}`);
    await page.getByText("Could not load PDF directly (CORS).").waitFor();
    await h.painted();
    await leave();
    await page.getByText("Could not load PDF directly (CORS).").waitFor({ state: "detached" });
  }
  await openPreview("preview");
  await page.getByText("Could not load PDF directly (CORS).").waitFor();
  const csp = await page.evaluate(() => window.__csp);
  check("the direct load is the one refused by the policy", csp.length >= 1 && csp.every((v) => v === "connect-src https://arxiv.test/pdf/hep-th/9901001v1"), csp);
  h.allowCsp(/https:\/\/arxiv\.test\/pdf\/hep-th\/9901001v1/);
  await h.shot("preview-cors");
  // The proxy fails once: the page says so and offers another try, which then succeeds.
  let proxyFailures = 0;
  await page.route(/\/api\/pdf\/proxy\?/, (route) => {
    if (proxyFailures++ === 0) return route.fulfill({ status: 502, contentType: "application/json", body: '{"error":"upstream"}' });
    return route.fallback();
  });
  await page.getByRole("button", { name: "Load via proxy" }).click();
  await page.getByText("Failed to load PDF.").waitFor();
  check("the failure says what went wrong", await page.getByText("The server answered 502").isVisible(), await page.getByTestId("pdf-preview-scroll").innerText());
  await h.shot("preview-proxy-failed");
  await page.getByRole("button", { name: "Retry" }).click();
  await page.locator('.react-pdf__Page[data-page-number="3"] canvas').waitFor();
  check("the retry read the proxy again", proxyFailures === 2, proxyFailures);
  await page.unroute(/\/api\/pdf\/proxy\?/);
  await h.shot("preview-proxy");
  await page.getByRole("button", { name: "Save to library" }).click();
  await page.getByText("In library").waitFor();
  const { papers } = await api("GET", "/api/papers?limit=20&offset=0");
  const saved = papers.find((p) => p.source_id.endsWith("9901001"));
  check("the previewed paper is saved", !!saved, papers.map((p) => p.source_id));
  const withPdf = saved && (await api("GET", `/api/papers/sfk/${saved.source_fk}`));
  check("with the PDF being viewed", withPdf?.has_pdf === true, withPdf);

  // Opened directly, the page has nothing to show.
  await page.goto(new URL("/library", h.url).href);
  await page.goto(new URL("/pdf-preview", h.url).href);
  await page.getByText("No PDF selected.").waitFor();
  await h.shot("preview-empty");
});
