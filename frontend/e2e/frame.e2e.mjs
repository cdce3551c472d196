// The frame from an empty library as a new user meets it: the terms screen, then the themed
// sidebar and Home, the welcome toast, the persisted sidebar state, and the page's back-end
// calls reaching the server over plain HTTP.
//   node e2e/frame.e2e.mjs <norvex-dev> <norvex-sources-fixtures> <work dir>
import { runBrowserTest } from "./harness.mjs";

await runBrowserTest({ name: "frame", storage: { "norvex-terms-accepted": null, "norvex-welcome-seen": null } }, async (h) => {
  const { page, check } = h;
  await page.goto(h.url);
  await page.getByText("Welcome to norVex").waitFor();
  const cont = page.getByRole("button", { name: "Continue" });
  check("continue disabled until ticked", await cont.isDisabled(), "enabled");
  await page.getByRole("button", { name: "Terms and Conditions" }).click();
  await page.getByRole("dialog", { name: "Terms and Conditions" }).waitFor();
  await h.shot("terms-document");
  await page.getByLabel("Close").click();
  await h.shot("terms-gate");
  await page.getByLabel("I have read and agree to the").check();
  await cont.click();
  await page.locator('[data-testid="sidebar"]').waitFor();
  check("terms stored", (await page.evaluate(() => localStorage.getItem("norvex-terms-accepted"))) === "1", "missing");

  const look = await page.evaluate(() => ({
    bg: getComputedStyle(document.documentElement).getPropertyValue("--color-bg").trim(),
    bodyBg: getComputedStyle(document.body).backgroundColor,
    mode: document.documentElement.dataset.mode,
    theme: document.documentElement.dataset.theme,
    font: getComputedStyle(document.body).fontFamily,
    labels: Array.from(document.querySelectorAll('[data-testid="sidebar"] nav a')).map((a) => a.textContent),
    shell: typeof window.__NORVEX_INTERNALS__,
  }));
  check("theme variable", look.bg === "#0f0f1a", look);
  check("page background", look.bodyBg === "rgb(15, 15, 26)", look);
  check("theme attributes", look.mode === "dark" && look.theme === "navy", look);
  check("font", look.font.startsWith("Inter"), look);
  check("sidebar", look.labels.join(",") === "Home,Library,Projects,Reading,Shared,Graph,Search,Add Paper,Authors,Settings", look);
  check("plain browser", look.shell === "undefined", look);

  // Home of an empty library, and the one-time welcome (no onboarding outside the shell).
  await page.getByText("No papers yet. Add some from the Library or Search pages.").waitFor();
  await page.getByRole("dialog", { name: "Notice" }).getByText("Looks like you're new to norVex; Settings has more features worth a look.").waitFor();
  check("no onboarding in a browser", (await page.getByText("Check for new norVex releases automatically?").count()) === 0, "shown");
  const cards = await page.locator("main .font-display.text-3xl").allTextContents();
  check("empty figures", cards.join(",") === "Home,0,0,-,0,0", cards);
  check("welcome stored", (await page.evaluate(() => localStorage.getItem("norvex-welcome-seen"))) === "1", "missing");
  await h.shot("home-empty");
  await page.getByRole("button", { name: "Dismiss" }).click();

  // Collapsing the sidebar is persisted in the interface store.
  await page.getByTitle("Collapse sidebar").click();
  await page.getByTitle("Expand sidebar").waitFor();
  // The width animates; it has to come to rest at the collapsed width.
  const width = () => page.locator('[data-testid="sidebar"]').evaluate((e) => e.getBoundingClientRect().width);
  await h.until(async () => (await width()) === 48, "collapsed width");
  const stored = await page.evaluate(() => JSON.parse(localStorage.getItem("norvex-ui")));
  check("ui store", stored?.version === 7 && stored?.state?.sidebarCollapsed === true, stored);

  // The library of a new user.
  await page.goto(new URL("/library", h.url).href);
  await page.getByText("Your library is empty").waitFor();
  await h.shot("library-empty");
  await page.getByRole("button", { name: "Import from arXiv" }).click();
  await page.getByRole("dialog", { name: "Import" }).waitFor();
  await h.shot("import-dialog");
  await page.getByRole("button", { name: "Cancel" }).click();

  const settings = h.requests.filter((r) => r.path === "/api/settings");
  check("settings read over HTTP", settings.length > 0, h.requests);
  const tags = await page.evaluate(async () => {
    const r = await fetch("/api/tags");
    return { status: r.status, body: await r.json() };
  });
  check("library route", tags.status === 200 && Array.isArray(tags.body?.tags), tags);
});
