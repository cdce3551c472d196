import { afterEach, describe, expect, it, vi } from "vitest";
import { backgroundCheck, whichToast, type ToastInputs } from "./UpdateToasts";
import { LAST_CHECK_KEY } from "../lib/updates";

afterEach(() => localStorage.clear());

const base: ToastInputs = {
  settingsLoaded: true,
  inShell: true,
  frequencyDecided: false,
  onboardingClosed: false,
  welcomeSeenAtMount: false,
  welcomeDismissed: false,
  updateFound: true,
  updateClosed: false,
};

describe("which toast shows", () => {
  it.each([
    [{}, "onboarding"],
    [{ settingsLoaded: false }, null],
    [{ inShell: false }, "welcome"],
    [{ frequencyDecided: true }, "welcome"],
    [{ onboardingClosed: true }, "welcome"],
    [{ frequencyDecided: true, welcomeSeenAtMount: true }, "update"],
    [{ frequencyDecided: true, welcomeDismissed: true }, "update"],
    [{ frequencyDecided: true, welcomeSeenAtMount: true, updateClosed: true }, null],
    [{ frequencyDecided: true, welcomeSeenAtMount: true, updateFound: false }, null],
  ] as Array<[Partial<ToastInputs>, string | null]>)("%j → %s", (over, expected) => {
    expect(whichToast({ ...base, ...over })).toBe(expected);
  });
});

describe("the background check", () => {
  const now = () => 1_000_000_000_000;
  const complete = (hasUpdate: boolean) => ({ current: "0.6.0", latest: hasUpdate ? "0.7.0" : "0.6.0", hasUpdate, releaseUrl: "https://r" });

  it.each([
    ["up to date", complete(false), true, String(now())],
    ["an update", complete(true), true, null],
    ["a failed check", { ...complete(false), latest: null, error: "Couldn't reach GitHub. Check your connection and try again." }, false, null],
    ["no version known", { ...complete(false), current: null }, false, null],
  ])("%s: cached %s, stored time %s", async (_name, result, cached, stored) => {
    const store = vi.fn();
    await backgroundCheck("weekly", store, async () => result, now);
    expect(store).toHaveBeenCalledTimes(cached ? 1 : 0);
    expect(localStorage.getItem(LAST_CHECK_KEY)).toBe(stored);
  });

  it("does not ask when not due", async () => {
    localStorage.setItem(LAST_CHECK_KEY, String(now() - 1000));
    const check = vi.fn();
    await backgroundCheck("weekly", () => undefined, check, now);
    await backgroundCheck("never", () => undefined, check, now);
    expect(check).not.toHaveBeenCalled();
  });
});
