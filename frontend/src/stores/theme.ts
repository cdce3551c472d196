import { create } from "zustand";
import { persist } from "zustand/middleware";

export const COLOR_KEYS = ["bg", "panel", "border", "accent", "text", "muted", "success", "danger", "surface2", "ink3"] as const;
export type ColorKey = (typeof COLOR_KEYS)[number];
export const OVERRIDABLE_KEYS = ["bg", "panel", "border", "accent", "text", "muted", "success", "danger"] as const;
export type OverridableKey = (typeof OVERRIDABLE_KEYS)[number];
export type Mode = "dark" | "light";
export type Palette = Record<ColorKey, string>;

export const PRESET_NAMES = ["Navy", "Slate", "Charcoal", "Forest", "Ember", "Cupertino", "Reading Room"] as const;
export type PresetName = (typeof PRESET_NAMES)[number];

const row = (...v: string[]): Palette =>
  Object.fromEntries(COLOR_KEYS.map((k, i) => [k, v[i]])) as Palette;

export const PALETTES: Record<PresetName, Record<Mode, Palette>> = {
  Navy: {
    dark: row("#0f0f1a", "#1a1a2e", "#2e2e50", "#5b8dee", "#ccccdd", "#7777aa", "#4caf88", "#e05c6c", "rgba(21,21,36,0.25)", "#5c5c85"),
    light: row("#f0f4ff", "#ffffff", "#c8d4f0", "#4a7de0", "#1a1a3e", "#6677aa", "#3d9e76", "#d64e5d", "#eef2fb", "#8896c0"),
  },
  Slate: {
    dark: row("#1a1b1e", "#25262b", "#373a40", "#748ffc", "#c1c2c5", "#868e96", "#51cf66", "#ff6b6b", "#1f2024", "#6c757d"),
    light: row("#f5f5f7", "#ffffff", "#e0e1e5", "#5a7cf8", "#1a1b1e", "#6b7280", "#40c057", "#fa5252", "#eeeef1", "#9097a0"),
  },
  Charcoal: {
    dark: row("#1c1c1c", "#252525", "#333333", "#e8912d", "#d4d4d4", "#888888", "#6abf69", "#e57373", "#1f1f1f", "#6b6b6b"),
    light: row("#f6f6f6", "#ffffff", "#dedede", "#d4811f", "#1c1c1c", "#666666", "#57a85a", "#cc5252", "#efefef", "#8c8c8c"),
  },
  Forest: {
    dark: row("#0d1b12", "#162318", "#243d2c", "#4caf88", "#c8d8cc", "#6b8f72", "#81c784", "#ef9a9a", "#101d14", "#53705a"),
    light: row("#f0f5f2", "#ffffff", "#c4d9cc", "#3a9a72", "#0d1b12", "#527a5a", "#5aad5c", "#e06060", "#e8efea", "#739579"),
  },
  Ember: {
    dark: row("#1a1009", "#261a0e", "#3d2b18", "#e8912d", "#ddd0c4", "#a0897a", "#a5d6a7", "#ef5350", "#1f1409", "#7d6a5c"),
    light: row("#fdf5ee", "#ffffff", "#eed8be", "#cc7a1e", "#2a1a09", "#8a6a50", "#7ab87c", "#d94040", "#f6ece1", "#a88f78"),
  },
  Cupertino: {
    light: row("#eef1f6", "rgba(255,255,255,0.72)", "rgba(209,209,214,0.6)", "#007aff", "#1c1c1e", "#8e8e93", "#34c759", "#ff3b30", "rgba(120,120,128,0.12)", "rgba(60,60,67,0.45)"),
    dark: row("#1c1c1e", "rgba(44,44,46,0.80)", "rgba(58,58,60,0.9)", "#0a84ff", "#ffffff", "#8e8e93", "#34c759", "#ff3b30", "rgba(118,118,128,0.24)", "rgba(235,235,245,0.45)"),
  },
  "Reading Room": {
    light: row("#ece4d6", "#faf6ee", "#e2d9c7", "#b0451f", "#221d16", "#8a7c66", "#5c9a5e", "#c0442a", "#f3ecdf", "#a8987f"),
    dark: row("#1a140d", "#241b11", "#3a2c1c", "#cf5a2c", "#ece4d6", "#9c8a72", "#81c784", "#ef5350", "#1f160d", "#6e5c47"),
  },
};

export type Overrides = Partial<Record<OverridableKey, string>>;
export type Alphas = Partial<Record<OverridableKey, number>>;

