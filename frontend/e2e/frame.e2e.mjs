// Opens `norvex-dev serve` in headless Chromium and checks that the frame renders with its
// theme and that the page's back-end calls reach the server over plain HTTP.
//   node e2e/frame.e2e.mjs <norvex-dev> <work dir>
import { spawn } from "node:child_process";
import { mkdtempSync, mkdirSync, rmSync } from "node:fs";
import { join } from "node:path";
import { chromium } from "playwright-core";

const [devTool, work] = process.argv.slice(2);
const CHROMIUM = process.env.CHROMIUM_PATH ?? "/usr/bin/chromium";
const failures = [];
const check = (name, ok, got) => {
  if (!ok) failures.push(`${name}: got ${JSON.stringify(got)}`);
};
const withTimeout = (p, ms, what) =>
  Promise.race([p, new Promise((_, rej) => setTimeout(() => rej(new Error(`${what} timed out`)), ms))]);

const T0 = Date.now();
const mark = (what) => process.env.E2E_TRACE && console.log(what, Date.now() - T0);
rmSync(work, { recursive: true, force: true });
mkdirSync(work, { recursive: true });
const server = spawn(devTool, ["serve", "--port", "0"], {
  env: { ...process.env, NORVEX_DATA_DIR: join(work, "data") },
  stdio: ["ignore", "pipe", "inherit"],
});
let browser;
const watchdog = setTimeout(() => {
  console.error("frame.e2e: overall time limit reached");
  server.kill("SIGKILL");
  process.exit(1);
}, 90_000);

try {
  const url = await withTimeout(
    new Promise((resolve, reject) => {
      let text = "";
      server.stdout.on("data", (d) => {
        text += d;
        const m = text.match(/serving (http:\/\/127\.0\.0\.1:\d+\/)/);
        if (m) resolve(m[1]);
      });
      server.on("exit", (code) => reject(new Error(`norvex-dev serve exited with ${code}`)));
    }),
    30_000,
    "norvex-dev serve start",
  );

  browser = await chromium.launchPersistentContext(mkdtempSync(join(work, "profile-")), {
    executablePath: CHROMIUM,
    headless: true,
    timeout: 30_000,
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
    viewport: { width: 1020, height: 680 },
  });
  const page = await browser.newPage();
  page.setDefaultTimeout(20_000);
  const apiCalls = [];
  const pending = [];
  page.on("response", (r) => {
    const u = new URL(r.url());
    if (!u.pathname.startsWith("/api/")) return;
    const call = { path: u.pathname, status: r.status(), body: undefined };
    apiCalls.push(call);
    pending.push(r.json().then((b) => (call.body = b), () => (call.body = null)));
  });
  const consoleErrors = [];
  page.on("pageerror", (e) => consoleErrors.push(String(e)));

  await page.goto(url);
  await page.locator('[data-testid="sidebar"]').waitFor();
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

  // Collapsing the sidebar is persisted in the interface store.
  await page.getByTitle("Collapse sidebar").click();
  await page.getByTitle("Expand sidebar").waitFor();
  await page.waitForTimeout(300);
  const width = await page.locator('[data-testid="sidebar"]').evaluate((e) => e.getBoundingClientRect().width);
  check("collapsed width", width === 48, width);
  const stored = await page.evaluate(() => JSON.parse(localStorage.getItem("norvex-ui")));
  check("ui store", stored?.version === 7 && stored?.state?.sidebarCollapsed === true, stored);

  // The frame reads the settings at start; the call must reach the server over HTTP.
  await withTimeout(
    (async () => {
      while (!apiCalls.some((c) => c.path === "/api/settings")) await new Promise((r) => setTimeout(r, 50));
    })(),
    10_000,
    "settings call",
  );
  await Promise.all(pending);
  const settings = apiCalls.filter((c) => c.path === "/api/settings");
  check("settings call succeeded", settings.length > 0 && settings.every((c) => c.status === 200), apiCalls);
  check("settings answer", settings.every((c) => c.body && typeof c.body === "object" && !Array.isArray(c.body)), apiCalls);
  // A route on the library itself, from the page's origin, through the server's router.
  const tags = await page.evaluate(async () => {
    const r = await fetch("/api/tags");
    return { status: r.status, body: await r.json() };
  });
  check("library route", tags.status === 200 && Array.isArray(tags.body?.tags), tags);
  check("no page errors", consoleErrors.length === 0, consoleErrors);
  mark("checked");
  await page.screenshot({ path: join(work, "frame.png") });
  mark("screenshot");
} catch (err) {
  failures.push(String(err?.stack ?? err));
} finally {
  clearTimeout(watchdog);
  if (browser) await browser.close().catch(() => {});
  mark("closed");
  server.kill("SIGTERM");
  await withTimeout(new Promise((r) => server.exitCode !== null ? r() : server.on("exit", r)), 5_000, "server stop").catch(
    (e) => {
      failures.push(String(e));
      server.kill("SIGKILL");
    },
  );
  mark("server stopped");
}

if (failures.length) {
  console.error(failures.join("\n"));
  console.log("frame.e2e: 0 passed, 1 failed");
  process.exit(1);
}
console.log("frame.e2e: 1 passed, 0 failed");
process.exit(0);
