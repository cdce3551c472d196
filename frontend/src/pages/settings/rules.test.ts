import { afterEach, describe, expect, it } from "vitest";
import { ApiError } from "../../lib/backend";
import { SHORTCUTS, formatChord, type KeyLike } from "../../lib/shortcuts";
import { backupFileName } from "../../lib/api/storage";
import { feedUrlBlur, formatByteSize, orcidError, orcidErroredText, orcidText, parseMaxHistory, parsePdfLimit, retentionBlur, seedStep, versionCheckError, versionCheckText, type SeedState, type SeedWay } from "./fields";
import { groupFromHash } from "./groups";
import { capturePress } from "./ShortcutsGroup";
import { checkPaletteName, sliderAction } from "./appearance";
import { freshResult, FRESH_MS, resultText, resultView } from "./about";
import { relayUpdates } from "./SharingGroup";

describe("formatByteSize", () => {
  it.each([
    [0, "0 B"],
    [1023, "1023 B"],
    [1024, "1.0 KB"],
    [1536, "1.5 KB"],
    [1024 ** 2 - 1, "1024.0 KB"],
    [1024 ** 2, "1.0 MB"],
    [1024 ** 3 - 1, "1024.0 MB"],
    [1024 ** 3, "1.0 GB"],
    [5 * 1024 ** 3 + 512 * 1024 ** 2, "5.5 GB"],
  ])("%d → %s", (n, text) => expect(formatByteSize(n)).toBe(text));
});

describe("the backup's default name carries the UTC date", () => {
  const tz = process.env.TZ;
  afterEach(() => {
    process.env.TZ = tz;
  });
  it.each([
    // 00:30 in Tokyo on 6 March is still 5 March in UTC.
    ["Asia/Tokyo", "2026-03-05T15:30:00Z", 6, "norvex-backup-2026-03-05.db"],
    // 23:30 on 31 December in Los Angeles is already the new year in UTC.
    ["America/Los_Angeles", "2027-01-01T07:30:00Z", 31, "norvex-backup-2027-01-01.db"],
    ["UTC", "2026-03-05T00:00:00Z", 5, "norvex-backup-2026-03-05.db"],
  ])("%s at %s", (zone, instant, localDay, name) => {
    process.env.TZ = zone;
    const d = new Date(instant);
    expect(d.getDate()).toBe(localDay);
    expect(backupFileName(d)).toBe(name);
  });
});

describe("field checks", () => {
  it.each([
    ["0", null],
    ["1.5", null],
    ["", null],
    ["  ", null],
    ["-2", null],
    ["1", 1],
    [" 2048 ", 2048],
  ])("PDF limit %j → %j", (text, n) => expect(parsePdfLimit(text)).toBe(n));

  it.each([
    ["ftp://example.org/feed", "", { kind: "invalid", message: "Must be http:// or https://" }],
    ["file:///etc/passwd", "", { kind: "invalid", message: "Must be http:// or https://" }],
    ["  HTTPS://Example.org/RSS  ", "", { kind: "save", value: "HTTPS://Example.org/RSS" }],
    [" https://a.org/f ", "https://a.org/f", { kind: "unchanged", text: "https://a.org/f" }],
    ["", "https://a.org/f", { kind: "save", value: "" }],
    ["   ", "", { kind: "unchanged", text: "" }],
  ])("feed address %j (server %j)", (text, server, outcome) => expect(feedUrlBlur(text, server)).toEqual(outcome));

  it.each([
    ["0", { kind: "invalid", message: "Must be a positive whole number" }],
    ["-3", { kind: "invalid", message: "Must be a positive whole number" }],
    ["2.5", { kind: "invalid", message: "Must be a positive whole number" }],
    ["", { kind: "invalid", message: "Must be a positive whole number" }],
    ["30", { kind: "unchanged", text: "30" }],
    [" 7 ", { kind: "save", value: 7 }],
  ])("retention %j", (text, outcome) => expect(retentionBlur(text, "30")).toEqual(outcome));

  it.each([
    ["0", null],
    ["abc", null],
    ["", null],
    ["500", 500],
    ["42abc", 42],
    [" 12 entries", 12],
  ])("max history %j → %j", (text, n) => expect(parseMaxHistory(text)).toBe(n));
});

