// The active or archived projects as a grid of cards; creates, archives, restores and deletes.
import { useState, type MouseEvent } from "react";
import { useNavigate } from "react-router";
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { Button, PulsingLogo } from "../components/ui";
import { errorText } from "../lib/backend";
import { changeProjects } from "./projects/actions";
import { showContextMenu, type ContextMenuItem } from "../lib/contextMenu";
import { deleteProject, listProjects, updateProject } from "../lib/api/projects";
import type { Project } from "../lib/api/types";
import { shareRole } from "../lib/shareRole";
import { NewProjectDialog } from "./projects/ProjectDialogs";
import { ProjectGrid } from "./projects/ProjectCard";
import { useReceivedShares } from "./projects/useProjectRole";

export default function ProjectsPage() {
  const client = useQueryClient();
  const navigate = useNavigate();
  const [archived, setArchived] = useState(false);
  const [creating, setCreating] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const list = useQuery({ queryKey: ["projects", archived ? "archived" : "active"], queryFn: () => listProjects(archived ? "archived" : "active") });
  const archivedList = useQuery({ queryKey: ["projects", "archived"], queryFn: () => listProjects("archived"), enabled: !archived });
  const { data: received } = useReceivedShares((list.data ?? []).some((p) => p.share_id));

  const act = (run: () => Promise<unknown>, fallback: string) => changeProjects(client, setError, run, fallback);
  const onMenu = (e: MouseEvent, p: Project) => {
    const items: ContextMenuItem[] = [{ text: "Open", action: () => navigate(`/projects/${p.id}`) }];
    if (shareRole(p, received) !== "viewer") {
      items.push(
        archived
          ? { text: "Restore", action: () => void act(() => updateProject(p.id, { status: "active" }), "Failed to restore project") }
          : { text: "Archive", action: () => void act(() => updateProject(p.id, { status: "archived" }), "Failed to archive project") },
        "separator",
        { text: "Delete", confirm: "⚠ Confirm delete?", action: () => void act(() => deleteProject(p.id), "Failed to delete project") },
      );
    }
    showContextMenu(e, items);
  };
  const archivedCount = archivedList.data?.length ?? 0;
  return (
    <div className="mx-auto max-w-6xl p-6">
      <div className="mb-4 flex items-center gap-3">
        <h1 className="font-display text-2xl">{archived ? "Archived Projects" : "Projects"}</h1>
        {!archived && archivedCount > 0 && (
          <Button size="sm" variant="ghost" onClick={() => setArchived(true)}>
            {archivedCount} archived
          </Button>
        )}
        {archived && (
          <Button size="sm" variant="ghost" onClick={() => setArchived(false)}>
            ← back
          </Button>
        )}
        {!archived && (
          <Button className="ml-auto" onClick={() => setCreating(true)}>
            New Project
          </Button>
        )}
      </div>
      {list.isLoading ? (
        <PulsingLogo size={48} />
      ) : (
        <>
          {error && <p className="mb-2 text-sm text-danger">{error}</p>}
          {list.isError ? (
            <div className="rounded-md border border-danger p-3 text-danger">Failed to load projects: {errorText(list.error, "Unknown error")}</div>
          ) : (list.data ?? []).length === 0 ? (
            <p className="text-muted">{archived ? "No archived projects" : "No active projects"}</p>
          ) : (
            <ProjectGrid projects={list.data ?? []} onProjectContextMenu={onMenu} />
          )}
        </>
      )}
      <NewProjectDialog open={creating} onClose={() => setCreating(false)} />
    </div>
  );
}
