// A failing unit test must come out of the reporter as a failure that names the test. Vitest's
// reporter once crashed on this machine's Node whenever a test failed, so the suite's log showed
// a TypeError from inside the reporter instead of what broke. One failing test in a scratch
// folder, run through the same launcher as the suite.
import { spawnSync } from "node:child_process";
import { mkdirSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { fileURLToPath } from "node:url";

const work = process.argv[2];
if (!work) {
  console.error("usage: node scripts/reporter_check.mjs <work dir>");
  process.exit(2);
}
const dir = join(work, "reporter_check");
rmSync(dir, { recursive: true, force: true });
mkdirSync(dir, { recursive: true });
writeFileSync(join(dir, "vitest.config.mjs"), 'export default { test: { globals: true, include: ["*.test.mjs"] } };\n');
writeFileSync(join(dir, "sum.test.mjs"), 'it("adds two and two", () => { expect(2 + 2).toBe(5); });\nit("adds one and one", () => { expect(1 + 1).toBe(2); });\n');

const launcher = fileURLToPath(new URL("./vitest.mjs", import.meta.url));
const run = spawnSync(process.execPath, [launcher, "run", "--root", dir, "--reporter=dot"], {
  encoding: "utf8",
  env: { ...process.env, CI: "1", NO_COLOR: "1", FORCE_COLOR: "0" },
});
const out = `${run.stdout}\n${run.stderr}`;
const failures = [];
if (run.status !== 1) failures.push(`exit status ${run.status} (signal ${run.signal}), a failed run exits 1`);
if (!out.includes("adds two and two")) failures.push("the failed test is not named");
if (!/Tests\s+1 failed \| 1 passed/.test(out)) failures.push("the summary does not count one failed and one passed");
if (/is not a function|Unhandled/i.test(out)) failures.push("the run reported an error of its own");
if (failures.length) {
  console.error(failures.join("\n"));
  console.error("--- vitest output ---\n" + out);
  process.exit(1);
}
console.log("reporter_check: 1 passed, 0 failed");
