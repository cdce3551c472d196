// About's native install, end to end below the page: the stand-in shell hands
// get_linux_package_kind and apply_linux_package_update to serve's command endpoint, where the
// window's own commands run against the package release fixture (a real .deb signed with a key
// of its own on loopback HTTPS under the release hosts' names) and its seam (a pkexec stand-in
// that installs with the real dpkg into a scratch root). Serve runs with a temporary HOME and
// TMPDIR. A package signed by a stranger is refused with the shell's message and the
// authentication hint; the release's own package is installed and the page asks for a restart.
import { spawn } from "node:child_process";
import { mkdirSync, readdirSync, readFileSync, rmSync } from "node:fs";
import { dirname, join } from "node:path";
import { createInterface } from "node:readline";
import { runBrowserTest } from "./harness.mjs";

const [devTool, , work] = process.argv.slice(2);
const FIXTURE = join(dirname(dirname(devTool)), "tools", "norvex-package-release-fixture");
const FEED = "https://api.releases.norvex.app/repos/norvex-dev/norVex/releases/latest";

const dir = join(work, "about-install-release");
rmSync(dir, { recursive: true, force: true });
for (const sub of ["home", "tmp"]) mkdirSync(join(dir, sub), { recursive: true });
const routing = join(dir, "routing.json");
const fixture = spawn(FIXTURE, [dir, routing], { stdio: ["pipe", "pipe", "inherit"] });
const said = [];
const waiting = [];
createInterface({ input: fixture.stdout }).on("line", (l) => (waiting.length ? waiting.shift()(l) : said.push(l)));
const nextLine = () => new Promise((resolve) => (said.length ? resolve(said.shift()) : waiting.push(resolve)));
const tell = async (line) => {
  fixture.stdin.write(line + "\n");
  if ((await nextLine()) !== "ok") throw new Error(`release fixture: ${line} not done`);
};
if ((await nextLine()) !== "ready") throw new Error("release fixture did not start");

const options = {
  name: "about_install",
  fakeShell: true,
  forward: ["get_linux_package_kind", "apply_linux_package_update"],
  serveArgs: ["--package-update", join(dir, "package-update.json")],
  env: { NORVEX_DEV_SOURCES: routing, HOME: join(dir, "home"), TMPDIR: join(dir, "tmp") },
};

await runBrowserTest(options, async (h) => {
  const { page, check } = h;
  const installed = join(dir, "root", "opt", "norvex", "norvex-app");
  try {
    // The page's own release check reads what the fixture serves the shell.
    const release = readFileSync(join(dir, "release.json"), "utf8");
    await page.route(FEED, (route) => route.fulfill({ status: 200, contentType: "application/json", body: release }));
    // The relaunch that follows an install, counted.
    await page.addInitScript(() => {
      const shell = window.__NORVEX_INTERNALS__;
      const base = shell.invoke.bind(shell);
      window.__restarts = 0;
      shell.invoke = async (command, args = {}) => {
        if (command !== "plugin:process|restart") return base(command, args);
        window.__restarts++;
        return null;
      };
    });
    const restarts = () => page.evaluate(() => window.__restarts);

    await tell("sign stranger");
    await page.goto(new URL("/settings#about", h.url).href);
    await page.getByText("Version 0.7.0 is available.").waitFor();
    const install = page.getByRole("button", { name: "Install and restart" });
    // Enabled once the package kind came back from serve.
    await h.until(() => install.isEnabled(), "the install button enabled");
    await h.painted();
    await h.shot("update-found");

    await install.click();
    await page.getByText(/signature does not verify against the updater key.*\(requires accepting the authentication prompt\)/).waitFor();
    check("nothing installed under a stranger's signature", readFileSafe(installed) === null, readFileSafe(installed));
    check("no restart after a refusal", (await restarts()) === 0, await restarts());
    await h.painted();
    await h.shot("stranger-refused");

    await tell("sign release");
    await install.click();
    await h.until(async () => (await restarts()) === 1, "the restart after the install");
    check("the package's file is in the scratch root", readFileSafe(installed) === "window 0.7.0 (deb)\n", readFileSafe(installed));
    const status = readFileSafe(join(dir, "root", "var", "lib", "dpkg", "status")) ?? "";
    check("dpkg knows norvex-app 0.7.0", /Package: norvex-app\n(.*\n)*?Version: 0.7.0/.test(status), status);
    check("the private download folder is gone", readdirSync(join(dir, "tmp")).length === 0, readdirSync(join(dir, "tmp")));
    check("no install error shown", (await page.getByText(/requires accepting/).count()) === 0, "still shown");
    await h.painted();
    await h.shot("installed");
  } finally {
    fixture.stdin.end();
  }
}, 180_000);

function readFileSafe(p) {
  try {
    return readFileSync(p, "utf8");
  } catch {
    return null;
  }
}
