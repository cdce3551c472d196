// The layout worker's entry: large graphs run their simulation here, off the page's thread.
import { LayoutHost, type FromLayout, type ToLayout } from "./layoutHost";

const scope = self as unknown as { postMessage(m: FromLayout, transfer: Transferable[]): void; onmessage: ((e: MessageEvent<ToLayout>) => void) | null };
const host = new LayoutHost((m, transfer) => scope.postMessage(m, transfer));
scope.onmessage = (e) => host.receive(e.data);
