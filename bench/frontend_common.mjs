// Pieces every front-end benchmark shares: a norvex-dev serve on a free port, steady scrolling
// with its frame times, and quantiles of them.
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

// Scrolls the element `selector` names by `px` every animation frame for `ms` milliseconds in
// `page` and resolves with the intervals between frames (the first, which waited for the
// start, left out).
export function scrollFrames(page, selector, ms, px) {
  return page.evaluate(
    async ({ sel, ms, px }) => {
      const el = document.querySelector(sel);
      const deltas = [];
      let last = performance.now();
      const end = last + ms;
      await new Promise((done) => {
        const step = (t) => {
          deltas.push(t - last);
          last = t;
          el.scrollTop += px;
          if (t < end) requestAnimationFrame(step);
          else done();
        };
        requestAnimationFrame(step);
      });
      return deltas.slice(1);
    },
    { sel: selector, ms, px },
  );
}
