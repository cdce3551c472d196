import { useCallback, useEffect, useRef, useState } from "react";

// Two-step destructive buttons: `arm` on the first click turns `confirm` on for `ms`, a second
// click within that time performs the action.
export function useConfirmWithTimeout(ms = 3000) {
  const [confirm, setConfirm] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const stop = () => {
    if (timer.current !== null) clearTimeout(timer.current);
    timer.current = null;
  };
  const arm = useCallback(() => {
    stop();
    setConfirm(true);
    timer.current = setTimeout(() => {
      timer.current = null;
      setConfirm(false);
    }, ms);
  }, [ms]);
  const disarm = useCallback(() => {
    stop();
    setConfirm(false);
  }, []);
  useEffect(() => stop, []);
  return { confirm, arm, disarm };
}
