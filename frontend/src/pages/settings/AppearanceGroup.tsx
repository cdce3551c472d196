// Appearance: theme presets and mode, saved palettes, colour overrides with opacities, zoom,
// density and TeX rendering.
import { useEffect, useId, useMemo, useRef, useState, type KeyboardEvent } from "react";
import { useMutation, useQuery } from "@tanstack/react-query";
import { settingsQuery, updateSettings } from "../../lib/settings";
import {
  effectivePalette,
  isValidColor,
  PALETTES,
  PRESET_NAMES,
  useThemeStore,
  type CustomPalette,
  type Mode,
  type OverridableKey,
  type PresetName,
} from "../../stores/theme";
import { useUiStore, type Density } from "../../stores/ui";
import { Button, Segmented } from "../../components/ui";
import { Section, SettingsPanel, SettingsRow, ToggleSwitch } from "./controls";
import { checkPaletteName, createDebouncedSave, OVERRIDE_ROWS, saveThemeOverrides, sliderAction } from "./appearance";
import { messageOf } from "./fields";

const cx = (...parts: Array<string | false | undefined>) => parts.filter(Boolean).join(" ");

function Dots({ colors }: { colors: string[] }) {
  return (
    <span aria-hidden="true" className="inline-flex gap-0.5">
      {colors.map((c, i) => (
        <span key={i} className="inline-block rounded-full" style={{ width: 7, height: 7, background: c, border: "1px solid rgba(128,128,128,0.25)" }} />
      ))}
    </span>
  );
}

function PresetDots({ preset, mode }: { preset: PresetName; mode: Mode }) {
  const p = PALETTES[preset][mode];
  return <Dots colors={[p.bg, p.accent, p.text]} />;
}

const pill = (active: boolean) =>
  cx(
    "inline-flex items-center gap-1.5 rounded-full border px-3 py-1 text-xs",
    active ? "border-accent bg-accent text-white" : "border-border bg-panel text-muted hover:border-accent",
  );

export function AppearanceGroup() {
  const theme = useThemeStore();
  const debounce = useMemo(() => createDebouncedSave(() => void saveThemeOverrides()), []);
  // Leaving the group with a save pending sends it at once.
  useEffect(() => () => debounce.flush(), [debounce]);

  const choosePreset = (name: PresetName) => {
    debounce.cancel();
    theme.setPreset(name);
    void saveThemeOverrides({}, {});
  };
  const choosePalette = (p: CustomPalette) => {
    debounce.cancel();
    theme.applyCustomPalette(p);
    void saveThemeOverrides({ ...p.overrides }, { ...p.overrideAlphas });
  };

  return (
    <>
      <Section title="Visual direction">
        <div className="text-xs text-muted">Theme</div>
        <div className="flex flex-wrap gap-2">
          {PRESET_NAMES.map((name) => (
            <button key={name} type="button" aria-pressed={theme.preset === name} className={pill(theme.preset === name)} onClick={() => choosePreset(name)}>
              <PresetDots preset={name} mode={theme.mode} />
              {name}
            </button>
          ))}
        </div>
        {theme.customPalettes.length > 0 && (
          <div className="flex flex-wrap gap-2 border-t border-border pt-2">
            {theme.customPalettes.map((p) => {
              const mode = p.mode ?? theme.mode;
              const eff = effectivePalette(p.preset, mode, p.overrides, p.overrideAlphas);
              return (
                <span key={p.name} className="inline-flex overflow-hidden rounded-full border border-border bg-panel text-xs">
                  <button type="button" className="inline-flex items-center gap-1.5 py-1 pl-3 pr-2 text-muted hover:text-text" onClick={() => choosePalette(p)}>
                    <Dots colors={[eff.bg, eff.accent, eff.text]} />
                    {p.name}
                  </button>
                  <button type="button" aria-label={`Delete palette ${p.name}`} className="border-l border-border px-2 text-muted hover:text-danger" onClick={() => theme.deleteCustomPalette(p.name)}>
                    ×
                  </button>
                </span>
              );
            })}
          </div>
        )}
        <div className="flex gap-2">
          {(["dark", "light"] as const).map((m) => (
            <button key={m} type="button" aria-pressed={theme.mode === m} className={pill(theme.mode === m)} onClick={() => theme.setMode(m)}>
              <span aria-hidden="true">{m === "dark" ? "🌙" : "☀️"}</span>
              {m === "dark" ? " Dark" : " Light"}
            </button>
          ))}
        </div>
      </Section>
      <Section title="Interface">
        <SettingsPanel>
          <SettingsRow label="Zoom" description="Scale the entire interface up or down.">
            <ZoomControl />
          </SettingsRow>
          <SettingsRow label="Density" description="Controls card and row spacing.">
            <DensityControl />
          </SettingsRow>
          <ColorOverrides onChange={debounce.schedule} />
          <TexRow />
        </SettingsPanel>
      </Section>
    </>
  );
}

