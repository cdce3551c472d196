import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, fireEvent, screen, waitFor } from "@testing-library/react";
import { queryClient } from "../../lib/queryClient";
import { renderInApp } from "../../test/render";
import { installFakeShell, removeFakeShell, type ApiReq } from "../../test/fakeShell";
import { useThemeStore } from "../../stores/theme";
import { AppearanceGroup, ColorOverrideRow } from "./AppearanceGroup";
import { LibraryGroup } from "./LibraryGroup";

// These draw whole groups; a loaded machine makes them slow, not wrong.
vi.setConfig({ testTimeout: 20_000 });

const wrap = renderInApp;

beforeEach(() => {
  useThemeStore.getState().setPreset("Navy");
  useThemeStore.getState().setMode("dark");
});

afterEach(() => {
  cleanup();
  removeFakeShell();
  queryClient.clear();
  vi.useRealTimers();
});

const patches = (calls: ApiReq[]) => calls.filter((c) => c.method === "PATCH" && c.path === "/api/settings").map((c) => (c.body as { updates: unknown }).updates);

describe("HexColorField in a colour row", () => {
  it("stores only six digits, and clearing drops the colour and its opacity", () => {
    const changed = vi.fn();
    wrap(<ColorOverrideRow colorKey="accent" label="Accent" onChange={changed} />);
    const field = screen.getByLabelText("Choose Accent color hex") as HTMLInputElement;
    expect(field.value).toBe("#5b8dee");
    fireEvent.change(field, { target: { value: "#ff000" } });
    expect(field.getAttribute("aria-invalid")).toBe("true");
    expect(screen.getByText("Enter a 6-character hex color like #ff0000")).toBeTruthy();
    expect(useThemeStore.getState().overrides.accent).toBeUndefined();
    expect(changed).not.toHaveBeenCalled();
    fireEvent.change(field, { target: { value: "#FF0000" } });
    expect(useThemeStore.getState().overrides.accent).toBe("#FF0000");
    fireEvent.change(screen.getByLabelText("Accent opacity"), { target: { value: "40" } });
    expect(useThemeStore.getState().overrideAlphas.accent).toBe(40);
    expect(document.documentElement.style.getPropertyValue("--color-accent")).toBe("rgba(255,0,0,0.40)");
    fireEvent.change(field, { target: { value: "" } });
    expect(useThemeStore.getState().overrides).toEqual({});
    expect(useThemeStore.getState().overrideAlphas).toEqual({});
    // The preset's colour shows again once the override is gone.
    expect(field.value).toBe("#5b8dee");
    expect(changed).toHaveBeenCalledTimes(3);
  });

  it("moves a slider without an override: 100 changes nothing, 40 makes the preset colour an override", () => {
    wrap(<ColorOverrideRow colorKey="bg" label="Background" onChange={() => undefined} />);
    const slider = screen.getByLabelText("Background opacity");
    fireEvent.change(slider, { target: { value: "100" } });
    expect(useThemeStore.getState().overrides).toEqual({});
    fireEvent.change(slider, { target: { value: "40" } });
    expect(useThemeStore.getState().overrides).toEqual({ bg: "#0f0f1a" });
    expect(useThemeStore.getState().overrideAlphas).toEqual({ bg: 40 });
  });

  it("keeps the slider of an rgba preset colour off until a hex colour is entered", () => {
    useThemeStore.getState().setPreset("Cupertino");
    wrap(<ColorOverrideRow colorKey="panel" label="Panel" onChange={() => undefined} />);
    expect((screen.getByLabelText("Panel opacity") as HTMLInputElement).disabled).toBe(true);
    expect(screen.getByText("-")).toBeTruthy();
    fireEvent.change(screen.getByLabelText("Choose Panel color hex"), { target: { value: "#112233" } });
    expect((screen.getByLabelText("Panel opacity") as HTMLInputElement).disabled).toBe(false);
  });
});

