// Adding papers as a new user meets it: a pasted DOI is recognised, resolved through the
// loopback Crossref stand-in and saved; the Import dialog is shown queueing files without
// importing them.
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
  await h.until(() => h.requests.find((r) => r.path === "/api/doi/resolve"), "DOI resolved after recognition");
  await page.getByRole("button", { name: "Save to Library" }).click();
  await page.getByText("Saved to library ✓").waitFor();
  check("no error shown", (await page.locator("p.text-danger").count()) === 0, await page.locator("p.text-danger").allTextContents());
  await h.shot("add-paper");

  // The Import dialog sorts a choice of files into the queue and the skipped list.
  await page.goto(new URL("/library", h.url).href);
  await page.getByRole("button", { name: "Import", exact: true }).click();
  const pdf = { mimeType: "application/pdf", buffer: Buffer.from("%PDF-1.4\n%%EOF\n") };
  await page.getByTestId("import-files").setInputFiles([
    { name: "one.pdf", ...pdf },
    { name: "notes.txt", mimeType: "text/plain", buffer: Buffer.from("x") },
    { name: "Two.PDF", ...pdf },
  ]);
  await page.getByText("Unsupported format, skipped: notes.txt").waitFor();
  await page.getByText("2 files queued").waitFor();
  check("import button counts the queue", (await page.getByRole("button", { name: "Import (2)" }).count()) === 1, "missing");
  await h.shot("import-queue");
  await page.getByRole("button", { name: "Cancel" }).click();
  check("nothing sent while queueing", !h.requests.some((r) => r.path.startsWith("/api/papers/import/pdf")), h.requests);
});
