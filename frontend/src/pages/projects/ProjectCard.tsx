// A project as a card, the grid of cards, and the round colour swatch of projects.
import type { KeyboardEvent, MouseEvent } from "react";
import { useNavigate } from "react-router";
import { Badge } from "../../components/ui";
import { TagBadge } from "../../components/tags";
import type { Project } from "../../lib/api/types";
import { plural } from "./logic";

export function ColorSwatch({ color, size = 12, onClick, selected }: { color?: string | null; size?: number; onClick?: () => void; selected?: boolean }) {
  const fill = color ?? "var(--color-accent)";
  const style = {
    width: size,
    height: size,
    background: fill,
    boxShadow: selected ? `0 0 0 2px var(--color-bg), 0 0 0 4px ${fill}` : undefined,
  };
  if (!onClick) return <span className="inline-block shrink-0 rounded-full" style={style} />;
  return <button type="button" aria-label={`Select color ${color ?? "accent"}`} aria-pressed={selected} className="shrink-0 rounded-full" style={style} onClick={onClick} />;
}

export function ProjectCard({ project, onClick, onContextMenu, hideTag }: { project: Project; onClick: () => void; onContextMenu?: (e: MouseEvent) => void; hideTag?: (t: string) => boolean }) {
  const count = project.paper_count ?? project.source_ids?.length ?? 0;
  const tags = (project.project_tags ?? []).filter((t) => !hideTag?.(t)).slice(0, 3);
  const onKey = (e: KeyboardEvent) => {
    if (e.key === "Enter" || e.key === " ") {
      e.preventDefault();
      onClick();
    }
  };
  return (
    <div role="button" tabIndex={0} data-testid="project-card" className="nv-card cursor-pointer border border-border bg-panel p-4 shadow-card hover:border-accent" onClick={onClick} onKeyDown={onKey} onContextMenu={onContextMenu}>
      <div className="flex items-center gap-2">
        <ColorSwatch color={project.color_hex} />
        <h3 className="truncate font-semibold">{project.name}</h3>
      </div>
      {project.description && <p className="mt-1 line-clamp-2 text-sm text-muted">{project.description}</p>}
      <div className="mt-2 flex flex-wrap items-center gap-1">
        <Badge>
          {count} paper{plural(count)}
        </Badge>
        {tags.map((t) => (
          <TagBadge key={t} label={t} />
        ))}
      </div>
    </div>
  );
}

export function ProjectGrid({ projects, className, onProjectContextMenu, hideTag }: { projects: Project[]; className?: string; onProjectContextMenu?: (e: MouseEvent, p: Project) => void; hideTag?: (t: string) => boolean }) {
  const navigate = useNavigate();
  return (
    <div className={className ?? "grid grid-cols-1 gap-3 md:grid-cols-2 lg:grid-cols-3"}>
      {projects.map((p) => (
        <ProjectCard key={p.id} project={p} hideTag={hideTag} onClick={() => navigate(`/projects/${p.id}`)} onContextMenu={onProjectContextMenu ? (e) => onProjectContextMenu(e, p) : undefined} />
      ))}
    </div>
  );
}
