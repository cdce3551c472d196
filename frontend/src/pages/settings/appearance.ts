// The rules behind the Appearance group: the slider of a colour without an override, the
// palette name check, the server copy of the overrides and its 800 ms debounce.
import { updateSettings } from "../../lib/settings";
import { isValidColor, PRESET_NAMES, useThemeStore, type Alphas, type CustomPalette, type Overrides } from "../../stores/theme";

export const OVERRIDE_ROWS = [
  { key: "accent", label: "Accent" },
  { key: "bg", label: "Background" },
  { key: "panel", label: "Panel" },
  { key: "border", label: "Border" },
  { key: "text", label: "Text" },
  { key: "muted", label: "Muted" },
  { key: "success", label: "Success" },
  { key: "danger", label: "Danger" },
] as const;

export type SliderAction = { kind: "none" } | { kind: "create"; color: string; alpha: number } | { kind: "alpha"; alpha: number };

// Moving a slider of a colour without an override makes the preset colour an explicit override
// carrying the opacity; 100 is what it already is, so nothing changes.
export function sliderAction(value: number, override: string | undefined, presetColor: string): SliderAction {
  if (override !== undefined) return { kind: "alpha", alpha: value };
  if (!isValidColor(presetColor) || value === 100) return { kind: "none" };
  return { kind: "create", color: presetColor, alpha: value };
}

export type NameCheck = { kind: "error"; message: string; confirmed: boolean } | { kind: "save"; name: string };

export function checkPaletteName(raw: string, palettes: CustomPalette[], confirmed: boolean): NameCheck {
  const name = raw.trim();
  const lower = name.toLowerCase();
  if (name === "") return { kind: "error", message: "Name is required.", confirmed: false };
  if (PRESET_NAMES.some((p) => p.toLowerCase() === lower)) return { kind: "error", message: "Cannot use a built-in preset name.", confirmed: false };
  if (!confirmed && palettes.some((p) => p.name.toLowerCase() === lower))
    return { kind: "error", message: `"${name}" already exists. Save again to replace it.`, confirmed: true };
  return { kind: "save", name };
}

// Both maps go together; the answer is not awaited by the page, a failure only logged.
export function saveThemeOverrides(overrides?: Overrides, alphas?: Alphas): Promise<void> {
  const s = useThemeStore.getState();
  return updateSettings({
    theme_overrides: overrides ?? s.overrides,
    theme_override_alphas: alphas ?? s.overrideAlphas,
  }).then(
    () => undefined,
    (err) => console.error("Failed to save colour overrides", err),
  );
}

// One timer per group: a change restarts it, leaving the group runs a pending save at once,
// a preset or palette (which save at once themselves) cancels it.
export function createDebouncedSave(save: () => void, ms = 800) {
  let timer: ReturnType<typeof setTimeout> | null = null;
  return {
    schedule() {
      if (timer !== null) clearTimeout(timer);
      timer = setTimeout(() => {
        timer = null;
        save();
      }, ms);
    },
    cancel() {
      if (timer !== null) clearTimeout(timer);
      timer = null;
    },
    flush() {
      if (timer === null) return;
      clearTimeout(timer);
      timer = null;
      save();
    },
    get pending() {
      return timer !== null;
    },
  };
}