function ZoomControl() {
  const zoom = useUiStore((s) => s.zoom);
  const setZoom = useUiStore((s) => s.setZoom);
  return (
    <div className="flex items-center gap-1.5">
      <span className="text-xs text-muted">Zoom</span>
      <Button size="sm" variant="muted" aria-label="Decrease zoom" disabled={zoom <= 0.5} onClick={() => setZoom(zoom - 0.1)}>
        −
      </Button>
      <span aria-live="polite" className="text-center text-sm tabular-nums" style={{ width: "3.5rem" }}>
        {Math.round(zoom * 100)}%
      </span>
      <Button size="sm" variant="muted" aria-label="Increase zoom" disabled={zoom >= 2} onClick={() => setZoom(zoom + 0.1)}>
        +
      </Button>
      <Button size="sm" variant="ghost" disabled={zoom === 1} onClick={() => setZoom(1)}>
        Reset
      </Button>
    </div>
  );
}

function DensityControl() {
  const density = useUiStore((s) => s.density);
  const setDensity = useUiStore((s) => s.setDensity);
  return (
    <Segmented<Density>
      label="Interface density"
      value={density}
      onChange={setDensity}
      options={[
        { value: "comfortable", label: "Comfortable" },
        { value: "compact", label: "Compact" },
      ]}
    />
  );
}

function ColorOverrides({ onChange }: { onChange: () => void }) {
  const [open, setOpen] = useState(false);
  const preset = useThemeStore((s) => s.preset);
  const mode = useThemeStore((s) => s.mode);
  const panelId = useId();
  return (
    <div className="border-b border-border" style={{ paddingTop: "var(--row-pad-y)", paddingBottom: "var(--row-pad-y)" }}>
      <button type="button" aria-expanded={open} aria-controls={panelId} className="flex items-center gap-2 text-sm font-medium text-text" onClick={() => setOpen(!open)}>
        <span aria-hidden="true" className="inline-block text-[10px] transition-transform" style={{ transitionDuration: "150ms", transform: open ? "rotate(90deg)" : "none" }}>
          ▶
        </span>
        Color overrides
      </button>
      {open && (
        <div id={panelId} className="mt-3 flex flex-col gap-1.5">
          <div className="flex items-center gap-3 text-[11px] text-ink3">
            <span style={{ width: "7rem" }} />
            <span style={{ width: 112 }}>Color</span>
            <span>Opacity</span>
          </div>
          {/* Re-created on a preset or mode change, so the fields start from the new colours. */}
          <div key={`${preset}/${mode}`} className="flex flex-col gap-1.5">
            {OVERRIDE_ROWS.map((r) => (
              <ColorOverrideRow key={r.key} colorKey={r.key} label={r.label} onChange={onChange} />
            ))}
          </div>
          <div className="mt-2 border-t border-border pt-2">
            <PaletteSaveForm />
          </div>
        </div>
      )}
    </div>
  );
}

export function ColorOverrideRow({ colorKey, label, onChange }: { colorKey: OverridableKey; label: string; onChange: () => void }) {
  const override = useThemeStore((s) => s.overrides[colorKey]);
  const alpha = useThemeStore((s) => s.overrideAlphas[colorKey] ?? 100);
  const presetColor = useThemeStore((s) => PALETTES[s.preset][s.mode][colorKey]);
  const store = useThemeStore.getState;
  const adjustable = override !== undefined || isValidColor(presetColor);

  const onColor = (text: string) => {
    if (text === "") {
      store().removeOverride(colorKey);
      onChange();
    } else if (isValidColor(text)) {
      store().setOverride(colorKey, text);
      onChange();
    }
  };
  const onSlider = (v: number) => {
    const a = sliderAction(v, override, presetColor);
    if (a.kind === "none") return;
    if (a.kind === "create") store().setOverrideWithAlpha(colorKey, a.color, a.alpha);
    else store().setOverrideAlpha(colorKey, a.alpha);
    onChange();
  };

  return (
    <div className="flex items-center gap-3">
      <span className="text-xs text-muted" style={{ width: "7rem" }}>
        {label}
      </span>
      <HexColorField value={override} presetColor={isValidColor(presetColor) ? presetColor : undefined} onChange={onColor} ariaLabel={`Choose ${label} color`} />
      <input
        type="range"
        min={0}
        max={100}
        step={1}
        aria-label={`${label} opacity`}
        value={alpha}
        disabled={!adjustable}
        onChange={(e) => onSlider(Number(e.target.value))}
        className={cx("accent-[var(--color-accent)]", !adjustable && "cursor-not-allowed")}
        style={{ opacity: adjustable ? 1 : 0.35 }}
      />
      <span className="text-right text-xs tabular-nums text-muted" style={{ width: "2.5rem" }}>
        {adjustable ? `${alpha}%` : "-"}
      </span>
    </div>
  );
}

