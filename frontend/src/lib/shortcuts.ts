// The one table of keyboard shortcuts, the window-wide listener that runs the global ones, and
// the rebinding rules the Settings page applies. Ctrl and Meta (Cmd) count alike everywhere.
import { create } from "zustand";
import { persist } from "zustand/middleware";
import { useUiStore, ZOOM_STEP } from "../stores/ui";

export const PDF_FIND_EVENT = "norvex:pdf-find";

export interface KeyLike {
  key: string;
  ctrlKey: boolean;
  metaKey: boolean;
  altKey: boolean;
  shiftKey: boolean;
  repeat?: boolean;
  target?: EventTarget | null;
}

export interface Chord {
  ctrl: boolean;
  alt: boolean;
  shift: boolean;
  key: string;
}

export interface ShortcutDef {
  id: string;
  keys: string[];
  description: string;
  scope: "global" | "form";
  match: (e: KeyLike) => boolean;
  run?: () => void;
  skipWhenTyping?: boolean;
}

const ctrl = (e: Pick<KeyLike, "ctrlKey" | "metaKey">) => e.ctrlKey || e.metaKey;
const zoomBy = (delta: number) => {
  const ui = useUiStore.getState();
  ui.setZoom(ui.zoom + delta);
};
const findInPdf = () => window.dispatchEvent(new Event(PDF_FIND_EVENT));

export const SHORTCUTS: ShortcutDef[] = [
  { id: "zoom-in", keys: ["Ctrl/Cmd", "+"], description: "Zoom the interface in", scope: "global", match: (e) => ctrl(e) && !e.altKey && (e.key === "+" || e.key === "="), run: () => zoomBy(ZOOM_STEP) },
  { id: "zoom-out", keys: ["Ctrl/Cmd", "-"], description: "Zoom the interface out", scope: "global", match: (e) => ctrl(e) && !e.altKey && (e.key === "-" || e.key === "_"), run: () => zoomBy(-ZOOM_STEP) },
  { id: "zoom-reset", keys: ["Ctrl/Cmd", "0"], description: "Reset the interface zoom to 100%", scope: "global", match: (e) => ctrl(e) && !e.altKey && e.key === "0", run: () => useUiStore.getState().setZoom(1) },
  { id: "pdf-find", keys: ["Ctrl/Cmd", "F"], description: "Find text in the open PDF", scope: "global", match: (e) => ctrl(e) && !e.altKey && e.key.toLowerCase() === "f", run: findInPdf },
  { id: "pdf-find-slash", keys: ["/"], description: "Find text in the open PDF (quick key)", scope: "global", match: (e) => !ctrl(e) && !e.altKey && e.key === "/", run: findInPdf, skipWhenTyping: true },
  { id: "submit", keys: ["Ctrl/Cmd", "Enter"], description: "Submit the focused form or dialog", scope: "form", match: (e) => ctrl(e) && !e.altKey && e.key === "Enter" },
];

export function chordFromEvent(e: KeyLike): Chord {
  return { ctrl: ctrl(e), alt: e.altKey, shift: e.shiftKey, key: e.key };
}

export function chordId(c: Chord): string {
  return `${c.ctrl ? 1 : 0}${c.alt ? 1 : 0}${c.shift ? 1 : 0}:${c.key.toLowerCase()}`;
}

export function formatChord(c: Chord): string[] {
  const labels: string[] = [];
  if (c.ctrl) labels.push("Ctrl/Cmd");
  if (c.alt) labels.push("Alt");
  if (c.shift) labels.push("Shift");
  labels.push(c.key.length === 1 ? c.key.toUpperCase() : c.key);
  return labels;
}

export function hasModifier(e: KeyLike): boolean {
  return ctrl(e) || e.altKey;
}

export type Overrides = Record<string, Chord>;

interface ShortcutState {
  overrides: Overrides;
  setOverride: (id: string, chord: Chord) => void;
  clearOverride: (id: string) => void;
}

export const useShortcutStore = create<ShortcutState>()(
  persist(
    (set, get) => ({
      overrides: {},
      setOverride: (id, chord) => set({ overrides: { ...get().overrides, [id]: chord } }),
      clearOverride: (id) => {
        if (!(id in get().overrides)) return;
        const next = { ...get().overrides };
        delete next[id];
        set({ overrides: next });
      },
    }),
    { name: "norvex-shortcuts", version: 1 },
  ),
);

function effectiveMatch(def: ShortcutDef, overrides: Overrides, e: KeyLike): boolean {
  const o = overrides[def.id];
  return o ? chordId(o) === chordId(chordFromEvent(e)) : def.match(e);
}

export function findShortcutConflict(id: string, e: KeyLike, overrides: Overrides): ShortcutDef | null {
  return SHORTCUTS.find((d) => d.id !== id && effectiveMatch(d, overrides, e)) ?? null;
}

// What the Settings page's capture does with one press: refuse it with a message, or store it.
export function rebindMessage(id: string, e: KeyLike, overrides: Overrides): string | null {
  if (!hasModifier(e)) return "Hold Ctrl, Cmd, or Alt with your key";
  const conflict = findShortcutConflict(id, e, overrides);
  return conflict ? `Conflicts with "${conflict.description}"` : null;
}

export function isTypingTarget(target: EventTarget | null | undefined): boolean {
  if (!target || typeof (target as HTMLElement).tagName !== "string") return false;
  const el = target as HTMLElement;
  return ["INPUT", "TEXTAREA", "SELECT"].includes(el.tagName) || el.isContentEditable;
}

// The global listener. A repeat of a chord whose first press this window never saw (focus
// arrived while the keys were held) does nothing; repeats of a seen press run again, so a held
// Ctrl and + keeps zooming.
export function createShortcutListener(getOverrides: () => Overrides = () => useShortcutStore.getState().overrides) {
  const held = new Set<string>();
  const keydown = (e: KeyboardEvent) => {
    const id = chordId(chordFromEvent(e));
    if (e.repeat) {
      if (!held.has(id)) return;
    } else {
      held.add(id);
    }
    const overrides = getOverrides();
    for (const def of SHORTCUTS) {
      if (!def.run) continue;
      if (!effectiveMatch(def, overrides, e)) continue;
      if (def.skipWhenTyping && isTypingTarget(e.target)) continue;
      e.preventDefault();
      def.run();
      return;
    }
  };
  const keyup = (e: KeyboardEvent) => {
    held.delete(chordId(chordFromEvent(e)));
  };
  return { keydown, keyup };
}

export function installShortcutListener(target: Window = window): () => void {
  const { keydown, keyup } = createShortcutListener();
  target.addEventListener("keydown", keydown);
  target.addEventListener("keyup", keyup);
  return () => {
    target.removeEventListener("keydown", keydown);
    target.removeEventListener("keyup", keyup);
  };
}

type KeyHandler = (e: { key: string; ctrlKey: boolean; metaKey: boolean; altKey: boolean; repeat: boolean; preventDefault(): void }) => void;

export function onCtrlEnter(callback: () => void): KeyHandler {
  return (e) => {
    if (ctrl(e) && !e.altKey && e.key === "Enter" && !e.repeat) {
      e.preventDefault();
      callback();
    }
  };
}

export function submitFormOnCtrlEnter(e: Parameters<KeyHandler>[0] & { currentTarget: EventTarget }): void {
  onCtrlEnter(() => (e.currentTarget as HTMLFormElement).requestSubmit())(e);
}
