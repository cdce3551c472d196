// Shortcuts: every row of the shortcut table by scope; rebinding captures one key press.
import { useState, type KeyboardEvent as ReactKeyboardEvent } from "react";
import { chordFromEvent, formatChord, rebindMessage, SHORTCUTS, useShortcutStore, type Chord, type KeyLike, type Overrides, type ShortcutDef } from "../../lib/shortcuts";
import { KeyCaps, Section, SettingsPanel, SettingsRow } from "./controls";

export type Capture = { kind: "cancel" } | { kind: "ignore" } | { kind: "refuse"; message: string } | { kind: "store"; chord: Chord };

const MODIFIER_KEYS = new Set(["Control", "Meta", "Alt", "Shift"]);

export function capturePress(id: string, e: KeyLike, overrides: Overrides): Capture {
  if (e.key === "Escape") return { kind: "cancel" };
  if (MODIFIER_KEYS.has(e.key)) return { kind: "ignore" };
  const message = rebindMessage(id, e, overrides);
  return message ? { kind: "refuse", message } : { kind: "store", chord: chordFromEvent(e) };
}

const SCOPES = [
  { scope: "global", title: "Global" },
  { scope: "form", title: "Forms & dialogs" },
] as const;

export function ShortcutsGroup() {
  return (
    <>
      {SCOPES.map(({ scope, title }) => {
        const rows = SHORTCUTS.filter((s) => s.scope === scope);
        if (rows.length === 0) return null;
        return (
          <Section key={scope} title={title}>
            <SettingsPanel>
              {rows.map((def) => (
                <ShortcutRow key={def.id} def={def} />
              ))}
            </SettingsPanel>
          </Section>
        );
      })}
    </>
  );
}

function ShortcutRow({ def }: { def: ShortcutDef }) {
  const override = useShortcutStore((s) => s.overrides[def.id]);
  const [capturing, setCapturing] = useState(false);
  const [message, setMessage] = useState<string | null>(null);
  if (!def.run)
    return (
      <SettingsRow label={def.description}>
        <KeyCaps keys={def.keys} />
      </SettingsRow>
    );
  const stop = () => {
    setCapturing(false);
    setMessage(null);
  };
  const onKey = (e: ReactKeyboardEvent) => {
    // Every press is kept from the page, so no shortcut fires while one is being recorded.
    e.preventDefault();
    e.stopPropagation();
    const r = capturePress(def.id, e, useShortcutStore.getState().overrides);
    if (r.kind === "cancel") stop();
    else if (r.kind === "refuse") setMessage(r.message);
    else if (r.kind === "store") {
      useShortcutStore.getState().setOverride(def.id, r.chord);
      stop();
    }
  };
  return (
    <SettingsRow label={def.description} description={message ? <span className="text-danger">{message}</span> : undefined}>
      {capturing ? (
        <div
          role="button"
          tabIndex={0}
          aria-label="Press a key combination"
          ref={(el) => el?.focus()}
          onKeyDown={onKey}
          onBlur={stop}
          className="rounded-md border border-dashed border-accent px-2 py-1 text-xs text-accent focus:outline-none"
        >
          Press keys… (Esc to cancel)
        </div>
      ) : (
        <>
          <button type="button" title="Click to rebind" className="rounded-md px-1 py-0.5 hover:bg-surface2" onClick={() => setCapturing(true)}>
            <KeyCaps keys={override ? formatChord(override) : def.keys} />
          </button>
          {override && (
            <button type="button" className="text-xs text-muted underline hover:text-text" onClick={() => useShortcutStore.getState().clearOverride(def.id)}>
              Reset
            </button>
          )}
        </>
      )}
    </SettingsRow>
  );
}
