import { afterEach, describe, expect, it, vi } from "vitest";
import { act, renderHook } from "@testing-library/react";
import { useConfirmWithTimeout } from "./useConfirmWithTimeout";

afterEach(() => vi.useRealTimers());

describe("useConfirmWithTimeout", () => {
  it("stays armed for 3 seconds from the last arm, then lapses", () => {
    vi.useFakeTimers();
    const { result } = renderHook(() => useConfirmWithTimeout());
    act(() => result.current.arm());
    act(() => vi.advanceTimersByTime(2000));
    expect(result.current.confirm).toBe(true);
    // Re-arming restarts the time.
    act(() => result.current.arm());
    act(() => vi.advanceTimersByTime(2500));
    expect(result.current.confirm).toBe(true);
    act(() => vi.advanceTimersByTime(600));
    expect(result.current.confirm).toBe(false);
    act(() => result.current.arm());
    act(() => result.current.disarm());
    expect(result.current.confirm).toBe(false);
  });
});
