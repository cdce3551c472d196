import { callApi, callApiOn } from "./backend";
import { queryClient } from "./queryClient";

export type Settings = Record<string, unknown>;

export const settingsQuery = {
  queryKey: ["settings"],
  queryFn: () => callApiOn<Settings>("/api/settings"),
};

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