describe("saving the overrides", () => {
  it("sends three quick moves as one PATCH, flushes on leaving, and a preset cancels the timer", async () => {
    vi.useFakeTimers();
    const { calls } = installFakeShell(() => ({}));
    const view = wrap(<AppearanceGroup />);
    fireEvent.click(screen.getByRole("button", { name: "Color overrides" }));
    const slider = () => screen.getByLabelText("Accent opacity");
    for (const v of [70, 50, 30]) {
      fireEvent.change(slider(), { target: { value: String(v) } });
      await act(() => vi.advanceTimersByTimeAsync(250));
    }
    expect(patches(calls)).toEqual([]);
    await act(() => vi.advanceTimersByTimeAsync(800));
    expect(patches(calls)).toEqual([{ theme_overrides: { accent: "#5b8dee" }, theme_override_alphas: { accent: 30 } }]);

    // A preset saves both maps empty at once; the pending timer does not fire after it.
    fireEvent.change(slider(), { target: { value: "20" } });
    fireEvent.click(screen.getByRole("button", { name: /Slate/ }));
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(patches(calls).slice(1)).toEqual([{ theme_overrides: {}, theme_override_alphas: {} }]);
    await act(() => vi.advanceTimersByTimeAsync(2000));
    expect(patches(calls)).toHaveLength(2);

    // Leaving the group with a save pending sends it at once.
    fireEvent.change(slider(), { target: { value: "60" } });
    view.unmount();
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(patches(calls).slice(2)).toEqual([{ theme_overrides: { accent: "#748ffc" }, theme_override_alphas: { accent: 60 } }]);
    await act(() => vi.advanceTimersByTimeAsync(2000));
    expect(patches(calls)).toHaveLength(3);
  });
});

describe("the home feed address", () => {
  it("keeps the later edit when two saves end in reverse order", async () => {
    const server: Record<string, unknown> = { home_feed_url: "" };
    const answers: Array<() => void> = [];
    installFakeShell((req) => {
      if (req.path === "/api/settings" && req.method === "GET") return { ...server };
      if (req.path === "/api/settings" && req.method === "PATCH") {
        Object.assign(server, (req.body as { updates: object }).updates);
        return new Promise((resolve) => answers.push(() => resolve({})));
      }
      if (req.path === "/api/feed/rules") return { rules: [] };
      if (req.path === "/api/versions/new") return { new_versions: [] };
      return {};
    });
    wrap(<LibraryGroup />);
    const field = (await screen.findByLabelText("Home feed URL")) as HTMLInputElement;
    fireEvent.change(field, { target: { value: "https://a.org/first" } });
    fireEvent.blur(field);
    fireEvent.change(field, { target: { value: " https://a.org/second " } });
    fireEvent.blur(field);
    await waitFor(() => expect(answers).toHaveLength(2));
    await act(async () => answers[1]());
    await waitFor(() => expect(field.value).toBe("https://a.org/second"));
    await act(async () => answers[0]());
    await act(() => new Promise((r) => setTimeout(r, 50)));
    expect(field.value).toBe("https://a.org/second");
    expect(screen.queryByText("Failed to save")).toBeNull();
  });

  it("refuses another scheme and sends nothing", async () => {
    const { calls } = installFakeShell((req) => (req.path === "/api/settings" ? { home_feed_url: "" } : req.path === "/api/feed/rules" ? { rules: [] } : { new_versions: [] }));
    wrap(<LibraryGroup />);
    const field = (await screen.findByLabelText("Home feed URL")) as HTMLInputElement;
    fireEvent.change(field, { target: { value: "ftp://a.org/feed" } });
    fireEvent.blur(field);
    expect(await screen.findByText("Must be http:// or https://")).toBeTruthy();
    expect(field.getAttribute("aria-invalid")).toBe("true");
    expect(patches(calls)).toEqual([]);
  });
});
