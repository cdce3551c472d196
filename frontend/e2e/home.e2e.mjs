// Home on a library of nine papers of which seven have a PDF, with tags on the recent ones,
// inside a stand-in desktop shell whose release feed is a page.route fixture: the figures,
// the tag bars and the update toast.
import { runBrowserTest, samplePdf } from "./harness.mjs";

const FEED = "https://api.releases.norvex.app/repos/norvex-dev/norVex/releases/latest";

await runBrowserTest(
  {
    name: "home",
    fakeShell: true,
    prepare: async (dev) => {
      const pdf = samplePdf("home/paper.pdf");
      for (let n = 1; n <= 7; n++) dev("add-pdf", `local:pdf${n}`, "1", pdf);
    },
  },
  async (h) => {
    const { page, api, check } = h;
    await api("POST", "/api/doi/save", { doi: "10.5555/gen.1" });
    await api("POST", "/api/doi/save", { doi: "10.5555/gen.2" });
    await api("POST", "/api/papers/doi:10.5555%2Fgen.1/tags", { tags: ["graphs", "survey"] });
    await api("POST", "/api/papers/doi:10.5555%2Fgen.2/tags", { tags: ["graphs"] });
    await api("PATCH", "/api/settings", { updates: { update_check_frequency: "weekly" } });
    const feedCalls = [];
    await page.route(FEED, (route) => {
      feedCalls.push(route.request().headers().accept);
      return route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify({ tag_name: "v0.7.0", html_url: "https://releases.norvex.app/norvex-dev/norVex/releases/tag/v0.7.0" }) });
    });

    await page.goto(h.url);
    await page.getByRole("heading", { name: "Recent papers", exact: true }).waitFor();
    const figures = await page.locator("main .grid").first().locator(".font-display").allTextContents();
    check("figures", figures.join(",") === "9,7,78%,1,2", figures);
    const bars = await page.locator("aside li").allTextContents();
    check("tag bars", bars.join("|") === "graphs2|survey1", bars);
    await page.getByRole("dialog", { name: "Notice" }).getByText("Version 0.7.0 is available.").waitFor();
    check("feed asked once with the release media type", feedCalls.length === 1 && feedCalls[0] === "application/vnd.github+json", feedCalls);
    check("a found update stores no check time", (await page.evaluate(() => localStorage.getItem("norvex-last-update-check"))) === null, "stored");
    await h.shot("home-update");
    await page.getByRole("button", { name: "Dismiss" }).click();
    check("toast gone", (await page.getByRole("dialog", { name: "Notice" }).count()) === 0, "still shown");

    // An up-to-date answer stores the time; the next start then does not ask.
    await page.unroute(FEED);
    await page.route(FEED, (route) => {
      feedCalls.push("again");
      return route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify({ tag_name: "0.6.0" }) });
    });
    await page.reload();
    await page.getByRole("heading", { name: "Recent papers", exact: true }).waitFor();
    await h.until(() => page.evaluate(() => localStorage.getItem("norvex-last-update-check")), "stored check time");
    await page.reload();
    await page.getByRole("heading", { name: "Recent papers", exact: true }).waitFor();
    await h.settled();
    check("not due after an up-to-date check", feedCalls.length === 2, feedCalls);
  },
);
