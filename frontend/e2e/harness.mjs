// Start-up shared by the browser tests: a migrated temporary data directory, the loopback
// stand-ins of the metadata services, `norvex-dev serve` on it, and Debian's Chromium on the
// served page with seeded local storage. Any request that leaves the loopback interface fails
// the test (tests answer outside addresses with page.route fixtures); CSP violations and page
// errors are recorded and fail it too; screenshots go to the test's folder in the build tree.
//   const h = await startHarness({ name, devTool, fixtures, work, ... });
import { spawn, spawnSync } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { createSocket } from "node:dgram";
import { join } from "node:path";
import { chromium } from "playwright-core";

const CHROMIUM = process.env.CHROMIUM_PATH ?? "/usr/bin/chromium";

export const withTimeout = (p, ms, what) =>
  Promise.race([p, new Promise((_, rej) => setTimeout(() => rej(new Error(`${what} timed out`)), ms))]);

function waitForLine(stream, pattern, what, ms = 120_000) {
  return withTimeout(
    new Promise((resolve, reject) => {
      let text = "";
      stream.on("data", (d) => {
        text += d;
        const m = text.match(pattern);
        if (m) resolve(m);
      });
      stream.on("end", () => reject(new Error(`${what} ended before it was ready: ${text}`)));
    }),
    ms,
    what,
  );
}

// The desktop shell's bridge as a test stands it in: `api` goes to the served routes over
// HTTP, the commands named in `forward` to serve's command endpoint (answered by the window's
// own C++ commands), native menus are recorded and their items picked by the test, everything
// else answers from a small table.
function fakeShellScript(forward) {
  const menus = [];
  let nextRid = 1;
  const opened = [];
  // `dialogPaths` answers the file dialogs in turn (null: the user cancelled); `dialogs` records them.
  const dialogs = [];
  window.__fakeShell = { menus, opened, picks: [], dialogs, dialogPaths: [] };
  const fileDialog = (kind) => (a) => (dialogs.push({ kind, ...a.options }), window.__fakeShell.dialogPaths.shift() ?? null);
  const answers = {
    "plugin:app|version": () => "0.6.0",
    "menu_popup_offset": () => [0, 0],
    "plugin:resources|close": () => null,
    "plugin:opener|open_url": (a) => (opened.push(a.url), null),
    "get_linux_package_kind": () => null,
    "plugin:dialog|save": fileDialog("save"),
    "plugin:dialog|open": fileDialog("open"),
    "plugin:menu|new": (a) => {
      const rid = nextRid++;
      menus.push({ rid, items: a.items, open: true });
      return rid;
    },
    "plugin:menu|popup": (a) =>
      new Promise((resolve) => {
        const m = menus.find((x) => x.rid === a.rid);
        m.choose = (text) => {
          m.open = false;
          const item = m.items.find((i) => i.text === text);
          resolve(item ? item.id : null);
        };
      }),
  };
  window.__NORVEX_INTERNALS__ = {
    async invoke(command, args = {}) {
      if (command === "api") {
        const { method, path, body } = args.req;
        const res = await fetch(path, {
          method,
          headers: body === null ? {} : { "Content-Type": "application/json" },
          body: body === null ? undefined : JSON.stringify(body),
        });
        const text = await res.text();
        const value = text === "" ? null : JSON.parse(text);
        if (!res.ok) throw { status: res.status, detail: value?.detail };
        return value;
      }
      if (command === "share_api" || forward.includes(command)) {
        // Forwarded to serve's command endpoint, which runs it as the window's own command does.
        const res = await fetch(`/ipc/${command}`, { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(args) });
        if (!res.ok) throw new Error(`fake shell: ${command} answered HTTP ${res.status}`);
        const reply = await res.json();
        if (!reply.ok) throw reply.value;
        return reply.value;
      }
      const a = answers[command];
      if (!a) throw new Error(`fake shell: no command ${command}`);
      return a(args);
    },
    listen: () => 0,
    unlisten: () => undefined,
    convertFileSrc: (p) => p,
    metadata: { currentWindow: { label: "main" }, currentWebview: { label: "main" } },
  };
}

