// Learning of new releases from the release feed, the schedule of the background check, and
// installing through the desktop shell (its updater plug-in, or the native Linux package).
import { env } from "./backend";
import { invoke } from "./ipc";

export const RELEASE_REPO = "norvex-dev/norVex";
export const RELEASE_FEED = `https://api.releases.norvex.app/repos/${RELEASE_REPO}/releases/latest`;
export const RELEASE_PAGE = `https://releases.norvex.app/${RELEASE_REPO}/releases`;
export const FEED_TIME_LIMIT_MS = 10_000;

export const LAST_CHECK_KEY = "norvex-last-update-check";
export const WELCOME_KEY = "norvex-welcome-seen";
export const TERMS_KEY = "norvex-terms-accepted";

export type Frequency = "never" | "daily" | "weekly" | "monthly";
const DAY = 86_400_000;
export const FREQUENCIES: Array<{ value: Frequency; interval: number; label: string }> = [
  { value: "never", interval: 0, label: "Never" },
  { value: "daily", interval: DAY, label: "Daily" },
  { value: "weekly", interval: 7 * DAY, label: "Weekly (Recommended)" },
  { value: "monthly", interval: 30 * DAY, label: "Monthly" },
];

export function decidedFrequency(value: unknown): Frequency | null {
  return FREQUENCIES.some((f) => f.value === value) ? (value as Frequency) : null;
}

export function frequencyInterval(value: unknown): number {
  return FREQUENCIES.find((f) => f.value === value)?.interval ?? 0;
}

export interface ReleaseCheck {
  current: string | null;
  latest: string | null;
  hasUpdate: boolean;
  releaseUrl: string;
  error?: string;
}

export function isCompleteCheck(r: ReleaseCheck): boolean {
  return r.error === undefined && r.current !== null && r.latest !== null;
}

function stripV(v: string): string {
  return v.trim().replace(/^[vV]/, "").trim();
}

export function compareVersions(a: string, b: string): number {
  const split = (v: string) => {
    const s = stripV(v);
    const dash = s.indexOf("-");
    const numeric = dash < 0 ? s : s.slice(0, dash);
    const pre = dash < 0 ? "" : s.slice(dash + 1);
    return { pieces: numeric.split(".").map((p) => (/^\d/.test(p) ? parseInt(p, 10) : NaN)), pre };
  };
  const x = split(a);
  const y = split(b);
  const n = Math.max(x.pieces.length, y.pieces.length);
  for (let i = 0; i < n; i++) {
    const p = x.pieces[i] ?? 0;
    const q = y.pieces[i] ?? 0;
    if (Number.isNaN(p) || Number.isNaN(q)) return 0;
    if (p !== q) return p > q ? 1 : -1;
  }
  if (x.pre && !y.pre) return -1;
  if (!x.pre && y.pre) return 1;
  return 0;
}

export function isCheckDue(frequency: unknown, lastCheck: string | null, now: number): boolean {
  const interval = frequencyInterval(frequency);
  if (interval === 0) return false;
  const last = lastCheck === null ? NaN : Number(lastCheck);
  if (lastCheck === null || lastCheck.trim() === "" || !Number.isFinite(last)) return true;
  const since = now - last;
  return since < 0 || since >= interval;
}

export async function getAppVersion(): Promise<string | null> {
  if (!env.isDesktopShell) return null;
  try {
    const v = await invoke<unknown>("plugin:app|version");
    return typeof v === "string" ? v : null;
  } catch {
    return null;
  }
}

export async function getLinuxPackageKind(): Promise<"deb" | "rpm" | "pacman" | null> {
  if (!env.isDesktopShell) return null;
  try {
    const k = await invoke<unknown>("get_linux_package_kind");
    return k === "deb" || k === "rpm" || k === "pacman" ? k : null;
  } catch {
    return null;
  }
}

export async function checkForRelease(fetchImpl: typeof fetch = fetch): Promise<ReleaseCheck> {
  const current = await getAppVersion();
  const start: ReleaseCheck = { current, latest: null, hasUpdate: false, releaseUrl: RELEASE_PAGE };
  const abort = new AbortController();
  const timer = setTimeout(() => abort.abort(), FEED_TIME_LIMIT_MS);
  let res: Response;
  let text: string;
  try {
    res = await fetchImpl(RELEASE_FEED, { headers: { Accept: "application/vnd.github+json" }, signal: abort.signal });
    text = await res.text();
  } catch {
    return { ...start, error: "Couldn't reach GitHub. Check your connection and try again." };
  } finally {
    clearTimeout(timer);
  }
  if (res.status === 404) return start;
  if (!res.ok) return { ...start, error: `GitHub returned ${res.status}. Try again later.` };
  let body: unknown;
  try {
    body = JSON.parse(text);
  } catch {
    return { ...start, error: "GitHub sent an unexpected response. Try again later." };
  }
  const rec = (body ?? {}) as { tag_name?: unknown; html_url?: unknown };
  const tag = typeof rec.tag_name === "string" ? rec.tag_name.trim() : "";
  if (tag === "") return start;
  const latest = stripV(tag);
  // The release page is opened in the system browser: only an http(s) address is taken.
  const releaseUrl = typeof rec.html_url === "string" && /^https?:\/\//i.test(rec.html_url) ? rec.html_url : RELEASE_PAGE;
  return { current, latest, releaseUrl, hasUpdate: current !== null && compareVersions(latest, current) > 0 };
}

// The shell rejects a command with its message as a plain string; as an Error it reaches the
// page's message rule instead of being replaced by a fallback text.
async function shellCall<T>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  try {
    return await invoke<T>(command, args);
  } catch (err) {
    throw typeof err === "string" ? new Error(err) : err;
  }
}

export async function applyUpdate(packageKind: string | null): Promise<void> {
  if (!env.isDesktopShell) throw new Error("Updates can only be installed in the desktop app, which this page is not running in.");
  if (packageKind) {
    await shellCall("apply_linux_package_update", { kind: packageKind });
  } else {
    const found = await shellCall<{ rid?: number } | null>("plugin:updater|check");
    if (!found) throw new Error("No update found.");
    await shellCall("plugin:updater|download_and_install", found.rid !== undefined ? { rid: found.rid } : {});
  }
  await shellCall("plugin:process|restart");
}

export function readFlag(key: string): string | null {
  try {
    return localStorage.getItem(key);
  } catch (err) {
    console.error(`reading ${key} failed:`, err);
    return null;
  }
}

export function writeFlag(key: string, value: string): void {
  try {
    localStorage.setItem(key, value);
  } catch (err) {
    console.error(`writing ${key} failed:`, err);
  }
}