describe("seeding a field from the server", () => {
  const start: SeedState = { text: "", copied: undefined, seeded: false };
  // The user typed "mine" after the first value arrived, then the server value changed.
  const run = (way: SeedWay) => {
    let s = seedStep(way, start, undefined);
    const loading = s.text;
    s = seedStep(way, s, "a");
    const first = s.text;
    s = { ...s, text: "mine" };
    s = seedStep(way, s, "a");
    const typed = s.text;
    s = seedStep(way, s, "b");
    return [loading, first, typed, s.text];
  };
  it.each([
    ["once", ["", "a", "mine", "mine"]],
    ["follow", ["", "a", "mine", "b"]],
    ["effect", ["", "a", "mine", "b"]],
  ] as Array<[SeedWay, string[]]>)("%s", (way, texts) => expect(run(way)).toEqual(texts));
});

describe("the group named by the hash", () => {
  it.each([
    ["#about", "about"],
    ["about", "about"],
    ["#backends", "backends"],
    ["#nowhere", null],
    ["", null],
    ["#", null],
  ])("%j → %j", (hash, group) => expect(groupFromHash(hash)).toBe(group));
});

describe("capturing a shortcut", () => {
  const press = (key: string, mods: Partial<KeyLike> = {}): KeyLike => ({ key, ctrlKey: false, metaKey: false, altKey: false, shiftKey: false, ...mods });
  it.each([
    ["Shift alone", press("Shift", { shiftKey: true }), { kind: "ignore" }],
    ["Control alone", press("Control", { ctrlKey: true }), { kind: "ignore" }],
    ["Escape", press("Escape"), { kind: "cancel" }],
    ["no modifier", press("k"), { kind: "refuse", message: "Hold Ctrl, Cmd, or Alt with your key" }],
    ["Shift is no modifier", press("K", { shiftKey: true }), { kind: "refuse", message: "Hold Ctrl, Cmd, or Alt with your key" }],
    ["Ctrl+F", press("f", { ctrlKey: true }), { kind: "refuse", message: 'Conflicts with "Find text in the open PDF"' }],
    ["Cmd+Enter", press("Enter", { metaKey: true }), { kind: "refuse", message: 'Conflicts with "Submit the focused form or dialog"' }],
    ["Ctrl+Shift+Z", press("Z", { ctrlKey: true, shiftKey: true }), { kind: "store", chord: { ctrl: true, alt: false, shift: true, key: "Z" } }],
  ])("zoom-in: %s", (_what, e, outcome) => expect(capturePress("zoom-in", e, {})).toEqual(outcome));

  it("labels a stored Ctrl+Shift+Z and honours other overrides in conflicts", () => {
    expect(formatChord({ ctrl: true, alt: false, shift: true, key: "z" })).toEqual(["Ctrl/Cmd", "Shift", "Z"]);
    const overrides = { "pdf-find": { ctrl: false, alt: true, shift: true, key: "F" } };
    // Ctrl+F is free once Find moved away; Alt+Shift+F is now taken by it.
    expect(capturePress("zoom-in", press("f", { ctrlKey: true }), overrides).kind).toBe("store");
    expect(capturePress("zoom-in", press("F", { altKey: true, shiftKey: true }), overrides)).toEqual({ kind: "refuse", message: `Conflicts with "${SHORTCUTS[3].description}"` });
  });
});

