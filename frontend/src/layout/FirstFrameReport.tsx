import { useEffect } from "react";
import { env } from "../lib/backend";
import { invoke } from "../lib/ipc";

// The shell holds its background work (the full-text index, the change journal's first pass)
// back until the window's first frame is on screen, so that frame does not wait behind them.
// The first commit is drawn by the second frame after it.
export function FirstFrameReport() {
  useEffect(() => {
    if (!env.isDesktopShell) return;
    let second = 0;
    const first = requestAnimationFrame(() => {
      second = requestAnimationFrame(() => {
        // The shell starts the work a while after the page has loaded anyway.
        invoke("first_frame_drawn").catch(() => undefined);
      });
    });
    return () => {
      cancelAnimationFrame(first);
      cancelAnimationFrame(second);
    };
  }, []);
  return null;
}