export function HexColorField({
  value,
  presetColor,
  onChange,
  ariaLabel,
}: {
  value: string | undefined;
  presetColor: string | undefined;
  onChange: (text: string) => void;
  ariaLabel?: string;
}) {
  const shown = value ?? presetColor ?? "";
  const [text, setText] = useState(shown);
  const [seen, setSeen] = useState(shown);
  if (seen !== shown) {
    setSeen(shown);
    setText(shown);
  }
  const picker = useRef<HTMLInputElement>(null);
  const errId = useId();
  const valid = isValidColor(text);
  const invalid = text !== "" && !valid;
  const swatch = valid ? text : "#888888";
  return (
    <span className="inline-flex items-center gap-1.5">
      <button
        type="button"
        aria-label={ariaLabel ?? "Choose color"}
        className="rounded-full border border-border"
        style={{ width: 20, height: 20, background: swatch, opacity: isValidColor(value) ? 1 : 0.45 }}
        onClick={() => picker.current?.click()}
      />
      <input
        ref={picker}
        type="color"
        tabIndex={-1}
        aria-hidden="true"
        className="sr-only"
        value={swatch}
        onChange={(e) => {
          setText(e.target.value);
          onChange(e.target.value);
        }}
      />
      <input
        type="text"
        spellCheck={false}
        value={text}
        aria-label={`${ariaLabel ?? "Color"} hex`}
        aria-invalid={invalid || undefined}
        aria-describedby={invalid ? errId : undefined}
        onChange={(e) => {
          const t = e.target.value;
          setText(t);
          if (t === "" || isValidColor(t)) onChange(t);
        }}
        className={cx("rounded-md border bg-bg px-1.5 py-0.5 font-mono text-xs text-text focus:outline-none", invalid ? "border-danger" : "border-border focus:border-accent")}
        style={{ width: 90 }}
      />
      {invalid && (
        <span id={errId} className="sr-only">
          Enter a 6-character hex color like #ff0000
        </span>
      )}
    </span>
  );
}

export function PaletteSaveForm() {
  const [open, setOpen] = useState(false);
  const [name, setName] = useState("");
  const [message, setMessage] = useState<string | null>(null);
  const [confirmed, setConfirmed] = useState(false);
  const close = () => {
    setOpen(false);
    setName("");
    setMessage(null);
    setConfirmed(false);
  };
  const save = () => {
    const r = checkPaletteName(name, useThemeStore.getState().customPalettes, confirmed);
    if (r.kind === "error") {
      setMessage(r.message);
      setConfirmed(r.confirmed);
      return;
    }
    useThemeStore.getState().saveCustomPalette(r.name);
    close();
  };
  if (!open)
    return (
      <button type="button" className="text-xs text-muted hover:text-accent" onClick={() => setOpen(true)}>
        + Save as palette…
      </button>
    );
  const onKey = (e: KeyboardEvent) => {
    if (e.key === "Enter") {
      e.preventDefault();
      save();
    } else if (e.key === "Escape") {
      e.preventDefault();
      close();
    }
  };
  return (
    <div className="flex flex-wrap items-center gap-2">
      <input
        autoFocus
        aria-label="Palette name"
        placeholder="Palette name"
        value={name}
        onKeyDown={onKey}
        onChange={(e) => {
          setName(e.target.value);
          setMessage(null);
          setConfirmed(false);
        }}
        className="rounded-md border border-border bg-bg px-2 py-0.5 text-xs text-text focus:border-accent focus:outline-none"
        style={{ width: 150 }}
      />
      <button type="button" className="rounded-md bg-accent px-2 py-0.5 text-xs text-white" onClick={save}>
        Save
      </button>
      <Button size="sm" variant="ghost" onClick={close}>
        Cancel
      </Button>
      {message && <div className="w-full text-xs text-danger">{message}</div>}
    </div>
  );
}

function TexRow() {
  const settings = useQuery(settingsQuery);
  const save = useMutation({ mutationFn: (value: boolean) => updateSettings({ tex_rendering_enabled: value }) });
  const checked = settings.data?.tex_rendering_enabled !== false;
  return (
    <SettingsRow
      label="Render TeX / math"
      description={
        <>
          Render $…$ LaTeX in titles, abstracts, and notes
          {save.isError && <span className="block text-danger">{messageOf(save.error, "Failed to save setting")}</span>}
        </>
      }
    >
      <ToggleSwitch label="Render TeX / math" checked={checked} disabled={save.isPending} onChange={(v) => save.mutate(v)} />
    </SettingsRow>
  );
}