describe("appearance rules", () => {
  it.each([
    [100, undefined, "#5b8dee", { kind: "none" }],
    [40, undefined, "#5b8dee", { kind: "create", color: "#5b8dee", alpha: 40 }],
    [40, undefined, "rgba(44,44,46,0.80)", { kind: "none" }],
    [100, "#ff0000", "#5b8dee", { kind: "alpha", alpha: 100 }],
    [40, "#ff0000", "#5b8dee", { kind: "alpha", alpha: 40 }],
  ])("slider %d with override %j over %s", (v, override, preset, action) => expect(sliderAction(v, override, preset)).toEqual(action));

  const mine = [{ name: "Dusk", preset: "Navy" as const, mode: "dark" as const, overrides: {}, overrideAlphas: {} }];
  it.each([
    ["  ", false, { kind: "error", message: "Name is required.", confirmed: false }],
    ["reading room", false, { kind: "error", message: "Cannot use a built-in preset name.", confirmed: false }],
    ["NAVY", true, { kind: "error", message: "Cannot use a built-in preset name.", confirmed: false }],
    [" dusk ", false, { kind: "error", message: '"dusk" already exists. Save again to replace it.', confirmed: true }],
    [" dusk ", true, { kind: "save", name: "dusk" }],
    ["Dawn", false, { kind: "save", name: "Dawn" }],
  ])("palette name %j (confirmed %s)", (name, confirmed, outcome) => expect(checkPaletteName(name, mine, confirmed)).toEqual(outcome));
});

describe("upkeep texts", () => {
  it.each([
    [1, 0, "Checked 1 paper, no new versions"],
    [20, 1, "Checked 20 papers, found 1 new version"],
    [20, 3, "Checked 20 papers, found 3 new versions"],
  ])("version check %d/%d", (c, f, t) => expect(versionCheckText(c, f)).toBe(t));
  it.each([
    [1, 0, "Checked 1 author, no ORCIDs found"],
    [20, 1, "Checked 20 authors, filled 1 ORCID"],
    [20, 4, "Checked 20 authors, filled 4 ORCIDs"],
  ])("ORCID back-fill %d/%d", (c, u, t) => expect(orcidText(c, u)).toBe(t));
  it("names failed lookups and a run already going", () => {
    expect(orcidErroredText(1)).toBe("1 lookup failed. CrossRef/OpenAlex may be rate-limiting; try again shortly.");
    expect(orcidErroredText(2)).toBe("2 lookups failed. CrossRef/OpenAlex may be rate-limiting; try again shortly.");
    expect(versionCheckError(new ApiError(409, "busy"))).toBe("A check is already running.");
    expect(versionCheckError(new ApiError(502, "x"))).toBe("Version check failed. arXiv may be unreachable or rate-limiting. Try again in a minute.");
    expect(orcidError(new ApiError(409, "busy"))).toBe("A backfill is already running.");
    expect(orcidError(new Error("offline"))).toBe("ORCID backfill failed. CrossRef/OpenAlex may be unreachable. Try again in a minute.");
  });
});

describe("About", () => {
  const r = (over: object) => ({ current: "0.6.0", latest: "0.6.0", hasUpdate: false, releaseUrl: "https://r", ...over });
  it.each([
    [r({ latest: null }), "No published releases yet."],
    [r({ current: null, latest: "0.7.0" }), "Latest release: 0.7.0."],
    [r({ latest: "0.7.0", hasUpdate: true }), "Version 0.7.0 is available."],
    [r({}), "You're on the latest version."],
  ])("%j → %s", (check, text) => expect(resultText(resultView(check))).toBe(text));
  it("shows a stored result only while it is younger than an hour", () => {
    const now = 10 * FRESH_MS;
    expect(freshResult(r({}), now - FRESH_MS + 1, now)).not.toBeNull();
    expect(freshResult(r({}), now - FRESH_MS, now)).toBeNull();
    expect(freshResult(r({}), now - 2 * FRESH_MS, now)).toBeNull();
    expect(freshResult(undefined, now, now)).toBeNull();
  });
});

describe("relay changes", () => {
  it.each([
    [{ url: " wss://r.example ", token: "x", tokenEdited: false, relayOnly: true }, { p2p_relay_url: "wss://r.example", p2p_relay_only: true }],
    [{ url: "", token: " t0k ", tokenEdited: true, relayOnly: false }, { p2p_relay_url: "", p2p_relay_auth_token: "t0k", p2p_relay_only: false }],
    [{ url: "", token: "", tokenEdited: true, relayOnly: false }, { p2p_relay_url: "", p2p_relay_auth_token: "", p2p_relay_only: false }],
  ])("%j", (form, updates) => expect(relayUpdates(form)).toEqual(updates));
});
