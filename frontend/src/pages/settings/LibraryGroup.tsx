// Library: the home feed and its filters, search history, background full-text indexing, the
// sidebar pages, arXiv new-version checks and the export formats offered.
import { useState, type ReactNode } from "react";
import { Link } from "react-router";
import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { settingsQuery, updateSettings } from "../../lib/settings";
import { createFeedRule, deleteFeedRule, listFeedRules, type FeedRuleAction, type FeedRuleField } from "../../lib/api/feed";
import { fullTextPending } from "../../lib/api/papers";
import { ackNewVersion, checkVersions, listNewVersions, type NewVersion } from "../../lib/api/versions";
import { invalidatePapers } from "../../lib/cache";
import { useUiStore, type PageKey } from "../../stores/ui";
import { Button, LoadingSpinner, Select } from "../../components/ui";
import { TextInput } from "../../components/forms";
import { TexText } from "../../components/TexText";
import { Loading, Section, SETTINGS_FAILED, SettingsPanel, SettingsRow, ToggleSwitch } from "./controls";
import { feedUrlBlur, parseMaxHistory, pendingText, retentionBlur, str, useRequestCounter, useSeededField, versionCheckError, versionCheckText } from "./fields";

const EXAMPLE_FEED = "https://rss.arxiv.org/rss/cs.LG";

export function LibraryGroup() {
  return (
    <>
      <Section title="Home">
        <HomeRows />
        <FeedFilters />
      </Section>
      <SearchSection />
      <FullTextSection />
      <SidebarSection />
      <VersionSection />
      <ExportSection />
    </>
  );
}

function HomeRows() {
  const settings = useQuery(settingsQuery);
  const client = useQueryClient();
  const serverUrl = settings.data ? (str(settings.data.home_feed_url) ?? "") : undefined;
  const rawRetention = settings.data?.rss_cache_retention_days;
  const serverRetention = settings.data ? (typeof rawRetention === "number" ? String(rawRetention) : "30") : undefined;
  const [url, setUrl] = useSeededField("follow", serverUrl);
  const [retention, setRetention] = useSeededField("follow", serverRetention, "30");
  const [urlError, setUrlError] = useState<string | null>(null);
  const [retError, setRetError] = useState<string | null>(null);
  const runUrl = useRequestCounter();
  const runRet = useRequestCounter();

  const body = (control: ReactNode) => (settings.isPending ? <Loading /> : settings.isError ? <span className="text-xs text-danger">{SETTINGS_FAILED}</span> : control);

  const blurUrl = () => {
    setUrlError(null);
    const r = feedUrlBlur(url, serverUrl ?? "");
    if (r.kind === "unchanged") return setUrl(r.text);
    if (r.kind === "invalid") return setUrlError(r.message);
    void runUrl(
      () => updateSettings({ home_feed_url: r.value }),
      () => {
        setUrl(r.value);
        void client.invalidateQueries({ queryKey: ["home-feed"] });
      },
      () => {
        setUrlError("Failed to save");
        setUrl(str(client.getQueryData<Record<string, unknown>>(["settings"])?.home_feed_url) ?? "");
      },
    );
  };
  const blurRetention = () => {
    setRetError(null);
    const r = retentionBlur(retention, serverRetention ?? "30");
    if (r.kind === "unchanged") return;
    if (r.kind === "invalid") return setRetError(r.message);
    void runRet(
      () => updateSettings({ rss_cache_retention_days: r.value }),
      () => {
        setRetention(String(r.value));
        void client.invalidateQueries({ queryKey: ["home-feed"] });
      },
      () => {
        setRetError("Failed to save");
        setRetention(serverRetention ?? "30");
      },
    );
  };

  return (
    <SettingsPanel>
      <SettingsRow
        label="Home feed URL"
        descriptionId="home-feed-url-desc"
        description={`RSS/Atom feed shown on the home page, e.g. ${EXAMPLE_FEED}. Leave empty for the default dashboard`}
      >
        {body(
          <div className="flex flex-col items-end">
            <TextInput
              type="url"
              aria-label="Home feed URL"
              placeholder={EXAMPLE_FEED}
              value={url}
              style={{ width: 320 }}
              aria-invalid={urlError !== null || undefined}
              aria-describedby={urlError ? "home-feed-url-desc home-feed-url-error" : "home-feed-url-desc"}
              onChange={(e) => {
                setUrl(e.target.value);
                setUrlError(null);
              }}
              onBlur={blurUrl}
            />
            {urlError && (
              <span id="home-feed-url-error" className="mt-1 text-xs text-danger">
                {urlError}
              </span>
            )}
          </div>,
        )}
      </SettingsRow>
      <SettingsRow
        label="Cache retention (days)"
        descriptionId="rss-cache-retention-desc"
        description="How many days of feed entries are kept locally before pruning; permanently dismissed papers are always kept"
      >
        {body(
          <div className="flex flex-col items-end">
            <TextInput
              type="number"
              min={1}
              aria-label="Cache retention (days)"
              value={retention}
              style={{ width: 96 }}
              aria-invalid={retError !== null || undefined}
              aria-describedby={retError ? "rss-cache-retention-desc rss-cache-retention-error" : "rss-cache-retention-desc"}
              onChange={(e) => {
                setRetention(e.target.value);
                setRetError(null);
              }}
              onBlur={blurRetention}
            />
            {retError && (
              <span id="rss-cache-retention-error" className="mt-1 text-xs text-danger">
                {retError}
              </span>
            )}
          </div>,
        )}
      </SettingsRow>
    </SettingsPanel>
  );
}

