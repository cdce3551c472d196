// The Remote backends group against another installation: the page runs in the stand-in shell,
// whose remote-backend commands go to serve's command endpoint (the window's commands over
// serve's own share node), and B is the p2p harness's lane server on a library of its own.
// Admit, add and switch; B's papers and a PDF cached on this side; an edit that lands on B; the
// read role's refusal; B stopped; removing the backend returns to the local library.
import { spawn, spawnSync } from "node:child_process";
import { mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { createInterface } from "node:readline";
import { runBrowserTest, samplePdf } from "./harness.mjs";

const [devTool, , work] = process.argv.slice(2);
const buildDir = dirname(dirname(devTool));
const HARNESS = join(buildDir, "tools", "norvex-p2p-harness");

// A child that prints JSON lines; `first` takes the next one.
function lineChild(cmd, args, env) {
  const child = spawn(cmd, args, { env: { ...process.env, ...env }, stdio: ["pipe", "pipe", "inherit"] });
  const lines = createInterface({ input: child.stdout });
  const waiting = [];
  const unclaimed = [];
  lines.on("line", (l) => {
    const msg = JSON.parse(l);
    if (waiting.length) waiting.shift()(msg);
    else unclaimed.push(msg);
  });
  let exited = null;
  child.on("exit", (code) => {
    exited = `${cmd} exited with ${code}`;
    for (const w of waiting.splice(0)) w(null);
  });
  return {
    child,
    first: () =>
      new Promise((resolve, reject) => {
        if (unclaimed.length) return resolve(unclaimed.shift());
        if (exited) return reject(new Error(exited));
        waiting.push((msg) => (msg ? resolve(msg) : reject(new Error(exited))));
      }),
    stop: () => child.kill("SIGKILL"),
  };
}

const REMOTE_COMMANDS = ["remote_backends_list", "remote_backend_add", "remote_backend_remove", "api_remote", "remote_member_code", "remote_pdf"];
// B is stopped on the way: shortened limits let the pages say so soon.
const SERVE_ARGS = ["--p2p-bind", "127.0.0.1:0", "--remote-dial-timeout-ms", "3000", "--remote-answer-timeout-ms", "5000"];

await runBrowserTest({ name: "remote", fakeShell: true, forward: REMOTE_COMMANDS, serveArgs: SERVE_ARGS }, async (h) => {
  const { page, check } = h;
  const root = join(work, "remote-nodes");
  const bDir = join(root, "b");
  rmSync(root, { recursive: true, force: true });
  mkdirSync(bDir, { recursive: true });
  const devB = (...a) => {
    const r = spawnSync(devTool, a, { env: { ...process.env, NORVEX_DATA_DIR: bDir }, encoding: "utf8" });
    if (r.status !== 0) throw new Error(`norvex-dev ${a.join(" ")} on B: ${r.stderr}`);
  };
  devB("migrate");
  devB("add-pdf", "arxiv:2301.00001", "1", samplePdf("remote/Paper on B.pdf"));
  let code = "";
  const members = (role) =>
    writeFileSync(join(bDir, "relay_allowlist.json"), JSON.stringify(role ? [{ id: code, role, name: "A" }] : []), { mode: 0o600 });

  const b = lineChild(HARNESS, ["lane-server", "--data", bDir, "--bind", "127.0.0.1:0"], {});
  try {
    const ready = await b.first();
    const member = await h.ipcCall("remote_member_code");
    check("the member code through serve", member.ok && /^[0-9a-f]{64}$/.test(member.value), member);
    code = member.value;

    await page.addInitScript(() => {
      window.__NORVEX_INTERNALS__.convertFileSrc = (p) => `/__cached${p}`;
    });
    // The cached file as the shell's asset scope would give it to the page.
    await page.route("**/__cached/**", (route) => {
      const p = decodeURIComponent(new URL(route.request().url()).pathname.slice("/__cached".length));
      route.fulfill({ status: 200, contentType: "application/pdf", body: readFileSync(p) });
    });

    await page.goto(new URL("/settings#backends", h.url).href);
    await page.getByText(code).waitFor();
    await h.painted();
    await h.shot("member-code");

    // B's operator admits this device; then it is added by B's ticket and chosen.
    members("read-write");
    await page.getByLabel("Backend label").fill("Lab B");
    await page.getByLabel("Node address").fill(`  ${ready.ticket}\n`);
    await page.getByRole("button", { name: "Add" }).click();
    await page.getByText(ready.ticket).waitFor();
    await page.getByLabel("Active library backend").selectOption({ label: "Lab B" });
    await page.getByText("Remote: Lab B").waitFor();
    await h.shot("added-and-active");

    // B's papers, and its PDF through the cache on this side.
    await page.goto(new URL("/library", h.url).href);
    await page.getByText("Paper on B").first().waitFor();
    await h.painted();
    await h.shot("library-of-b");
    const { papers } = await h
      .ipcCall("api_remote", { backendId: "b1", req: { method: "GET", path: "/api/papers?limit=10&offset=0", body: null } })
      .then((r) => r.value);
    await page.goto(new URL(`/library/${papers[0].source_fk}`, h.url).href);
    await page.getByText("Paper on B").first().waitFor();
    const cached = join(h.dir, "data", "remote_pdf_cache", "b1", "arxiv_2301.00001v1.pdf");
    await h.until(() => {
      try {
        return readFileSync(cached).length > 0;
      } catch {
        return false;
      }
    }, "the PDF cached from B");
    await h.painted();
    await h.shot("paper-of-b");

    // An edit made on the page lands in B's library.
    await page.goto(new URL("/projects", h.url).href);
    await page.getByRole("button", { name: "New Project" }).click();
    const dialog = page.getByRole("dialog", { name: "New Project" });
    await dialog.getByPlaceholder("Project name").fill("Made on A");
    await dialog.getByRole("button", { name: "Create" }).click();
    await page.getByText("Made on A").first().waitFor();
    const onB = spawnSync(devTool, ["api", "GET", "/api/projects"], { env: { ...process.env, NORVEX_DATA_DIR: bDir }, encoding: "utf8" });
    check("the project is in B's library", onB.stdout.includes("Made on A"), onB.stdout + onB.stderr);
    await h.shot("edit-on-b");

    // Read only: the next write is refused by B.
    members("read");
    await page.getByRole("button", { name: "New Project" }).click();
    await dialog.getByPlaceholder("Project name").fill("Refused");
    await dialog.getByRole("button", { name: "Create" }).click();
    await page.getByText(/may only read/).first().waitFor();
    await h.shot("read-role-refusal");
    await page.keyboard.press("Escape");

    // B stopped: the pages say so.
    b.stop();
    await page.goto(new URL("/library", h.url).href);
    await page.getByText(/Can't reach this node/).first().waitFor({ timeout: 90_000 });
    await h.shot("b-stopped");

    // Removing the backend returns to the local library.
    await page.goto(new URL("/settings#backends", h.url).href);
    await page.locator(".nv-settings-row", { hasText: ready.ticket }).getByRole("button", { name: "Remove" }).click();
    await h.until(async () => (await page.getByLabel("Active library backend").inputValue()) === "__local__", "back on Local");
    check("badge gone", (await page.getByText("Remote: Lab B").count()) === 0, "still shown");
    await h.shot("removed-local");
  } finally {
    b.stop();
  }
}, 420_000);
