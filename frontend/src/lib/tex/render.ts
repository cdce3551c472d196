// The page's side of the engine: loaded on the first formula (so pages without mathematics
// never fetch it), a retry counter that re-renders every mounted TexText once font data or the
// engine itself has arrived, and the engine's style sheet added to the head once.
import { useSyncExternalStore } from "react";
import type { Conversion } from "./engine";

type Engine = typeof import("./engine");

let engine: Engine | null = null;
let loading: Promise<Engine> | null = null;
let retryCount = 0;
const watchers = new Set<() => void>();

function bump() {
  retryCount++;
  for (const w of [...watchers]) w();
}

function installStyleSheet(e: Engine) {
  if (typeof document === "undefined" || document.head.querySelector("[data-mathjax]")) return;
  const style = document.createElement("style");
  style.setAttribute("data-mathjax", "");
  style.textContent = e.engineStyleSheet();
  document.head.appendChild(style);
}

export function loadEngine(): Promise<Engine> {
  loading ??= import("./engine").then((e) => {
    engine = e;
    installStyleSheet(e);
    bump();
    return e;
  });
  return loading;
}

export function useTexRetry(): number {
  return useSyncExternalStore(
    (w) => {
      watchers.add(w);
      return () => watchers.delete(w);
    },
    () => retryCount,
  );
}

// The markup of one formula, or null while the engine or its font data are on their way (the
// caller shows the source meanwhile) or when it cannot be converted.
export function formulaMarkup(tex: string, display: boolean): string | null {
  if (!engine) {
    void loadEngine().catch((err) => console.error("loading the TeX engine failed:", err));
    return null;
  }
  const r: Conversion = engine.convertTex(tex, display);
  if ("svg" in r) return r.svg;
  if ("retry" in r) r.retry.then(bump, () => undefined);
  return null;
}