function FeedFilters() {
  const client = useQueryClient();
  const rules = useQuery({ queryKey: ["feed-rules"], queryFn: listFeedRules, retry: false });
  const [field, setField] = useState<FeedRuleField>("TITLE");
  const [action, setAction] = useState<FeedRuleAction>("DENY");
  const [keywords, setKeywords] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const refresh = () => Promise.all([client.invalidateQueries({ queryKey: ["feed-rules"] }), client.invalidateQueries({ queryKey: ["home-feed"] })]);

  const add = async () => {
    const k = keywords.trim();
    if (k === "") return;
    setBusy(true);
    setError(null);
    try {
      await createFeedRule(field, k, action);
      setKeywords("");
      await refresh();
    } catch {
      setError("Failed to add rule");
    } finally {
      setBusy(false);
    }
  };
  const remove = async (id: number) => {
    setBusy(true);
    setError(null);
    try {
      await deleteFeedRule(id);
      await refresh();
    } catch {
      setError("Failed to remove rule");
    } finally {
      setBusy(false);
    }
  };

  return (
    <>
      <h3 className="mt-5 text-[11px] font-mono uppercase tracking-wider text-ink3">Feed filters</h3>
      <SettingsPanel block>
        <p className="mb-3 text-xs text-muted">
          Auto-hide home feed entries. DENY rules hide a match (comma-separated keywords all must appear); an ALLOW rule overrides a DENY match.
        </p>
        <div className="flex flex-wrap items-center gap-2">
          <Select size="sm" aria-label="Field" value={field} onChange={(e) => setField(e.target.value as FeedRuleField)}>
            {["TITLE", "SUMMARY", "AUTHOR"].map((v) => (
              <option key={v} value={v}>
                {v}
              </option>
            ))}
          </Select>
          <Select size="sm" aria-label="Action" value={action} onChange={(e) => setAction(e.target.value as FeedRuleAction)}>
            {["DENY", "ALLOW"].map((v) => (
              <option key={v} value={v}>
                {v}
              </option>
            ))}
          </Select>
          <TextInput aria-label="Keywords" placeholder="keyword, another keyword" value={keywords} onChange={(e) => setKeywords(e.target.value)} style={{ width: 256 }} />
          <Button size="sm" disabled={busy || keywords.trim() === ""} onClick={() => void add()}>
            Add rule
          </Button>
        </div>
        {error && <div className="mt-2 text-xs text-danger">{error}</div>}
        <div className="mt-3">
          {rules.isPending ? (
            <Loading />
          ) : rules.isError || rules.data.length === 0 ? (
            <div className="text-xs text-muted">No filter rules yet.</div>
          ) : (
            <ul className="flex flex-col gap-1">
              {rules.data.map((r) => (
                <li key={r.rule_id} className="flex items-center justify-between gap-2 text-sm">
                  <span>
                    <b>{r.action}</b> {r.field}: {r.keywords}
                  </span>
                  <Button size="sm" variant="ghost" disabled={busy} onClick={() => void remove(r.rule_id)}>
                    Remove
                  </Button>
                </li>
              ))}
            </ul>
          )}
        </div>
      </SettingsPanel>
    </>
  );
}