export interface CustomPalette {
  name: string;
  preset: PresetName;
  mode?: Mode;
  overrides: Overrides;
  overrideAlphas: Alphas;
}

export function isValidColor(value: unknown): value is string {
  return typeof value === "string" && /^#[0-9a-fA-F]{6}$/.test(value);
}

const clampPercent = (n: number) => Math.min(100, Math.max(0, n));

function palette(preset: string, mode: Mode): Palette {
  return (PALETTES[preset as PresetName] ?? PALETTES.Navy)[mode] ?? PALETTES.Navy.dark;
}

export function effectivePalette(
  preset: string,
  mode: Mode,
  overrides: Overrides,
  alphas: Alphas,
): Record<OverridableKey, string> {
  const base = palette(preset, mode);
  const out = Object.fromEntries(OVERRIDABLE_KEYS.map((k) => [k, base[k]])) as Record<OverridableKey, string>;
  for (const [key, color] of Object.entries(overrides) as Array<[OverridableKey, unknown]>) {
    if (!isValidColor(color) || !(OVERRIDABLE_KEYS as readonly string[]).includes(key)) continue;
    const alpha = alphas[key] ?? 100;
    if (alpha < 100) {
      const [r, g, b] = [1, 3, 5].map((i) => parseInt(color.slice(i, i + 2), 16));
      out[key] = `rgba(${r},${g},${b},${(alpha / 100).toFixed(2)})`;
    } else {
      out[key] = color;
    }
  }
  return out;
}

export function applyTheme(preset: string, mode: Mode, overrides: Overrides, alphas: Alphas): void {
  const root = document.documentElement;
  root.setAttribute("data-theme", preset.toLowerCase());
  root.setAttribute("data-mode", mode);
  const eff = effectivePalette(preset, mode, overrides, alphas);
  for (const key of OVERRIDABLE_KEYS) root.style.setProperty(`--color-${key}`, eff[key]);
  const base = palette(preset, mode);
  root.style.setProperty("--color-surface-2", base.surface2);
  root.style.setProperty("--color-ink-3", base.ink3);
}

// The origin of the editor frame; theme messages are addressed to it only.
export const EDITOR_ORIGIN = "quindral://localhost";

let editorFrame: Window | null = null;
export function setEditorFrame(frame: Window | null): void {
  editorFrame = frame;
}

export interface ThemeState {
  preset: PresetName;
  mode: Mode;
  overrides: Overrides;
  overrideAlphas: Alphas;
  customPalettes: CustomPalette[];
  setPreset: (name: PresetName) => void;
  setMode: (mode: Mode) => void;
  setOverride: (key: OverridableKey, color: string) => void;
  removeOverride: (key: OverridableKey) => void;
  setOverrideAlpha: (key: OverridableKey, percent: number) => void;
  setOverrideWithAlpha: (key: OverridableKey, color: string, percent: number) => void;
  saveCustomPalette: (name: string) => void;
  deleteCustomPalette: (name: string) => void;
  applyCustomPalette: (p: CustomPalette) => void;
  restoreFromSettings: (overrides: unknown, alphas: unknown) => void;
}

function withoutKey<T extends object>(m: T, key: string): T {
  const copy = { ...m } as Record<string, unknown>;
  delete copy[key];
  return copy as T;
}

export function migrateTheme(stored: unknown, version: number): Record<string, unknown> {
  const s: Record<string, unknown> = { ...((stored as Record<string, unknown>) ?? {}) };
  if (version === 0) delete s.glassEffects;
  if (version <= 1) {
    s.overrideAlphas = {};
    s.customPalettes = [];
  }
  if (version <= 2) {
    const glass = ["glassIntensity", "glassTintColor", "glassTintAlpha"];
    for (const k of glass) delete s[k];
    if (Array.isArray(s.customPalettes)) {
      s.customPalettes = s.customPalettes.map((p) => {
        if (p === null || typeof p !== "object" || Array.isArray(p)) return p;
        const c = { ...(p as Record<string, unknown>) };
        for (const k of glass) delete c[k];
        return c;
      });
    }
  }
  return s;
}

