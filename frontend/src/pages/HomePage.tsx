// The start screen: library figures, the home feed when one is set, the ten newest papers and
// the tags of those papers.
import { useState } from "react";
import { useNavigate } from "react-router";
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { errorText, useBackendStore } from "../lib/backend";
import { getStats, settingsQuery } from "../lib/settings";
import { dismissFeedEntry, getFeed, type FeedEntry } from "../lib/api/feed";
import { arxivFetch } from "../lib/api/search";
import { pdfUrl } from "../lib/api/papers";
import type { Stats, SearchResult } from "../lib/api/types";
import { invalidatePapers } from "../lib/cache";
import { isHttpUrl } from "../lib/paperIdentity";
import { Button, Card, DisplayHeading, Eyebrow, LogoMark, PulsingLogo } from "../components/ui";
import { Modal } from "../components/Modal";
import { PaperList } from "../components/PaperCard";
import { TexText } from "../components/TexText";

const FEED_ROWS = 25;
const TAG_BARS = 8;
const ARXIV_PDF_SITE = "https://arxiv.org/pdf";

export function coverage(stats: Partial<Pick<Stats, "paper_count" | "pdf_count">> | undefined): string | null {
  if (!stats || !stats.paper_count || stats.pdf_count === undefined || stats.pdf_count === null) return null;
  return `${Math.round((stats.pdf_count / stats.paper_count) * 100)}%`;
}

export function tagBars(papers: Array<{ tags?: string[] | null }>): Array<{ tag: string; count: number; width: number }> {
  const counts = new Map<string, number>();
  for (const p of papers.slice(0, 10)) for (const t of p.tags ?? []) counts.set(t, (counts.get(t) ?? 0) + 1);
  // A stable sort keeps equal counts in the order the tags were first met.
  const sorted = [...counts.entries()].sort((a, b) => b[1] - a[1]).slice(0, TAG_BARS);
  const top = sorted[0]?.[1] ?? 1;
  return sorted.map(([tag, count]) => ({ tag, count, width: (count / top) * 100 }));
}

function StatCard({ label, value, hint, to }: { label: string; value: string | number | null | undefined; hint: string; to?: string }) {
  const navigate = useNavigate();
  const body = (
    <>
      <div className="font-display text-3xl text-text">{value ?? "-"}</div>
      <div className="text-sm text-text">{label}</div>
      <Eyebrow>{hint}</Eyebrow>
    </>
  );
  return to ? (
    <button type="button" onClick={() => navigate(to)} className="nv-card border border-border bg-panel text-left shadow-card hover:border-accent">
      {body}
    </button>
  ) : (
    <Card>{body}</Card>
  );
}

type SaveState = "idle" | "saving" | "saved" | "error";

export function previewResult(entry: FeedEntry, saved: boolean, remote: boolean): SearchResult {
  const id = entry.arxiv_id ?? "";
  return {
    source_id: id,
    version: entry.version,
    title: entry.title,
    summary: entry.summary,
    authors: entry.authors,
    published: entry.published,
    paper_url: saved && !remote ? pdfUrl(id, entry.version) : `${ARXIV_PDF_SITE}/${id}v${entry.version}`,
    primary_category: "",
    entry_id: `arxiv:${id}`,
  };
}

