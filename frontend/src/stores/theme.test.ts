import { beforeEach, describe, expect, it } from "vitest";
import { effectivePalette, migrateTheme, restoreThemeFromSettings, useThemeStore } from "./theme";

const root = () => document.documentElement;
const prop = (name: string) => root().style.getPropertyValue(name);

beforeEach(() => {
  useThemeStore.getState().setPreset("Navy");
  useThemeStore.getState().setMode("dark");
  useThemeStore.setState({ customPalettes: [] });
});

describe("ThemeStore", () => {
  it("writes overrides with opacity to the root element", () => {
    const s = useThemeStore.getState();
    s.setOverrideWithAlpha("accent", "#FF0000", 50);
    expect(prop("--color-accent")).toBe("rgba(255,0,0,0.50)");
    s.setOverrideAlpha("accent", 100);
    expect(prop("--color-accent")).toBe("#FF0000");
    s.setOverrideAlpha("accent", 150);
    expect(useThemeStore.getState().overrideAlphas.accent).toBe(100);
    s.setOverride("bg", "red");
    s.setOverride("bg", "#fff");
    expect(useThemeStore.getState().overrides.bg).toBeUndefined();
    expect(prop("--color-surface-2")).toBe("rgba(21,21,36,0.25)");
  });

  it("a preset clears overrides; a mode switch keeps them", () => {
    const s = useThemeStore.getState();
    s.setOverrideWithAlpha("bg", "#2a2a2a", 40);
    s.setMode("light");
    expect(useThemeStore.getState().overrides).toEqual({ bg: "#2a2a2a" });
    expect(root().getAttribute("data-mode")).toBe("light");
    s.setPreset("Reading Room");
    expect(useThemeStore.getState().overrides).toEqual({});
    expect(useThemeStore.getState().overrideAlphas).toEqual({});
    expect(root().getAttribute("data-theme")).toBe("reading room");
    expect(prop("--color-bg")).toBe("#ece4d6");
  });

  it("custom palettes are keyed without regard to case", () => {
    const s = useThemeStore.getState();
    s.saveCustomPalette("Mine");
    s.saveCustomPalette("Other");
    s.setMode("light");
    s.saveCustomPalette("MINE");
    const list = useThemeStore.getState().customPalettes;
    expect(list.map((p) => p.name)).toEqual(["MINE", "Other"]);
    expect(list[0].mode).toBe("light");
    s.deleteCustomPalette("mine");
    expect(useThemeStore.getState().customPalettes.map((p) => p.name)).toEqual(["Other"]);
  });

  it("restores only valid overridable entries from the settings", () => {
    useThemeStore.getState().setOverride("muted", "#123456");
    restoreThemeFromSettings({
      theme_overrides: { surface2: "#000000", accent: "red", bg: "#2a2a2a" },
      theme_override_alphas: { accent: 150, bg: 30 },
    });
    expect(useThemeStore.getState().overrides).toEqual({ bg: "#2a2a2a" });
    expect(useThemeStore.getState().overrideAlphas).toEqual({ bg: 30 });
    restoreThemeFromSettings({});
    expect(useThemeStore.getState().overrides).toEqual({});
  });

  it("computes the effective palette", () => {
    const p = effectivePalette("Slate", "light", { danger: "#00ff00", text: "bad" }, { danger: 5 });
    expect(p.danger).toBe("rgba(0,255,0,0.05)");
    expect(p.text).toBe("#1a1b1e");
  });

  it("migrates stored states of older versions", () => {
    expect(migrateTheme({ preset: "Slate", glassEffects: true }, 0)).toEqual({ preset: "Slate", overrideAlphas: {}, customPalettes: [] });
    const v2 = migrateTheme({ glassTintColor: "#fff", customPalettes: [{ name: "a", glassIntensity: 3 }, "odd"] }, 2);
    expect(v2).toEqual({ customPalettes: [{ name: "a" }, "odd"] });
  });
});
