// The shared-projects page on one `serve` with its share node, the stand-in shell forwarding
// `share_api` to serve's command endpoint: the sidebar's "Shared" and Settings' "Open Sharing"
// reach the page (not the error screen); the paper page's reading presence reaches the share
// route and is withdrawn on leaving; Save & Reconnect rebinds the node once, after which it
// serves the share routes again; an encrypted publish shows the back end's own answer, whatever it is.
import { runBrowserTest } from "./harness.mjs";

await runBrowserTest({ name: "share", fakeShell: true, shareNode: true }, async (h) => {
  const { page, api, check } = h;
  await api("PATCH", "/api/settings", { updates: { update_check_frequency: "never", share_presence_reading: true } });
  await api("POST", "/api/doi/save", { doi: "10.5555/gen.1" });
  const { papers } = await api("GET", "/api/papers?limit=10&offset=0");
  const paper = papers[0];
  const shareCalls = (path) => h.ipc.filter((c) => c.command === "share_api" && c.req?.path === path);
  const heading = page.getByRole("heading", { name: "Shared projects" });
  const errorScreen = page.locator("main").getByRole("alert");

  // The sidebar's item.
  await page.goto(h.url);
  await page.locator('[data-testid="sidebar"]').getByRole("link", { name: "Shared" }).click();
  await heading.waitFor();
  await page.getByText("Invite collaborators to start sharing papers, tags and annotations.").waitFor();
  check("Shared: no error screen", (await errorScreen.count()) === 0, await errorScreen.count());
  // With no share at all the header claims no sync state.
  check("no shares, no sync claimed", (await page.getByText("All changes synced", { exact: false }).count()) === 0, "All changes synced");
  check("Shared: the address", new URL(page.url()).pathname === "/shared", page.url());
  await h.until(() => shareCalls("/api/share/projects").some((c) => c.answer?.ok === true), "published list answered");
  await h.shot("shared-from-sidebar");

  // The member code: shown on a click, 64 lowercase hex characters.
  await page.getByRole("button", { name: "Your member code" }).click();
  const code = await page.getByRole("textbox", { name: "Your member code" }).inputValue();
  // The code is the lowercase hex of what an inviting host needs of this device.
  check("member code shown", /^(?:[0-9a-f]{2})+$/.test(code) && code.length >= 64, code.length);

  // Settings → Sharing → Open Sharing.
  await page.goto(new URL("/settings", h.url).href);
  await page.getByRole("tab", { name: "Sharing" }).click();
  await page.getByRole("button", { name: "Open Sharing" }).click();
  await heading.waitFor();
  check("Open Sharing: no error screen", (await errorScreen.count()) === 0, await errorScreen.count());
  await h.shot("shared-from-settings");

  // Publishing encrypted answers with the back end's own words: success, or its reason shown
  // in place (never swallowed).
  const secret = (await api("POST", "/api/projects", { name: "Secret work" })).project;
  await page.getByRole("button", { name: "Share a project" }).click();
  const dialog = page.getByRole("dialog", { name: "Share a project" });
  await dialog.getByLabel("Project to share").selectOption({ label: "Secret work" });
  await dialog.getByLabel("Share mode").selectOption("e2ee");
  await dialog.getByRole("button", { name: "Publish encrypted" }).click();
  const secure = await h.until(() => shareCalls(`/api/share/project/${secret.id}/publish_secure`).find((c) => c.answer), "publish_secure answered");
  if (secure.answer.ok) {
    await dialog.getByText("Published encrypted.", { exact: false }).waitFor();
  } else {
    await dialog.getByText(secure.answer.value.detail, { exact: true }).waitFor();
  }
  await h.shot("publish-encrypted");
  await dialog.getByRole("button", { name: "Close" }).click();

  // The paper page tells the share node what is being read, and nothing once it is left.
  await page.goto(new URL(`/library/${paper.source_fk}`, h.url).href);
  const reading = await h.until(
    () => shareCalls("/api/share/presence").find((c) => c.req.body?.reading === paper.source_id && c.answer),
    "presence update with the paper",
  );
  check("presence reached the route", reading.answer.ok === true || reading.answer.value?.detail !== "route not found", reading.answer);
  check("presence body", JSON.stringify(reading.req) === JSON.stringify({ method: "POST", path: "/api/share/presence", body: { reading: paper.source_id } }), reading.req);
  await page.locator('[data-testid="sidebar"]').getByRole("link", { name: "Library" }).click();
  await h.until(() => shareCalls("/api/share/presence").some((c) => c.req.body?.reading === null && c.answer), "presence withdrawn");
  const order = shareCalls("/api/share/presence").map((c) => c.req.body.reading);
  check("presence: the paper, then nothing", order.at(-1) === null && order.includes(paper.source_id), order);

  // Save & Reconnect: one rebind, answered, and the node keeps its identity.
  await page.goto(new URL("/settings", h.url).href);
  await page.getByRole("tab", { name: "Sharing" }).click();
  await page.getByRole("button", { name: "Save & Reconnect" }).click();
  await page.getByText("Reconnected.").waitFor();
  await h.settled();
  const rebinds = shareCalls("/api/share/relay/reconnect");
  check("one rebind", rebinds.length === 1, rebinds.length);
  check("the rebind answered", rebinds[0]?.answer?.ok === true, rebinds[0]?.answer);
  await h.shot("reconnected");
  // The rebound node serves the share routes again: the lists and a fresh member code.
  const seen = h.ipc.length;
  await page.locator('[data-testid="sidebar"]').getByRole("link", { name: "Shared" }).click();
  await page.getByRole("button", { name: "Your member code" }).click();
  const after = await page.getByRole("textbox", { name: "Your member code" }).inputValue();
  check("a member code after the rebind", /^(?:[0-9a-f]{2})+$/.test(after), after.length);
  await h.until(() => h.ipc.slice(seen).some((c) => c.req?.path === "/api/share/received" && c.answer?.ok === true), "received list after the rebind");
  check("nothing else rebinds", shareCalls("/api/share/relay/reconnect").length === 1, shareCalls("/api/share/relay/reconnect").length);
});