function FeedEntryRow({ entry, saved, url }: { entry: FeedEntry; saved: boolean; url: string }) {
  const client = useQueryClient();
  const navigate = useNavigate();
  const remote = useBackendStore((s) => s.defaultBackend !== null);
  const [save, setSave] = useState<SaveState>("idle");
  const [dismissing, setDismissing] = useState(false);
  const [dismissFailed, setDismissFailed] = useState(false);
  const [confirmNever, setConfirmNever] = useState(false);
  const isSaved = saved || save === "saved";
  const title = entry.title || entry.link || "Untitled entry";

  const doSave = async () => {
    if (!entry.arxiv_id) return;
    setSave("saving");
    try {
      await arxivFetch(entry.arxiv_id, true);
      setSave("saved");
      await invalidatePapers(client);
    } catch (err) {
      console.error("saving a feed entry failed:", err);
      setSave("error");
    }
  };
  const dismiss = async (permanent: boolean) => {
    if (!entry.arxiv_id || entry.version === null) return;
    setDismissing(true);
    setDismissFailed(false);
    try {
      await dismissFeedEntry(entry.arxiv_id, entry.version, permanent);
      // The buttons stay disabled until the refetched feed drops the row.
      await client.invalidateQueries({ queryKey: ["home-feed", url] });
    } catch (err) {
      console.error("dismissing a feed entry failed:", err);
      setDismissing(false);
      setDismissFailed(true);
    }
  };
  return (
    <li className="flex gap-3 border-b border-border py-3 last:border-0">
      <div className="min-w-0 flex-1">
        {isHttpUrl(entry.link) ? (
          <a href={entry.link} target="_blank" rel="noopener noreferrer" className="font-medium text-text hover:text-accent">
            <TexText forceInline>{title}</TexText>
          </a>
        ) : (
          <span className="font-medium">
            <TexText forceInline>{title}</TexText>
          </span>
        )}
        {entry.authors.length > 0 && <p className="truncate text-xs text-muted">{entry.authors.join(", ")}</p>}
        {entry.summary && (
          <p className="line-clamp-2 text-sm text-muted">
            <TexText forceInline>{entry.summary}</TexText>
          </p>
        )}
        {entry.published && <p className="text-xs text-ink3">{entry.published}</p>}
      </div>
      {entry.arxiv_id && (
        <div className="flex shrink-0 flex-col items-end gap-1">
          <div className="flex gap-1">
            {entry.version !== null && (
              <Button size="sm" variant="ghost" onClick={() => navigate("/pdf-preview", { state: { result: previewResult(entry, isSaved, remote), isSaved } })}>
                PDF →
              </Button>
            )}
            <Button size="sm" variant="muted" disabled={isSaved || !(save === "idle" || save === "error")} onClick={() => void doSave()}>
              {isSaved ? "Saved" : save === "saving" ? "Saving…" : "Save"}
            </Button>
            {entry.version !== null && (
              <>
                <Button size="sm" variant="ghost" aria-label="Never show this paper again" title="Dismiss forever" disabled={dismissing} onClick={() => setConfirmNever(true)}>
                  ✕
                </Button>
                <Button size="sm" variant="ghost" title="Dismiss this version" disabled={dismissing} onClick={() => void dismiss(false)}>
                  Dismiss
                </Button>
              </>
            )}
          </div>
          {save === "error" && <span className="text-xs text-danger">Save failed</span>}
          {dismissFailed && <span className="text-xs text-danger">Dismiss failed</span>}
        </div>
      )}
      <Modal open={confirmNever} onClose={() => setConfirmNever(false)} title="Never show this paper again?">
        <p className="text-sm">This hides every version of this paper from the home feed going forward.</p>
        <div className="mt-4 flex justify-end gap-2">
          <Button variant="muted" onClick={() => setConfirmNever(false)}>
            Cancel
          </Button>
          <Button
            variant="danger"
            onClick={() => {
              setConfirmNever(false);
              void dismiss(true);
            }}
          >
            Never show again
          </Button>
        </div>
      </Modal>
    </li>
  );
}

