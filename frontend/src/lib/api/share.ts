// The share routes the library pages need so far: the reading-presence update. Every update is
// chained behind the previous one, so the back end receives them in the order they were made;
// each caller gets its own answer or failure, and a failure holds up nothing after it.
import { callShareApi, env, shareErrorText } from "../backend";

export { shareErrorText };

export function isDesktopShell(): boolean {
  return env.isDesktopShell;
}

let presenceChain: Promise<unknown> = Promise.resolve();

export function updatePresence(reading: string | null): Promise<unknown> {
  const call = presenceChain.then(() => callShareApi("POST", "/api/share/presence", { reading }));
  presenceChain = call.catch(() => undefined);
  return call;
}

// Rebinds the peer-to-peer node after the relay settings changed; no restart needed.
export function reconnectRelay(): Promise<unknown> {
  return callShareApi("POST", "/api/share/relay/reconnect");
}
