// Pieces every front-end benchmark shares: a norvex-dev serve on a free port, and quantiles of
// frame times.
import { spawn } from "node:child_process";

// Starts `norvex-dev serve --port 0` with `env` and resolves once it names its address.
export async function serve(devTool, env) {
  const server = spawn(devTool, ["serve", "--port", "0"], { env, stdio: ["ignore", "pipe", "inherit"] });
  const url = await new Promise((resolve, reject) => {
    let text = "";
    server.stdout.on("data", (d) => {
      text += d;
      const m = text.match(/serving (http:\/\/127\.0\.0\.1:\d+\/)/);
      if (m) resolve(m[1]);
    });
    server.on("exit", (c) => reject(new Error(`serve exited ${c}`)));
  });
  return { server, url };
}

export const quantile = (xs, q) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor(q * s.length))];
};
