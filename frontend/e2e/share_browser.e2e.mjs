// The shared-projects page in a plain browser, without the desktop shell: only the notice that
// sharing needs the desktop app, and not one share or project call.
import { runBrowserTest } from "./harness.mjs";

await runBrowserTest({ name: "share_browser" }, async (h) => {
  const { page, check } = h;
  await page.goto(new URL("/shared", h.url).href);
  await page.getByText("Peer-to-peer sharing runs over the desktop app's network node and isn't available in the browser preview.").waitFor();
  await h.settled();
  check("no page heading or join box", (await page.getByText("Join a shared project").count()) === 0 && (await page.getByRole("heading", { name: "Shared projects" }).count()) === 0, "shown");
  const calls = h.requests.filter((r) => r.path.startsWith("/api/share") || r.path.startsWith("/api/projects"));
  check("no call", calls.length === 0 && h.ipc.length === 0, { calls, ipc: h.ipc });
  await h.shot("browser-notice");
});
