// Reading lists are projects tagged for reading; the queue is every paper on them not read yet.
import { useMemo, useState, type FormEvent, type MouseEvent } from "react";
import { useNavigate } from "react-router";
import { useMutation, useQueries, useQuery, useQueryClient } from "@tanstack/react-query";
import { BookMarked } from "lucide-react";
import { EmptyState, TextInput } from "../components/forms";
import { Modal } from "../components/Modal";
import { PaperCard } from "../components/PaperCard";
import { READING_LIST_TAG, StatusButton, isReadingListProject, readingStatusMutation, readingStatusQuery } from "../components/StatusButton";
import { Button, LoadingSpinner, PulsingLogo, Segmented } from "../components/ui";
import { errorText } from "../lib/backend";
import { invalidateProjects } from "../lib/cache";
import { changeProjects } from "./projects/actions";
import { showContextMenu, type ContextMenuItem } from "../lib/contextMenu";
import { listProjectPapers } from "../lib/api/papers";
import { createProject, deleteProject, listProjects, updateProject } from "../lib/api/projects";
import type { Paper, Project } from "../lib/api/types";
import { shareRole } from "../lib/shareRole";
import { ProjectGrid } from "./projects/ProjectCard";
import { useReceivedShares } from "./projects/useProjectRole";
import { queueOf } from "./reading/queue";

const isTag = (t: string) => t.toLowerCase() === READING_LIST_TAG;

function NewReadingListDialog({ open, onClose }: { open: boolean; onClose: () => void }) {
  const client = useQueryClient();
  const [name, setName] = useState("");
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const close = () => {
    setName("");
    setError(null);
    onClose();
  };
  const submit = async (e: FormEvent) => {
    e.preventDefault();
    if (saving || name.trim() === "") return;
    setSaving(true);
    setError(null);
    try {
      await createProject({ name: name.trim(), project_tags: [READING_LIST_TAG] });
      await invalidateProjects(client);
      close();
    } catch (err) {
      setError(errorText(err, "Failed to create reading list"));
    } finally {
      setSaving(false);
    }
  };
  return (
    <Modal open={open} onClose={close} title="New Reading List">
      <form className="flex flex-col gap-3 p-4" onSubmit={(e) => void submit(e)}>
        <label className="text-sm">
          Name <span className="text-danger">*</span>
          <TextInput autoFocus required placeholder="Reading list name" value={name} onChange={(e) => setName(e.target.value)} />
        </label>
        {error && <p className="text-sm text-danger">{error}</p>}
        <div className="flex justify-end gap-2">
          <Button variant="ghost" disabled={saving} onClick={close}>
            Cancel
          </Button>
          <Button type="submit" disabled={saving || name.trim() === ""}>
            {saving ? <LoadingSpinner size={14} /> : "Create"}
          </Button>
        </div>
      </form>
    </Modal>
  );
}

export default function ReadingListsPage() {
  const client = useQueryClient();
  const navigate = useNavigate();
  const [view, setView] = useState<"lists" | "queue">("lists");
  const [creating, setCreating] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const projects = useQuery({ queryKey: ["projects", "active"], queryFn: () => listProjects("active") });
  const lists = useMemo(() => (projects.data ?? []).filter(isReadingListProject), [projects.data]);
  const { data: received } = useReceivedShares(lists.some((l) => l.share_id));
  const paperLists = useQueries({ queries: lists.map((l) => ({ queryKey: ["papers", { project: l.id }], queryFn: () => listProjectPapers(l.id) })) });
  const { data: statuses } = useQuery(readingStatusQuery());
  const mutation = useMutation(readingStatusMutation(client));
  const loading = projects.isLoading || paperLists.some((q) => q.isLoading);
  const failure = projects.error ?? paperLists.find((q) => q.error)?.error;
  const listData = paperLists.map((q) => q.data ?? []);
  const queue = useMemo(() => queueOf(listData, statuses), [listData, statuses]);

  const act = (run: () => Promise<unknown>, fallback: string) => changeProjects(client, setError, run, fallback);
  const onListMenu = (e: MouseEvent, p: Project) => {
    const items: ContextMenuItem[] = [{ text: "Open", action: () => navigate(`/projects/${p.id}`) }];
    if (shareRole(p, received) !== "viewer") {
      items.push(
        { text: "Archive", action: () => void act(() => updateProject(p.id, { status: "archived" }), "Failed to archive reading list") },
        "separator",
        { text: "Delete", confirm: "⚠ Confirm delete?", action: () => void act(() => deleteProject(p.id), "Failed to delete reading list") },
      );
    }
    showContextMenu(e, items);
  };
  const onQueueMenu = (e: MouseEvent, paper: Paper) =>
    showContextMenu(e, [
      { text: "Open", action: () => navigate(`/library/${paper.source_fk}`) },
      "separator",
      { text: "Mark Reading", action: () => mutation.mutate({ sourceId: paper.source_id, status: "reading" }) },
      { text: "Mark Read", action: () => mutation.mutate({ sourceId: paper.source_id, status: "read" }) },
      { text: "Mark Unread", action: () => mutation.mutate({ sourceId: paper.source_id }) },
    ]);

  const icon = <BookMarked />;
  return (
    <div className="mx-auto max-w-6xl p-6">
      <div className="mb-3 flex items-center">
        <h1 className="font-display text-2xl">Reading Lists</h1>
        <Button className="ml-auto" onClick={() => setCreating(true)}>
          New Reading List
        </Button>
      </div>
      <Segmented
        label="Reading view"
        value={view}
        onChange={setView}
        options={[
          { value: "lists", label: "Lists" },
          { value: "queue", label: queue.length > 0 ? `Queue (${queue.length})` : "Queue" },
        ]}
      />
      {error && <p className="mt-2 text-sm text-danger">{error}</p>}
      <div className="mt-4">
        {loading ? (
          <PulsingLogo size={48} />
        ) : failure ? (
          <div className="rounded-md border border-danger p-3 text-danger">Failed to load reading lists: {errorText(failure, "Unknown error")}</div>
        ) : view === "lists" ? (
          lists.length === 0 ? (
            <EmptyState icon={icon} title="No reading lists" description="A reading list is a project tagged for reading. Create one, add papers to it, then track them in the queue." actionLabel="New Reading List" onAction={() => setCreating(true)} />
          ) : (
            <ProjectGrid projects={lists} hideTag={isTag} onProjectContextMenu={onListMenu} />
          )
        ) : queue.length === 0 ? (
          <EmptyState icon={icon} title="Queue is empty" description="Papers on your reading lists that you haven't finished show up here. Mark a paper read to clear it from the queue." />
        ) : (
          <ul className="flex flex-col gap-2">
            {queue.map((paper) => (
              <li key={paper.source_id} data-testid="queue-row" className="flex items-center gap-3">
                <div className="min-w-0 flex-1">
                  <PaperCard paper={paper} onNavigate={(sfk) => navigate(`/library/${sfk}`)} onContextMenu={onQueueMenu} />
                </div>
                <StatusButton sourceId={paper.source_id} />
              </li>
            ))}
          </ul>
        )}
      </div>
      <NewReadingListDialog open={creating} onClose={() => setCreating(false)} />
    </div>
  );
}
