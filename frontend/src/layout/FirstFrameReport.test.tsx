import { afterEach, describe, expect, it, vi } from "vitest";
import { act, render } from "@testing-library/react";
import { FirstFrameReport } from "./FirstFrameReport";
import { env } from "../lib/backend";
import { installFakeShell, removeFakeShell } from "../test/fakeShell";

afterEach(() => {
  removeFakeShell();
  vi.restoreAllMocks();
});

// Frames are stepped by hand: each step runs the callbacks asked for before it.
function manualFrames() {
  let queue: FrameRequestCallback[] = [];
  vi.spyOn(window, "requestAnimationFrame").mockImplementation((cb) => queue.push(cb));
  vi.spyOn(window, "cancelAnimationFrame").mockImplementation((id) => {
    queue[id - 1] = () => undefined;
  });
  return () => {
    const due = queue;
    queue = [];
    due.forEach((cb) => cb(0));
  };
}

describe("the first frame's report", () => {
  it("tells the shell once, two frames after the first commit", async () => {
    const drawn = vi.fn(() => null);
    installFakeShell(() => null, { first_frame_drawn: drawn });
    const frame = manualFrames();
    render(<FirstFrameReport />);
    frame();
    expect(drawn).not.toHaveBeenCalled();
    await act(async () => frame());
    expect(drawn).toHaveBeenCalledTimes(1);
    frame();
    expect(drawn).toHaveBeenCalledTimes(1);
  });

  it("says nothing when unmounted before the frame, or outside the shell", async () => {
    const drawn = vi.fn(() => null);
    installFakeShell(() => null, { first_frame_drawn: drawn });
    const frame = manualFrames();
    render(<FirstFrameReport />).unmount();
    frame();
    frame();
    // A browser tab on the development server has no shell to tell.
    env.isDesktopShell = false;
    render(<FirstFrameReport />);
    frame();
    frame();
    expect(drawn).not.toHaveBeenCalled();
  });
});
