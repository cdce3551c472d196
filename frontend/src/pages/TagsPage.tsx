// The tags of the library ("/tags") and the papers and projects of one tag ("/tags/:label").
import { useState } from "react";
import { Link, useNavigate, useParams } from "react-router";
import { useQuery } from "@tanstack/react-query";
import { PaperList } from "../components/PaperCard";
import { Button, PulsingLogo, SortHeader, nextSort, type SortState } from "../components/ui";
import { getTag, listTags, type TagRow } from "../lib/api/authors";
import { ProjectGrid } from "./projects/ProjectCard";

type TagSort = "label" | "paper_count";

export function sortTags(tags: readonly TagRow[], sort: SortState<TagSort>): TagRow[] {
  const sign = sort.dir === "asc" ? 1 : -1;
  return [...tags].sort((a, b) => {
    const primary = sort.key === "label" ? a.label.localeCompare(b.label) : a.paper_count - b.paper_count;
    return primary !== 0 ? sign * primary : a.label.localeCompare(b.label);
  });
}

const accentBadge = { borderColor: "var(--color-accent)", color: "var(--color-accent)", background: "color-mix(in srgb, var(--color-accent) 12%, transparent)" };
const back = (navigate: ReturnType<typeof useNavigate>, fallback: string) => () => (window.history.length > 1 ? navigate(-1) : navigate(fallback));

function TagList() {
  const navigate = useNavigate();
  const [sort, setSort] = useState<SortState<TagSort>>({ key: "paper_count", dir: "desc" });
  const { data, isLoading, isError } = useQuery({ queryKey: ["tags"], queryFn: listTags });
  if (isLoading) return <PulsingLogo size={48} />;
  if (isError || !data) return <p className="p-6 text-danger">Failed to load tags.</p>;
  const rows = sortTags(data, sort);
  const onSort = (key: TagSort) => setSort(nextSort(sort, key, key === "label" ? "asc" : "desc"));
  return (
    <div className="mx-auto max-w-3xl p-6">
      <h1 className="font-display text-2xl">Tags</h1>
      <p className="mb-4 text-sm text-muted">
        {data.length} tag{data.length === 1 ? "" : "s"} across your library
      </p>
      {data.length === 0 ? (
        <p className="text-muted">No tags yet. Add tags to papers to see them here.</p>
      ) : (
        <table className="w-full text-sm">
          <thead>
            <tr className="border-b border-border text-left">
              <th className="py-1">
                <SortHeader label="Tag" sortKey="label" state={sort} onSort={onSort} />
              </th>
              <th className="py-1 text-right">
                <SortHeader label="Papers" sortKey="paper_count" state={sort} onSort={onSort} />
              </th>
            </tr>
          </thead>
          <tbody>
            {rows.map((t) => (
              <tr key={t.label} data-testid="tag-row" className="cursor-pointer border-b border-border hover:bg-surface2" onClick={() => navigate(`/tags/${encodeURIComponent(t.label)}`)}>
                <td className="py-1.5">
                  <Link to={`/tags/${encodeURIComponent(t.label)}`} onClick={(e) => e.stopPropagation()} className="rounded-full border px-2 text-xs" style={accentBadge}>
                    {t.label}
                  </Link>
                </td>
                <td className="py-1.5 text-right font-mono text-muted tabular-nums">{t.paper_count}</td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
    </div>
  );
}

function TagDetail({ label }: { label: string }) {
  const navigate = useNavigate();
  const { data, isLoading, isError } = useQuery({ queryKey: ["tag", label.toLowerCase()], queryFn: () => getTag(label) });
  if (isLoading) return <PulsingLogo size={48} />;
  if (isError || !data) return <p className="p-6 text-danger">Failed to load tag details.</p>;
  const n = data.papers.length;
  const m = data.projects.length;
  return (
    <div className="mx-auto max-w-4xl p-6">
      <Button variant="ghost" size="sm" onClick={back(navigate, "/tags")}>
        ← Back
      </Button>
      <div className="mt-2 flex items-center gap-3">
        <span className="rounded-full border px-3 py-0.5 text-sm" style={accentBadge}>
          {data.label || label}
        </span>
        <span className="text-sm text-muted">
          {n} paper{n === 1 ? "" : "s"}
          {m > 0 && `, ${m} project${m === 1 ? "" : "s"}`}
        </span>
      </div>
      <h2 className="mt-6 mb-2 font-display text-lg">Papers{n > 0 ? ` (${n})` : ""}</h2>
      {n === 0 ? <p className="text-muted">No papers with this tag.</p> : <PaperList papers={data.papers} />}
      {m > 0 && (
        <>
          <h2 className="mt-6 mb-2 font-display text-lg">Projects ({m})</h2>
          <ProjectGrid projects={data.projects} className="grid grid-cols-1 gap-3 sm:grid-cols-2" />
        </>
      )}
    </div>
  );
}

export default function TagsPage() {
  const { label } = useParams();
  return label !== undefined ? <TagDetail key={label} label={label} /> : <TagList />;
}