export const useThemeStore = create<ThemeState>()(
  persist(
    (set, get) => {
      // Store the change, paint it, and tell the editor frame.
      const apply = (patch: Partial<ThemeState>) => {
        set(patch);
        const s = get();
        applyTheme(s.preset, s.mode, s.overrides, s.overrideAlphas);
        if (editorFrame) {
          const colors = effectivePalette(s.preset, s.mode, s.overrides, s.overrideAlphas);
          editorFrame.postMessage(JSON.stringify({ type: "quindral:theme", mode: s.mode, colors }), EDITOR_ORIGIN);
        }
      };
      return {
        preset: "Navy",
        mode: "dark",
        overrides: {},
        overrideAlphas: {},
        customPalettes: [],
        setPreset: (name) => apply({ preset: name, overrides: {}, overrideAlphas: {} }),
        setMode: (mode) => apply({ mode }),
        setOverride: (key, color) => {
          if (isValidColor(color)) apply({ overrides: { ...get().overrides, [key]: color } });
        },
        removeOverride: (key) => {
          if (!(key in get().overrides)) return;
          apply({ overrides: withoutKey(get().overrides, key), overrideAlphas: withoutKey(get().overrideAlphas, key) });
        },
        setOverrideAlpha: (key, percent) => {
          if (!(key in get().overrides)) return;
          apply({ overrideAlphas: { ...get().overrideAlphas, [key]: clampPercent(percent) } });
        },
        setOverrideWithAlpha: (key, color, percent) => {
          if (!isValidColor(color)) return;
          apply({
            overrides: { ...get().overrides, [key]: color },
            overrideAlphas: { ...get().overrideAlphas, [key]: clampPercent(percent) },
          });
        },
        saveCustomPalette: (name) => {
          const s = get();
          const entry: CustomPalette = {
            name,
            preset: s.preset,
            mode: s.mode,
            overrides: { ...s.overrides },
            overrideAlphas: { ...s.overrideAlphas },
          };
          const idx = s.customPalettes.findIndex((p) => p.name.toLowerCase() === name.toLowerCase());
          const list = [...s.customPalettes];
          if (idx >= 0) list[idx] = entry;
          else list.push(entry);
          set({ customPalettes: list });
        },
        deleteCustomPalette: (name) =>
          set({ customPalettes: get().customPalettes.filter((p) => p.name.toLowerCase() !== name.toLowerCase()) }),
        applyCustomPalette: (p) =>
          apply({
            preset: p.preset,
            mode: p.mode ?? get().mode,
            overrides: { ...p.overrides },
            overrideAlphas: { ...p.overrideAlphas },
          }),
        restoreFromSettings: (overrides, alphas) => {
          const o: Overrides = {};
          const a: Alphas = {};
          if (overrides && typeof overrides === "object") {
            for (const [k, v] of Object.entries(overrides)) if (isValidColor(v)) o[k as OverridableKey] = v;
          }
          if (alphas && typeof alphas === "object") {
            for (const [k, v] of Object.entries(alphas))
              if (typeof v === "number" && Number.isFinite(v)) a[k as OverridableKey] = clampPercent(v);
          }
          apply({ overrides: o, overrideAlphas: a });
        },
      };
    },
    {
      name: "norvex-theme",
      version: 3,
      partialize: (s) => ({
        preset: s.preset,
        mode: s.mode,
        overrides: s.overrides,
        overrideAlphas: s.overrideAlphas,
        customPalettes: s.customPalettes,
      }),
      migrate: (stored, version) => migrateTheme(stored, version) as unknown as ThemeState,
      onRehydrateStorage: () => (state) => {
        if (state) applyTheme(state.preset, state.mode, state.overrides, state.overrideAlphas);
      },
    },
  ),
);

// The settings hold the user's overrides; only the eight overridable keys with valid values
// take part, and the settings win over what local storage had.
export function restoreThemeFromSettings(settings: Record<string, unknown> | undefined): void {
  const rawO = (settings?.theme_overrides ?? {}) as Record<string, unknown>;
  const rawA = (settings?.theme_override_alphas ?? {}) as Record<string, unknown>;
  const keys = OVERRIDABLE_KEYS as readonly string[];
  const o: Record<string, unknown> = {};
  const a: Record<string, unknown> = {};
  if (rawO && typeof rawO === "object")
    for (const [k, v] of Object.entries(rawO)) if (keys.includes(k) && isValidColor(v)) o[k] = v;
  if (rawA && typeof rawA === "object")
    for (const [k, v] of Object.entries(rawA))
      if (keys.includes(k) && typeof v === "number" && v >= 0 && v <= 100) a[k] = v;
  useThemeStore.getState().restoreFromSettings(o, a);
}
