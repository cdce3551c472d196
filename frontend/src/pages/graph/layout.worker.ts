// The layout worker's entry: large graphs run their simulation here, off the page's thread,
// with helper workers summing shares of each tick's charge force where the machine has cores
// to spare (one core stays for the page, one for this worker).
import type { ChargeResult } from "./forces";
import { LayoutHost, type ChargeHelper, type FromLayout, type ToLayout } from "./layoutHost";

const scope = self as unknown as { postMessage(m: FromLayout, transfer: Transferable[]): void; onmessage: ((e: MessageEvent<ToLayout>) => void) | null };

function helpers(): ChargeHelper[] {
  const count = Math.min(3, Math.max(0, (navigator.hardwareConcurrency || 2) - 2));
  const out: ChargeHelper[] = [];
  try {
    for (let k = 0; k < count; k++) {
      const w = new Worker(new URL("./charge.worker.ts", import.meta.url), { type: "module" });
      const h: ChargeHelper = {
        post: (m) => w.postMessage(m),
        onresult: null,
        onfail: null,
      };
      w.onmessage = (e: MessageEvent<{ id: number } & ChargeResult>) => h.onresult?.(e.data);
      w.onerror = () => h.onfail?.();
      out.push(h);
    }
  } catch {
    // No workers inside workers here: the layout sums every tick alone.
    return [];
  }
  return out;
}

// Runs queued through a message port, not setTimeout: a timer set from a timer waits at least
// 4 ms once they nest, which a run of ticks every 30 ms would pay over and over.
const channel = new MessageChannel();
const runs: Array<() => void> = [];
channel.port1.onmessage = () => runs.shift()?.();
const schedule = (run: () => void) => {
  runs.push(run);
  channel.port2.postMessage(0);
};

const host = new LayoutHost((m, transfer) => scope.postMessage(m, transfer), schedule, () => performance.now(), helpers());
scope.onmessage = (e) => host.receive(e.data);
