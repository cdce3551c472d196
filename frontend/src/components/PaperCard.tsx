// The one way a paper is drawn in a list: meta line, title, authors, abstract and tags, with
// an optional selection checkbox tied to the shared selection.
import { memo, type MouseEvent } from "react";
import { useNavigate } from "react-router";
import type { Paper } from "../lib/api/types";
import { sourceLabel } from "../lib/paperIdentity";
import { useSelectionStore } from "../stores/selection";
import { TexText } from "./TexText";

const MAX_AUTHORS = 3;
const MAX_TAGS = 4;

export function venueOf(p: Pick<Paper, "journal_ref" | "published">): string | null {
  const ref = p.journal_ref?.trim();
  if (ref) return ref;
  if (!p.published) return null;
  const year = new Date(p.published).getFullYear();
  return Number.isFinite(year) ? String(year) : null;
}

export function authorLine(authors: string[]): string {
  return authors.slice(0, MAX_AUTHORS).join(", ") + (authors.length > MAX_AUTHORS ? " et al." : "");
}

export interface PaperCardProps {
  paper: Paper;
  showCheckbox?: boolean;
  onNavigate: (sourceFk: number) => void;
  onContextMenu?: (event: MouseEvent, paper: Paper) => void;
}

export const PaperCard = memo(function PaperCard({ paper, showCheckbox = false, onNavigate, onContextMenu }: PaperCardProps) {
  const selected = useSelectionStore((s) => s.selectedIds.has(paper.source_id));
  const toggle = useSelectionStore((s) => s.toggle);
  const origin = sourceLabel(paper);
  const venue = venueOf(paper);
  const tags = paper.tags ?? [];
  const hasMeta = !!paper.category || !!origin || !!venue || paper.has_pdf;
  return (
    <article
      data-testid="paper-card"
      className={`nv-card flex gap-3 border border-border bg-panel shadow-card ${selected ? "outline outline-1 outline-accent" : ""}`}
      onContextMenu={onContextMenu ? (e) => onContextMenu(e, paper) : undefined}
    >
      {showCheckbox && (
        <input
          type="checkbox"
          className="mt-1 h-4 w-4 shrink-0 accent-[var(--color-accent)]"
          checked={selected}
          onChange={() => toggle(paper.source_id)}
          aria-label={`Select ${paper.title}`}
        />
      )}
      <button type="button" className="min-w-0 flex-1 text-left" aria-label={`Open ${paper.title}`} onClick={() => onNavigate(paper.source_fk)}>
        {hasMeta && (
          <div className="mb-1 flex items-center gap-2 text-xs text-muted">
            {paper.category && <span className="rounded bg-accent-tint px-1.5 font-mono text-accent">{paper.category}</span>}
            {origin && <span className="truncate">{origin}</span>}
            {venue && (
              <span className="truncate" style={{ maxWidth: "12rem" }}>
                {paper.category || origin ? "· " : ""}
                {venue}
              </span>
            )}
            {paper.has_pdf && <span className="ml-auto rounded-full border border-success px-1.5 text-[10px] text-success">PDF</span>}
          </div>
        )}
        <h3 className="line-clamp-2 font-display text-base text-text">
          <TexText forceInline>{paper.title}</TexText>
        </h3>
        {paper.authors.length > 0 && <p className="truncate text-xs text-muted">{authorLine(paper.authors)}</p>}
        {paper.summary && (
          <p className="mt-1 line-clamp-2 text-sm text-muted">
            <TexText>{paper.summary}</TexText>
          </p>
        )}
        {tags.length > 0 && (
          <div className="mt-2 flex flex-wrap gap-1">
            {tags.slice(0, MAX_TAGS).map((t) => (
              <span key={t} className="rounded-full border border-border px-1.5 font-mono text-[11px] text-muted">
                {t}
              </span>
            ))}
            {tags.length > MAX_TAGS && <span className="rounded-full border border-border px-1.5 font-mono text-[11px] text-muted">+{tags.length - MAX_TAGS}</span>}
          </div>
        )}
      </button>
    </article>
  );
});

export function PaperList({ papers, className }: { papers: Paper[]; className?: string }) {
  const navigate = useNavigate();
  return (
    <ul className={className ?? "flex flex-col gap-3"}>
      {papers.map((p) => (
        <li key={p.source_id}>
          <PaperCard paper={p} onNavigate={(sfk) => navigate(`/library/${sfk}`)} />
        </li>
      ))}
    </ul>
  );
}
