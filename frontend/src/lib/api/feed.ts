// The home feed and its rules (all on the active backend).
import { callApi } from "../backend";

export interface FeedEntry {
  title: string;
  link: string;
  authors: string[];
  summary: string;
  published: string;
  arxiv_id: string | null;
  version: number | null;
}

export interface FeedAnswer {
  title: string;
  entries: FeedEntry[];
  saved_arxiv_ids: string[];
}

export function getFeed(url: string): Promise<FeedAnswer> {
  return callApi<FeedAnswer>(`/api/feed?url=${encodeURIComponent(url)}`);
}

// `permanent` hides every version of the paper, past and future; otherwise this version only.
export function dismissFeedEntry(arxivId: string, version: number, permanent = false): Promise<unknown> {
  return callApi("/api/feed/dismiss", {
    method: "POST",
    body: JSON.stringify({ arxiv_id: arxivId, version, permanent }),
  });
}

export type FeedRuleField = "TITLE" | "SUMMARY" | "AUTHOR";
export type FeedRuleAction = "DENY" | "ALLOW";

export interface FeedRule {
  rule_id: number;
  field: FeedRuleField;
  keywords: string;
  action: FeedRuleAction;
  enabled: boolean;
}

export async function listFeedRules(): Promise<FeedRule[]> {
  return (await callApi<{ rules: FeedRule[] }>("/api/feed/rules")).rules;
}

// `keywords` is one comma-separated text.
export function createFeedRule(field: FeedRuleField, keywords: string, action: FeedRuleAction = "DENY"): Promise<unknown> {
  return callApi("/api/feed/rules", { method: "POST", body: JSON.stringify({ field, keywords, action }) });
}

export function deleteFeedRule(ruleId: number): Promise<unknown> {
  return callApi(`/api/feed/rules/${ruleId}`, { method: "DELETE" });
}