function SearchSection() {
  const settings = useQuery(settingsQuery);
  const enabled = settings.data?.search_history_enabled !== false;
  const rawMax = settings.data?.search_history_max;
  const serverMax = settings.data ? String(typeof rawMax === "number" ? rawMax : 200) : undefined;
  const [max, setMax] = useSeededField("once", serverMax, "200");
  const save = (updates: Record<string, unknown>) => updateSettings(updates).catch((err) => console.error("Failed to save the search history setting", err));
  return (
    <Section title="Search">
      <SettingsPanel>
        <SettingsRow label="Search history" description="Save clause terms for autocomplete suggestions">
          <ToggleSwitch label="Search history" checked={enabled} onChange={(v) => void save({ search_history_enabled: v })} />
        </SettingsRow>
        <SettingsRow label="Max history entries" description="Oldest terms are pruned when the limit is reached" style={{ opacity: enabled ? 1 : 0.4 }}>
          <TextInput
            type="number"
            min={1}
            max={10000}
            aria-label="Max history entries"
            className="text-right"
            style={{ width: 96 }}
            disabled={!enabled}
            value={max}
            onChange={(e) => setMax(e.target.value)}
            onBlur={() => {
              const n = parseMaxHistory(max);
              if (n === null) return setMax(serverMax ?? "200");
              setMax(String(n));
              void save({ search_history_max: n });
            }}
          />
        </SettingsRow>
      </SettingsPanel>
    </Section>
  );
}

export const PENDING_POLL_MS = 30_000;

function FullTextSection() {
  const settings = useQuery(settingsQuery);
  const on = settings.data?.full_text_worker_enabled === true;
  const save = useMutation({ mutationFn: (v: boolean) => updateSettings({ full_text_worker_enabled: v }) });
  const pending = useQuery({ queryKey: ["papers", "full-text-pending"], queryFn: fullTextPending, enabled: on, retry: false, refetchInterval: on ? PENDING_POLL_MS : false });
  return (
    <Section title="Full-text indexing">
      <p className="text-xs text-muted">
        Downloads the TeX source of arXiv papers that aren’t indexed yet, one at a time, so full-text search reaches inside them. It respects arXiv’s rate limits, so a large library takes hours — it just keeps working in the background until it’s done. Papers from other sources publish no TeX and aren’t counted. One that fails is retried a few times, then left until norVex is restarted — so the count can settle above zero if some papers can’t be fetched at all.
      </p>
      <SettingsPanel>
        <SettingsRow
          label="Index full text in the background"
          description={
            <>
              Off by default: each paper is a multi-megabyte download, stored in your library database
              {on && pending.data !== undefined && <span className="mt-1 block text-text">{pendingText(pending.data)}</span>}
            </>
          }
        >
          <ToggleSwitch label="Index full text in the background" checked={on} disabled={settings.isPending || save.isPending} onChange={(v) => save.mutate(v)} />
        </SettingsRow>
      </SettingsPanel>
      {save.isError && <div className="text-xs text-danger">Could not save the setting. Check that the data directory is writable.</div>}
    </Section>
  );
}

const SIDEBAR_ROWS: Array<{ key: PageKey; label: string; description: string }> = [
  { key: "graph", label: "Graph", description: "Citation graph explorer" },
  { key: "search", label: "Search", description: "arXiv / OpenAlex search" },
  { key: "doi", label: "Add Paper", description: "Add papers by link, DOI, or arXiv ID" },
  { key: "tags", label: "Tags", description: "Tag browser" },
  { key: "notes", label: "Editor (Notes)", description: "LaTeX editor (QuIndral)" },
  { key: "shared", label: "Shared", description: "P2P shared projects" },
  { key: "reading", label: "Reading", description: "Reading lists" },
];

function SidebarSection() {
  const pages = useUiStore((s) => s.sidebarPages);
  const setPage = useUiStore((s) => s.setSidebarPage);
  return (
    <Section title="Sidebar">
      <p className="text-xs text-muted">Choose which pages appear in the sidebar navigation.</p>
      <SettingsPanel>
        {SIDEBAR_ROWS.map((r) => (
          <SettingsRow key={r.key} label={r.label} description={r.description}>
            <ToggleSwitch label={r.label} checked={pages[r.key] !== false} onChange={(v) => setPage(r.key, v)} />
          </SettingsRow>
        ))}
      </SettingsPanel>
    </Section>
  );
}

