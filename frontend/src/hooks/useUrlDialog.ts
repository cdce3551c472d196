// A dialog whose open state is a query parameter of the page address, so the browser's back
// step closes it.
import { useCallback, useRef } from "react";
import { useLocation, useNavigate } from "react-router";

export function useUrlDialog(key: string): { open: boolean; show: () => void; close: () => void } {
  const location = useLocation();
  const navigate = useNavigate();
  const open = new URLSearchParams(location.search).has(key);
  const closedAt = useRef<string | null>(null);

  const show = useCallback(() => {
    const params = new URLSearchParams(location.search);
    params.set(key, "1");
    navigate({ pathname: location.pathname, search: `?${params.toString()}`, hash: location.hash });
  }, [key, location.pathname, location.search, location.hash, navigate]);

  const close = useCallback(() => {
    // One close per address: a second call before the address changes would step back twice.
    if (closedAt.current === location.key) return;
    closedAt.current = location.key;
    if (location.key === "default") {
      // The first entry of this web view: stepping back would leave the application.
      const params = new URLSearchParams(location.search);
      params.delete(key);
      const search = params.toString();
      navigate({ pathname: location.pathname, search: search ? `?${search}` : "", hash: location.hash }, { replace: true });
      return;
    }
    navigate(-1);
  }, [key, location.key, location.pathname, location.search, location.hash, navigate]);

  return { open, show, close };
}
