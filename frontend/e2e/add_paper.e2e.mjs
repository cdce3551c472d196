// The Add Paper page as a new user meets it. The recognise route is not in the back end yet,
// so the page shows the back end's own message next to the form; the page otherwise works
// as its unit tests show with a fake client.
import { runBrowserTest } from "./harness.mjs";

await runBrowserTest({ name: "add_paper" }, async (h) => {
  const { page, check } = h;
  await page.goto(new URL("/doi", h.url).href);
  const field = page.getByLabel("Paper link, DOI, or arXiv ID");
  const add = page.getByRole("button", { name: "Add" });
  check("add disabled while blank", await add.isDisabled(), "enabled");
  await field.fill("10.5555/gen.3");
  await add.click();
  const call = await h.until(() => h.requests.find((r) => r.path === "/api/papers/import/recognize"), "recognize call");
  check("recognize body", call.method === "POST" && call.body === JSON.stringify({ input: "10.5555/gen.3" }), call);
  await page.locator("p.text-danger").waitFor();
  check("back end's message shown", (await page.locator("p.text-danger").textContent()) === "route not found", await page.locator("p.text-danger").textContent());
  await h.shot("add-paper");
});