function VersionSection() {
  const client = useQueryClient();
  const list = useQuery({ queryKey: ["versions", "new"], queryFn: listNewVersions, staleTime: 0, retry: false });
  const check = useMutation({
    mutationFn: checkVersions,
    onSuccess: async (r) => {
      await client.invalidateQueries({ queryKey: ["versions", "new"] });
      if (r.new_versions.length > 0) await invalidatePapers(client);
    },
  });
  const count = list.data?.length ?? 0;
  return (
    <Section
      title="arXiv version monitoring"
      extra={count > 0 ? <span className="mb-[10px] rounded-full bg-accent px-1.5 text-[11px] text-white">{count}</span> : undefined}
    >
      <p className="text-xs text-muted">Checks your saved arXiv papers for newer versions (stalest first, one polite request per pass) and captures anything new into the library.</p>
      <SettingsPanel block>
        <div className="flex flex-wrap items-center gap-3">
          <Button disabled={check.isPending} onClick={() => check.mutate()}>
            {check.isPending ? (
              <span className="inline-flex items-center gap-1">
                <LoadingSpinner size={14} /> Checking…
              </span>
            ) : (
              "Check for new versions"
            )}
          </Button>
          {check.isSuccess && <span className="text-xs text-muted">{versionCheckText(check.data.checked, check.data.new_versions.length)}</span>}
          {check.isError && <span className="text-xs text-danger">{versionCheckError(check.error)}</span>}
        </div>
        <div className="mt-3">
          {list.isError ? (
            <div className="text-xs text-danger">Failed to load new versions. Try refreshing the page.</div>
          ) : list.isPending ? (
            <Loading />
          ) : list.data.length === 0 ? (
            <div className="text-xs text-muted">No unreviewed new versions</div>
          ) : (
            <ul className="flex flex-col gap-2">
              {list.data.map((v) => (
                <VersionRow key={`${v.source_fk}/${v.version}`} item={v} />
              ))}
            </ul>
          )}
        </div>
      </SettingsPanel>
    </Section>
  );
}

function VersionRow({ item }: { item: NewVersion }) {
  const client = useQueryClient();
  const ack = useMutation({
    mutationFn: () => ackNewVersion(item.source_fk),
    onSettled: () => client.invalidateQueries({ queryKey: ["versions", "new"] }),
  });
  return (
    <li className="flex items-start justify-between gap-3">
      <div className="min-w-0">
        <Link to={`/library/${item.source_fk}`} className="text-sm text-text hover:text-accent">
          <TexText forceInline>{item.title}</TexText>
        </Link>
        <div className="text-xs text-muted">New version available: v{item.version}</div>
        {ack.isError && <div className="text-xs text-danger">Failed to dismiss</div>}
      </div>
      <Button size="sm" variant="ghost" aria-label={`Dismiss ${item.title}`} disabled={ack.isPending} onClick={() => ack.mutate()}>
        {ack.isPending ? <LoadingSpinner size={14} /> : "Dismiss"}
      </Button>
    </li>
  );
}

const EXPORT_ROWS = [
  { key: "nvproj", label: ".nvproj", description: "norVex project archive (papers + metadata + PDFs)" },
  { key: "bibtex", label: "BibTeX", description: "Standard .bib citation export" },
  { key: "obsidian", label: "Obsidian", description: "Markdown notes for Obsidian vault" },
  { key: "zotero", label: "Zotero", description: "CSL JSON for Zotero's file importer" },
];

function ExportSection() {
  const methods = useUiStore((s) => s.exportMethods);
  const setMethod = useUiStore((s) => s.setExportMethod);
  return (
    <Section title="Export methods">
      <p className="text-xs text-muted">Choose which export formats appear in the project export dialog.</p>
      <SettingsPanel>
        {EXPORT_ROWS.map((r) => (
          <SettingsRow key={r.key} label={r.label} description={r.description} descriptionId={`export-desc-${r.key}`}>
            <ToggleSwitch label={`${r.label} export`} describedBy={`export-desc-${r.key}`} checked={methods[r.key] !== false} onChange={(v) => setMethod(r.key, v)} />
          </SettingsRow>
        ))}
      </SettingsPanel>
    </Section>
  );
}
