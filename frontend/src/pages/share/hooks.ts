import { useCallback, useEffect, useRef, useState } from "react";

// True only once `flag` has stayed true for the whole delay; false at once when it drops. A
// quick operation so never flashes a "still waiting" text.
export function useDelayedFlag(flag: boolean, delay = 1500): boolean {
  const [held, setHeld] = useState(false);
  useEffect(() => {
    if (!flag) return;
    const timer = setTimeout(() => setHeld(true), delay);
    return () => {
      clearTimeout(timer);
      setHeld(false);
    };
  }, [flag, delay]);
  return flag && held;
}

// Whether the component is still on screen, for answers that arrive after it left.
export function useMounted(): { readonly current: boolean } {
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);
  return mounted;
}

export const COPIED_MS = 1500;

// Copy buttons: the pressed one (by key) reads "Copied" for 1.5 s after the clipboard took the
// text, unless another copy took its place. A refused clipboard changes nothing: the text stays
// on screen to copy by hand.
// A text still on its way is handed to the clipboard as a promised item: the write starts
// within the click that asked for it, which the browser requires, and completes once the text
// arrives. Where promised items are missing the text is awaited and written plainly.
export function writeClipboard(text: string | Promise<string>): Promise<void> {
  if (typeof text === "string") return navigator.clipboard.writeText(text);
  if (typeof ClipboardItem !== "undefined" && typeof navigator.clipboard.write === "function") {
    const blob = text.then((t) => new Blob([t], { type: "text/plain" }));
    return navigator.clipboard.write([new ClipboardItem({ "text/plain": blob })]);
  }
  return text.then((t) => navigator.clipboard.writeText(t));
}

export function useCopy(): { copied: string | null; copy: (key: string, text: string | Promise<string>) => Promise<boolean>; reset: () => void } {
  const [copied, setCopied] = useState<string | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const mounted = useMounted();
  useEffect(
    () => () => {
      if (timer.current !== null) clearTimeout(timer.current);
    },
    [],
  );
  const copy = useCallback(
    async (key: string, text: string | Promise<string>) => {
      try {
        await writeClipboard(text);
      } catch {
        return false;
      }
      if (!mounted.current) return true;
      if (timer.current !== null) clearTimeout(timer.current);
      setCopied(key);
      timer.current = setTimeout(() => {
        timer.current = null;
        setCopied(null);
      }, COPIED_MS);
      return true;
    },
    [mounted],
  );
  const reset = useCallback(() => {
    if (timer.current !== null) clearTimeout(timer.current);
    timer.current = null;
    setCopied(null);
  }, []);
  return { copied, copy, reset };
}
