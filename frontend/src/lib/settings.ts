import { callApi, callApiOn } from "./backend";
import { queryClient } from "./queryClient";

export type Settings = Record<string, unknown>;

export const settingsQuery = {
  queryKey: ["settings"],
  queryFn: () => callApiOn<Settings>("/api/settings"),
};

declare global {
  interface Window {
    // Asked for by /first-settings.js before the entry's modules ran (the shell's bridge is
    // there by then).
    __NORVEX_FIRST_SETTINGS__?: Promise<unknown>;
  }
}

// The settings query for the first frame: the answer /first-settings.js already asked for,
// taken once, or a request of its own where there is none. A failed early answer leaves the
// query failed, and the next reader of the settings asks again.
export function firstSettingsQuery(): typeof settingsQuery {
  const early = window.__NORVEX_FIRST_SETTINGS__;
  if (!early) return settingsQuery;
  delete window.__NORVEX_FIRST_SETTINGS__;
  return { ...settingsQuery, queryFn: () => early as Promise<Settings> };
}

export function getSettings(): Promise<Settings> {
  return callApiOn<Settings>("/api/settings");
}

export async function updateSettings(updates: Settings): Promise<Settings> {
  const answer = await callApiOn<Settings>("/api/settings", {
    method: "PATCH",
    body: JSON.stringify({ updates }),
  });
  await queryClient.invalidateQueries({ queryKey: ["settings"] });
  return answer;
}

export async function updateEnv(key: string, value: string): Promise<unknown> {
  const answer = await callApiOn("/api/env", { method: "PATCH", body: JSON.stringify({ key, value }) });
  await queryClient.invalidateQueries({ queryKey: ["settings"] });
  return answer;
}

export function getStats<T = Record<string, unknown>>(): Promise<T> {
  return callApi<T>("/api/stats");
}
