// A helper of the layout worker: sums its share of a tick's charge force over the positions it
// is sent (ChargeKernel builds the same tree as the layout worker's, so its share is what the
// layout worker would have summed).
import { ChargeKernel, runChargeJob, type ChargeJob } from "./forces";

const scope = self as unknown as { postMessage(m: unknown, transfer: Transferable[]): void; onmessage: ((e: MessageEvent<{ id: number; job: ChargeJob }>) => void) | null };
const kernel = new ChargeKernel();
scope.onmessage = (e) => {
  const r = runChargeJob(kernel, e.data.job);
  scope.postMessage({ id: e.data.id, ax: r.ax, ay: r.ay }, [r.ax.buffer, r.ay.buffer]);
};