// A small file the PDF routes accept as a PDF, for `norvex-dev add-pdf` in `prepare`.
export function samplePdf(name) {
  const file = join(process.argv[4], name);
  mkdirSync(join(file, ".."), { recursive: true });
  writeFileSync(file, "%PDF-1.4\n1 0 obj<<>>endobj\ntrailer<<>>\n%%EOF\n");
  return file;
}

// A UDP port free on loopback just now, for a share node's fixed QUIC address.
export function freeUdpPort() {
  return new Promise((resolve, reject) => {
    const s = createSocket("udp4");
    s.on("error", reject);
    s.bind(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// `shareNode`: serve's share node binds a fixed loopback address, with its own runtime folder and
// no session bus or pass phrase, so no desktop keyring is touched (the key store stays plain).
// `serveEnv` is laid over serve's environment; `serveWrap` (command, args) → [command, args]
// runs serve inside another program (a private session bus, say). `serveArgs` and `env` are added
// to serve's command line and environment; `forward` names the commands besides share_api that the
// fake shell hands to serve.
export async function startHarness({ name, devTool, fixtures, work, storage = {}, fakeShell = false, viewport = { width: 1100, height: 760 }, prepare, shareNode = false, serveEnv = {}, serveWrap, serveArgs: extraServeArgs = [], env: extraEnv = {}, forward = [] }) {
  const failures = [];
  const dir = join(work, name);
  rmSync(dir, { recursive: true, force: true });
  mkdirSync(dir, { recursive: true });
  // The metadata stand-ins' routing, unless a test routes serve to a fixture of its own.
  const sourcesRouting = join(dir, "routing.json");
  const env = { ...process.env, NORVEX_DATA_DIR: join(dir, "data"), NORVEX_DEV_SOURCES: sourcesRouting, ...extraEnv };
  const children = [];

  const fx = spawn(fixtures, [sourcesRouting], { stdio: ["pipe", "pipe", "inherit"] });
  children.push(fx);
  await waitForLine(fx.stdout, /serving on 127\.0\.0\.1:\d+/, "source fixtures");

  const dev = (...args) => {
    const r = spawnSync(devTool, args, { env, encoding: "utf8", timeout: 600_000 });
    if (r.status !== 0) throw new Error(`norvex-dev ${args.join(" ")}: ${r.stderr || r.error}`);
    return r.stdout;
  };
  dev("migrate");
  if (prepare) await prepare(dev);

  const serveArgs = ["serve", "--port", "0", ...extraServeArgs];
  if (shareNode) {
    delete env.DBUS_SESSION_BUS_ADDRESS;
    delete env.NORVEX_P2P_PASSPHRASE;
    env.XDG_RUNTIME_DIR = join(dir, "run");
    mkdirSync(env.XDG_RUNTIME_DIR, { recursive: true, mode: 0o700 });
    serveArgs.push("--p2p-bind", `127.0.0.1:${await freeUdpPort()}`);
  }
  const [serveCmd, serveCmdArgs] = serveWrap ? serveWrap(devTool, serveArgs) : [devTool, serveArgs];
  const server = spawn(serveCmd, serveCmdArgs, { env: { ...env, ...serveEnv }, stdio: ["ignore", "pipe", "inherit"] });
  children.push(server);
  const url = (await waitForLine(server.stdout, /serving (http:\/\/127\.0\.0\.1:\d+\/)/, "norvex-dev serve"))[1];
  const origin = new URL(url);

  // Calls of the routes from the test itself, for filling and checking the library.
  const api = async (method, path, body) => {
    const res = await fetch(new URL(path, url), {
      method,
      headers: body === undefined ? {} : { "Content-Type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await res.text();
    const value = text === "" ? null : JSON.parse(text);
    if (!res.ok) throw new Error(`${method} ${path}: ${res.status} ${text}`);
    return value;
  };
  // A command on serve's command endpoint, from the test itself: its {ok, value} reply.
  const ipcCall = async (command, args = {}) => {
    const res = await fetch(new URL(`/ipc/${command}`, url), { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(args) });
    if (!res.ok) throw new Error(`${command}: ${res.status} ${await res.text()}`);
    return res.json();
  };

  const browser = await chromium.launchPersistentContext(mkdtempSync(join(dir, "profile-")), {
    executablePath: CHROMIUM,
    headless: true,
    timeout: 120_000,
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking", "--disable-component-update", "--disable-sync"],
    viewport,
  });
  await browser.route("**/*", (route) => {
    const u = new URL(route.request().url());
    if (u.protocol === "data:" || u.protocol === "blob:" || (u.hostname === origin.hostname && u.port === origin.port)) return route.continue();
    failures.push(`request left the loopback server: ${route.request().method()} ${u.href}`);
    return route.abort("blockedbyclient");
  });
  await browser.addInitScript((seed) => {
    if (!sessionStorage.getItem("__seeded")) {
      for (const [k, v] of Object.entries(seed)) {
        if (v === null) localStorage.removeItem(k);
        else localStorage.setItem(k, v);
      }
      sessionStorage.setItem("__seeded", "1");
    }
    window.__csp = [];
    document.addEventListener("securitypolicyviolation", (e) => window.__csp.push(`${e.violatedDirective} ${e.blockedURI}`));
  }, { "norvex-terms-accepted": "1", "norvex-welcome-seen": "1", ...storage });
  if (fakeShell) await browser.addInitScript(fakeShellScript, forward);

  const page = browser.pages()[0] ?? (await browser.newPage());
  // Steps wait on what they need (an element shown, an answer arrived), so a long limit costs a
  // passing test nothing and leaves room for a machine whose cores are busy with other work.
  page.setDefaultTimeout(60_000);
  const pageErrors = [];
  page.on("pageerror", (e) => pageErrors.push(String(e)));
  page.on("console", (m) => {
    if (m.type() === "error" && /Content Security Policy/i.test(m.text())) pageErrors.push(`CSP: ${m.text()}`);
  });
  // Every /api request the page makes, in order.
  const requests = [];
  const byRequest = new Map();
  page.on("request", (r) => {
    const u = new URL(r.url());
    if (!u.pathname.startsWith("/api/")) return;
    const entry = { method: r.method(), path: u.pathname + u.search, body: r.postData(), start: performance.now(), end: null };
    byRequest.set(r, entry);
    requests.push(entry);
  });
  const ended = (r) => {
    const e = byRequest.get(r);
    if (e) e.end = performance.now();
  };
  // Every command the stand-in shell forwarded to serve, in order: {command, req, answer}.
  const ipc = [];
  page.on("request", (r) => {
    const u = new URL(r.url());
    if (!u.pathname.startsWith("/ipc/")) return;
    const entry = { command: u.pathname.slice(5), req: JSON.parse(r.postData() ?? "{}").req ?? null, answer: null };
    ipc.push(entry);
    r.response()
      .then((res) => res?.json())
      .then((reply) => (entry.answer = reply ?? null))
      .catch(() => undefined);
  });
  page.on("requestfinished", ended);
  page.on("requestfailed", ended);
  // Leaving a page cancels the requests it still waits for, and on a busy machine that is a
  // different page each run. So a test's navigation waits for the answers under way first.
  for (const name of ["goto", "reload", "goBack", "goForward"]) {
    const navigate = page[name].bind(page);
    page[name] = async (...args) => {
      await h.until(() => requests.every((r) => r.end !== null), `answers before ${name}`);
      return navigate(...args);
    };
  }

  let shots = 0;
  // Policy refusals a test expects (matched against the blocked address); all others fail it.
  const allowedCsp = [];
  const h = {
    allowCsp(pattern) {
      allowedCsp.push(pattern);
    },
    url,
    page,
    browser,
    api,
    ipcCall,
    dev,
    requests,
    ipc,
    failures,
    dir,
    check(what, ok, got) {
      if (!ok) failures.push(`${what}: got ${JSON.stringify(got)}`);
    },
    async shot(label) {
      const file = join(dir, `${String(++shots).padStart(2, "0")}-${label}.png`);
      await page.screenshot({ path: file });
      return file;
    },
    // Waits until `fn` (run in the test) returns a truthy value.
    async until(fn, what, ms = 60_000) {
      const end = Date.now() + ms;
      for (;;) {
        const v = await fn();
        if (v) return v;
        if (Date.now() > end) throw new Error(`${what}: not reached in ${ms} ms`);
        await new Promise((r) => setTimeout(r, 50));
      }
    },
    // Two animation frames drawn: what the last change did is on screen.
    painted: () => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)))),
    // Nothing more under way: for checks that something did not happen, once it would have.
    settled: () => page.waitForLoadState("networkidle"),
    // A stand-in over the share calls the page makes through the stand-in shell, for what one
    // device cannot show by itself (its role in another device's share, a peer's presence, a
    // slow node). `answer(req, real)` gets each request and `real()`, which fetches serve's own
    // reply; it returns the reply to give ({ok, value}), or undefined to give serve's own.
    async shareStandIn(answer) {
      await page.route("**/ipc/share_api", async (route) => {
        const req = JSON.parse(route.request().postData() ?? "{}").req ?? {};
        let fetched;
        const real = async () => (fetched = await (await route.fetch()).json());
        const reply = await answer(req, real);
        if (reply !== undefined) return route.fulfill({ json: reply });
        return route.fulfill({ json: fetched ?? (await real()) });
      });
    },
    // The native menus the page asked the fake shell for, newest last.
    menus: () => page.evaluate(() => window.__fakeShell.menus.map((m) => ({ rid: m.rid, open: m.open, items: m.items.map((i) => (i.separator ? "separator" : i.text)) }))),
    pick: (rid, text) => page.evaluate(([r, t]) => window.__fakeShell.menus.find((m) => m.rid === r).choose(t), [rid, text]),
    async finish() {
      try {
        const csp = await page.evaluate(() => window.__csp).catch(() => []);
        for (const v of csp ?? []) if (!allowedCsp.some((p) => p.test(v))) failures.push(`CSP violation: ${v}`);
      } catch {
        // page gone
      }
      for (const e of pageErrors) if (!(e.startsWith("CSP: ") && allowedCsp.some((p) => p.test(e)))) failures.push(`page error: ${e}`);
      await browser.close().catch(() => undefined);
      server.kill("SIGTERM");
      fx.stdin.end();
      for (const c of children) {
        await withTimeout(new Promise((r) => (c.exitCode !== null ? r() : c.on("exit", r))), 30_000, "child stop").catch((e) => {
          failures.push(String(e));
          c.kill("SIGKILL");
        });
      }
      if (failures.length) {
        console.error(failures.join("\n"));
        console.log(`${name}: 0 passed, 1 failed`);
        return 1;
      }
      console.log(`${name}: 1 passed, 0 failed`);
      return 0;
    },
  };
  return h;
}

// Runs one browser test file: start-up, the test body, the checks and the shut-down, under
// one overall time limit: the one CTest hands over (a little below its own), else `limitMs`.
export async function runBrowserTest(options, body, limitMs = 90_000) {
  const [devTool, fixtures, work] = process.argv.slice(2);
  let h;
  const limit = Number(process.env.NORVEX_E2E_LIMIT_S) > 0 ? Number(process.env.NORVEX_E2E_LIMIT_S) * 1000 : limitMs;
  const watchdog = setTimeout(() => {
    console.error(`${options.name}: overall time limit of ${limit / 1000} s reached`);
    process.exit(1);
  }, limit);
  let code = 1;
  try {
    h = await startHarness({ devTool, fixtures, work, ...options });
    await body(h);
  } catch (err) {
    if (h) h.failures.push(String(err?.stack ?? err));
    else console.error(String(err?.stack ?? err));
  } finally {
    if (h) {
      await h.shot("final").catch(() => undefined);
      code = await h.finish();
    }
    clearTimeout(watchdog);
  }
  process.exit(code);
}
