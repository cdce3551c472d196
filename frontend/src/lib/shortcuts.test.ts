import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { useUiStore } from "../stores/ui";
import { createShortcutListener, formatChord, chordFromEvent, rebindMessage, PDF_FIND_EVENT, type Overrides } from "./shortcuts";

const key = (k: string, mods: Partial<{ ctrl: boolean; meta: boolean; alt: boolean; shift: boolean; repeat: boolean }> = {}, target?: EventTarget) =>
  ({
    key: k,
    ctrlKey: !!mods.ctrl,
    metaKey: !!mods.meta,
    altKey: !!mods.alt,
    shiftKey: !!mods.shift,
    repeat: !!mods.repeat,
    target: target ?? document.body,
    defaultPrevented: false,
    preventDefault(this: { defaultPrevented: boolean }) {
      this.defaultPrevented = true;
    },
  }) as unknown as KeyboardEvent & { defaultPrevented: boolean };

beforeEach(() => useUiStore.setState({ zoom: 1 }));
afterEach(() => useUiStore.setState({ zoom: 1 }));

describe("the global listener", () => {
  it("repeats a seen press and ignores repeats of a press it never saw", () => {
    const l = createShortcutListener(() => ({}));
    // Focus arrived while Ctrl and + were held: only repeats come.
    l.keydown(key("+", { ctrl: true, repeat: true }));
    expect(useUiStore.getState().zoom).toBe(1);
    l.keydown(key("+", { ctrl: true }));
    l.keydown(key("+", { ctrl: true, repeat: true }));
    l.keydown(key("=", { meta: true }));
    expect(useUiStore.getState().zoom).toBe(1.3);
    l.keyup(key("+", { ctrl: true }));
    l.keydown(key("+", { ctrl: true, repeat: true }));
    expect(useUiStore.getState().zoom).toBe(1.3);
  });

  it("stops at 2 and 0.5 and resets to 1", () => {
    const l = createShortcutListener(() => ({}));
    for (let i = 0; i < 15; i++) l.keydown(key("+", { ctrl: true }));
    expect(useUiStore.getState().zoom).toBe(2);
    for (let i = 0; i < 20; i++) l.keydown(key("-", { ctrl: true }));
    expect(useUiStore.getState().zoom).toBe(0.5);
    l.keydown(key("0", { ctrl: true }));
    expect(useUiStore.getState().zoom).toBe(1);
  });

  it("types a slash in a field and finds in the PDF elsewhere; an override replaces the default rule", () => {
    let finds = 0;
    const count = () => finds++;
    window.addEventListener(PDF_FIND_EVENT, count);
    const overrides: Overrides = {};
    const l = createShortcutListener(() => overrides);
    const field = document.createElement("input");
    const typed = key("/", {}, field);
    l.keydown(typed);
    expect([finds, typed.defaultPrevented]).toEqual([0, false]);
    const elsewhere = key("/");
    l.keydown(elsewhere);
    expect([finds, elsewhere.defaultPrevented]).toEqual([1, true]);
    overrides["pdf-find"] = chordFromEvent(key("F", { alt: true, shift: true }));
    l.keydown(key("f", { ctrl: true }));
    expect(finds).toBe(1);
    l.keydown(key("F", { alt: true, shift: true }));
    expect(finds).toBe(2);
    window.removeEventListener(PDF_FIND_EVENT, count);
  });
});

describe("rebinding", () => {
  it.each([
    ["zoom-in", key("f", { ctrl: true }), {}, 'Conflicts with "Find text in the open PDF"'],
    ["zoom-in", key("Enter", { ctrl: true }), {}, 'Conflicts with "Submit the focused form or dialog"'],
    ["zoom-in", key("k"), {}, "Hold Ctrl, Cmd, or Alt with your key"],
    ["pdf-find", key("F", { alt: true, shift: true }), {}, null],
    // An override takes the place of the default rule it replaced.
    ["zoom-out", key("f", { ctrl: true }), { "pdf-find": { ctrl: false, alt: true, shift: true, key: "F" } }, null],
    ["zoom-out", key("F", { alt: true, shift: true }), { "pdf-find": { ctrl: false, alt: true, shift: true, key: "F" } }, 'Conflicts with "Find text in the open PDF"'],
  ])("%s to %j", (id, e, overrides, message) => {
    expect(rebindMessage(id, e, overrides as Overrides)).toBe(message);
  });

  it("labels a chord", () => {
    const c = chordFromEvent(key("F", { alt: true, shift: true }));
    expect(c).toEqual({ ctrl: false, alt: true, shift: true, key: "F" });
    expect(formatChord(c)).toEqual(["Alt", "Shift", "F"]);
    expect(formatChord({ ctrl: true, alt: false, shift: false, key: "ArrowUp" })).toEqual(["Ctrl/Cmd", "ArrowUp"]);
  });
});
