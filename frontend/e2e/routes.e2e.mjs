// Addresses no page answers and a page that fails to draw: each shows its note inside the
// frame, the sidebar stays, and the app goes on from there (a link home, the sidebar, the
// browser's back) without a reload.
//   node e2e/routes.e2e.mjs <norvex-dev> <norvex-sources-fixtures> <work dir>
import { runBrowserTest } from "./harness.mjs";

await runBrowserTest({ name: "routes" }, async (h) => {
  const { page, check } = h;
  const sidebar = page.locator('[data-testid="sidebar"]');
  const alert = page.locator("main").getByRole("alert");

  // Typed or followed from outside: an unknown address, one level down and nested.
  for (const path of ["/no-such-page", "/library/1/extra/parts"]) {
    await page.goto(new URL(path, h.url).href);
    await alert.getByRole("heading", { name: "Page not found" }).waitFor();
    check(`${path}: the sidebar is there`, await sidebar.isVisible(), "hidden");
    check(`${path}: the address is named`, (await alert.textContent()).includes(path), await alert.textContent());
    check(`${path}: not the router's own screen`, (await page.getByText("Unexpected Application Error!").count()) === 0, "shown");
  }
  await h.shot("not-found");
  await alert.getByRole("link", { name: "Go to Home" }).click();
  await page.getByText("No papers yet. Add some from the Library or Search pages.").waitFor();
  check("home after the link", new URL(page.url()).pathname === "/", page.url());

  // Reached inside the app, and left with the sidebar.
  await page.evaluate(() => {
    window.history.pushState(null, "", "/somewhere/else");
    window.dispatchEvent(new PopStateEvent("popstate"));
  });
  await alert.getByRole("heading", { name: "Page not found" }).waitFor();
  await sidebar.getByRole("link", { name: "Library" }).click();
  await page.getByText("Your library is empty").waitFor();
  await page.goBack();
  await alert.getByRole("heading", { name: "Page not found" }).waitFor();
  await page.goForward();
  await page.getByText("Your library is empty").waitFor();

  // A page whose module cannot be loaded fails while it is drawn: its message, in the frame.
  let refused = 0;
  await page.route(/\/assets\/AuthorsPage-[^/]*\.js(\?.*)?$/, (route) => {
    refused++;
    return route.abort("failed");
  });
  await sidebar.getByRole("link", { name: "Authors" }).click();
  await alert.getByRole("heading", { name: "This page could not be shown" }).waitFor();
  check("the module load was refused", refused > 0, refused);
  const text = await alert.textContent();
  check("the failure's own message", /dynamically imported module|Failed to fetch|Importing a module script failed/i.test(text), text);
  check("the sidebar stays", await sidebar.isVisible(), "hidden");
  check("Authors is the active item", (await sidebar.getByRole("link", { name: "Authors" }).getAttribute("aria-current")) === "page", "not active");
  await h.shot("page-failed");

  // Everything else still works: another page, then home through the note's link.
  await sidebar.getByRole("link", { name: "Projects" }).click();
  await page.getByRole("heading", { name: "Projects" }).first().waitFor();
  check("the note is gone", (await alert.count()) === 0, await alert.count());
  await sidebar.getByRole("link", { name: "Authors" }).click();
  await alert.getByRole("heading", { name: "This page could not be shown" }).waitFor();
  await alert.getByRole("link", { name: "Go to Home" }).click();
  await page.getByText("No papers yet. Add some from the Library or Search pages.").waitFor();
  await h.shot("home-again");
});
