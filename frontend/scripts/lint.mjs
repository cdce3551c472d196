// Type check and lint side by side: each takes seconds of its own and neither needs the other.
// Fails when either does; both report in full.
import { spawn } from "node:child_process";
import { fileURLToPath } from "node:url";

const project = fileURLToPath(new URL("..", import.meta.url));

function run(tool, args) {
  return new Promise((resolve) => {
    const child = spawn(`${project}node_modules/.bin/${tool}`, args, { cwd: project, stdio: "inherit" });
    child.on("error", (err) => {
      console.error(`${tool}: ${err.message}`);
      resolve(1);
    });
    child.on("exit", (code) => resolve(code ?? 1));
  });
}

const codes = await Promise.all([run("tsc", ["--noEmit"]), run("eslint", ["--max-warnings", "0", "."])]);
process.exit(codes.every((c) => c === 0) ? 0 : 1);