function HomeFeed({ url }: { url: string }) {
  const feed = useQuery({ queryKey: ["home-feed", url], queryFn: () => getFeed(url), staleTime: 300_000 });
  const entries = feed.data?.entries ?? [];
  const saved = new Set(feed.data?.saved_arxiv_ids ?? []);
  return (
    <section className="mt-8">
      <DisplayHeading className="mb-3 text-xl">{feed.data?.title || "Home feed"}</DisplayHeading>
      {feed.isPending ? (
        <Card variant="inset" className="flex justify-center">
          <LogoMark size={32} className="animate-pulse" />
        </Card>
      ) : feed.isError ? (
        <Card variant="inset">
          <p className="text-sm text-danger">{errorText(feed.error, "Failed to load feed")}</p>
          <p className="text-xs text-muted">Feed URL is set in Settings → Library.</p>
        </Card>
      ) : entries.length === 0 ? (
        <Card variant="inset" className="text-sm text-muted">
          The feed has no entries.
        </Card>
      ) : (
        <Card>
          <ul>
            {entries.slice(0, FEED_ROWS).map((e, i) => (
              <FeedEntryRow key={`${e.link}-${i}`} entry={e} saved={!!e.arxiv_id && saved.has(e.arxiv_id)} url={url} />
            ))}
          </ul>
          {entries.length > FEED_ROWS && (
            <p className="mt-2 text-xs text-muted">
              Showing {FEED_ROWS} of {entries.length} entries
            </p>
          )}
        </Card>
      )}
    </section>
  );
}

export default function HomePage() {
  const navigate = useNavigate();
  const stats = useQuery({ queryKey: ["stats"], queryFn: () => getStats<Stats>() });
  const settings = useQuery(settingsQuery);
  const feedSetting = settings.data?.home_feed_url;
  const feedUrl = typeof feedSetting === "string" ? feedSetting.trim() : "";
  if (stats.isPending) {
    return <PulsingLogo />;
  }
  if (stats.isError) return <p className="p-6 text-danger">{errorText(stats.error, "Failed to load stats")}</p>;
  const s = stats.data;
  const recent = (s.recent_papers ?? []).slice(0, 10);
  const bars = tagBars(recent);
  return (
    <div className="mx-auto max-w-6xl p-6">
      <DisplayHeading level={1} className="mb-4 text-3xl">
        Home
      </DisplayHeading>
      <div className="grid grid-cols-2 gap-3 md:grid-cols-3 lg:grid-cols-5">
        <StatCard label="Papers" value={s.paper_count} hint="in library" to="/library" />
        <StatCard label="PDFs" value={s.pdf_count} hint="downloaded" to="/library" />
        <StatCard label="Coverage" value={coverage(s)} hint="pdf per paper" />
        <StatCard label="Categories" value={s.category_count} hint="distinct" />
        <StatCard label="Tags" value={s.tag_count} hint="applied" to="/tags" />
      </div>
      {feedUrl !== "" && <HomeFeed url={feedUrl} />}
      <div className="mt-8 grid gap-6 lg:grid-cols-[1fr_18rem]">
        <section>
          <DisplayHeading className="mb-3 text-xl">Recent papers</DisplayHeading>
          {recent.length === 0 ? (
            <Card variant="inset" className="text-sm text-muted">
              No papers yet. Add some from the Library or Search pages.
            </Card>
          ) : (
            <PaperList papers={recent} />
          )}
        </section>
        <aside className="lg:sticky lg:top-4 lg:self-start">
          <DisplayHeading className="mb-3 text-xl">Tags: Recent Papers</DisplayHeading>
          {bars.length === 0 ? (
            <Card variant="inset" className="text-sm text-muted">
              No tags on recent papers yet.
            </Card>
          ) : (
            <Card>
              <ul className="flex flex-col gap-2">
                {bars.map((b) => (
                  <li key={b.tag}>
                    <button type="button" className="w-full text-left" onClick={() => navigate("/tags")}>
                      <div className="flex justify-between text-xs">
                        <span className="truncate">{b.tag}</span>
                        <span className="text-muted">{b.count}</span>
                      </div>
                      <div className="mt-1 h-1.5 rounded bg-surface2">
                        <div className="h-1.5 rounded bg-accent" style={{ width: `${b.width}%` }} />
                      </div>
                    </button>
                  </li>
                ))}
              </ul>
            </Card>
          )}
        </aside>
      </div>
    </div>
  );
}
