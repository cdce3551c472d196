// The dialogs of the projects pages: new and edit (one form), adding papers, and exporting.
import { useMemo, useState, type FormEvent } from "react";
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { Download } from "lucide-react";
import { Modal } from "../../components/Modal";
import { TextArea, TextInput } from "../../components/forms";
import { PROJECT_PALETTE, TagInput, getTagsWithDraft } from "../../components/tags";
import { TexText } from "../../components/TexText";
import { Button, LoadingSpinner, PulsingLogo } from "../../components/ui";
import { errorText } from "../../lib/backend";
import { invalidateMembership, invalidateProjects, notAddedMessage } from "../../lib/cache";
import { exportProject, isCancel, type ExportFormat } from "../../lib/api/exportImport";
import { listPapers } from "../../lib/api/papers";
import { addPapersToProject, createProject, updateProject } from "../../lib/api/projects";
import type { Project } from "../../lib/api/types";
import { submitFormOnCtrlEnter, onCtrlEnter } from "../../lib/shortcuts";
import { useUiStore } from "../../stores/ui";
import { ColorSwatch } from "./ProjectCard";
import { addsReadingListTag } from "./logic";

interface FormValues {
  name: string;
  description: string;
  color: string | null;
  tags: string[];
}

function ProjectForm({ initial, placeholders, submitLabel, onSubmit, onCancel }: { initial: FormValues; placeholders: boolean; submitLabel: string; onSubmit: (v: FormValues) => Promise<string | null>; onCancel: () => void }) {
  const [v, setV] = useState(initial);
  const [draft, setDraft] = useState("");
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const submit = async (e?: FormEvent) => {
    e?.preventDefault();
    if (saving || v.name.trim() === "") return;
    setSaving(true);
    setError(null);
    const err = await onSubmit({ ...v, tags: getTagsWithDraft(v.tags, draft) });
    setSaving(false);
    if (err) setError(err);
  };
  return (
    <form className="flex flex-col gap-3 p-4" onSubmit={(e) => void submit(e)} onKeyDown={submitFormOnCtrlEnter}>
      <label className="text-sm">
        Name <span className="text-danger">*</span>
        <TextInput autoFocus required value={v.name} placeholder={placeholders ? "Project name" : undefined} onChange={(e) => setV({ ...v, name: e.target.value })} />
      </label>
      <label className="text-sm">
        Description
        <TextArea value={v.description} placeholder={placeholders ? "Optional description" : undefined} onChange={(e) => setV({ ...v, description: e.target.value })} />
      </label>
      <div className="text-sm">
        Color
        <div className="mt-1 flex gap-2">
          {PROJECT_PALETTE.map((c) => (
            <ColorSwatch key={c} color={c} size={20} selected={v.color === c} onClick={() => setV({ ...v, color: v.color === c ? null : c })} />
          ))}
        </div>
      </div>
      <div className="text-sm">
        Tags
        <TagInput value={v.tags} onChange={(tags) => setV({ ...v, tags })} onDraftChange={setDraft} />
        <p className="mt-1 text-xs text-muted">Press Enter to add a tag. Backspace removes the last tag.</p>
      </div>
      {error && <p className="text-sm text-danger">{error}</p>}
      <div className="flex justify-end gap-2">
        <Button variant="ghost" onClick={onCancel}>
          Cancel
        </Button>
        <Button type="submit" disabled={saving || v.name.trim() === ""}>
          {saving ? <LoadingSpinner size={14} /> : submitLabel}
        </Button>
      </div>
    </form>
  );
}

const EMPTY: FormValues = { name: "", description: "", color: null, tags: [] };

export function NewProjectDialog({ open, onClose }: { open: boolean; onClose: () => void }) {
  const client = useQueryClient();
  return (
    <Modal open={open} onClose={onClose} title="New Project">
      <ProjectForm
        initial={EMPTY}
        placeholders
        submitLabel="Create"
        onCancel={onClose}
        onSubmit={async (v) => {
          try {
            const description = v.description.trim();
            await createProject({ name: v.name.trim(), description: description || undefined, color_hex: v.color, project_tags: v.tags.length > 0 ? v.tags : undefined });
            await invalidateProjects(client);
            onClose();
            return null;
          } catch (err) {
            return errorText(err, "Failed to create project");
          }
        }}
      />
    </Modal>
  );
}

export function EditProjectDialog({ project, open, onClose }: { project: Project; open: boolean; onClose: () => void }) {
  const client = useQueryClient();
  const initial = { name: project.name, description: project.description ?? "", color: project.color_hex, tags: project.project_tags ?? [] };
  return (
    <Modal open={open} onClose={onClose} title="Edit Project">
      <ProjectForm
        initial={initial}
        placeholders={false}
        submitLabel="Save"
        onCancel={onClose}
        onSubmit={async (v) => {
          if (addsReadingListTag(project.project_tags ?? [], v.tags)) return "Cannot add reading-list tag to a non-reading-list project";
          try {
            await updateProject(project.id, { name: v.name.trim(), description: v.description.trim(), color_hex: v.color, project_tags: v.tags });
            await invalidateProjects(client);
            onClose();
            return null;
          } catch (err) {
            return errorText(err, "Failed to update project");
          }
        }}
      />
    </Modal>
  );
}

export function AddPapersDialog({ project, open, onClose }: { project: Project; open: boolean; onClose: () => void }) {
  const client = useQueryClient();
  const [search, setSearch] = useState("");
  const [selected, setSelected] = useState<Set<string>>(new Set());
  const [error, setError] = useState<string | null>(null);
  const [adding, setAdding] = useState(false);
  const { data, isLoading } = useQuery({ queryKey: ["papers"], queryFn: () => listPapers({ limit: 200, offset: 0 }), enabled: open });
  const inProject = useMemo(() => new Set(project.source_ids ?? []), [project.source_ids]);
  const candidates = (data ?? []).filter((p) => !inProject.has(p.source_id));
  const needle = search.trim().toLowerCase();
  const shown = needle === "" ? candidates : candidates.filter((p) => (p.title ?? "").toLowerCase().includes(needle) || p.source_id.toLowerCase().includes(needle));
  const add = async () => {
    if (selected.size === 0 || adding) return;
    setAdding(true);
    setError(null);
    const ids = [...selected];
    try {
      const failed = await addPapersToProject(project.id, ids);
      await invalidateMembership(client);
      if (failed.length > 0) {
        setSelected(new Set(failed));
        setError(notAddedMessage(failed.length, ids.length));
      } else onClose();
    } catch (err) {
      setError(errorText(err, "Failed to add papers"));
    } finally {
      setAdding(false);
    }
  };
  const toggle = (id: string) => {
    const next = new Set(selected);
    if (!next.delete(id)) next.add(id);
    setSelected(next);
  };
  return (
    <Modal open={open} onClose={onClose} title="Add Papers" size="lg">
      <div className="flex flex-col gap-2 p-4">
        <TextInput autoFocus placeholder="Search papers..." value={search} onChange={(e) => setSearch(e.target.value)} />
        <div className="overflow-y-auto" style={{ maxHeight: 280 }} onKeyDown={onCtrlEnter(() => void add())}>
          {isLoading ? (
            <PulsingLogo size={32} className="flex justify-center py-4" />
          ) : candidates.length === 0 ? (
            <p className="py-4 text-center text-sm text-muted">All library papers are already in this project</p>
          ) : shown.length === 0 ? (
            <p className="py-4 text-center text-sm text-muted">No papers match your search</p>
          ) : (
            shown.map((p) => (
              <label key={p.source_id} className="flex items-start gap-2 border-b border-border py-1.5 text-sm">
                <input type="checkbox" className="mt-1" checked={selected.has(p.source_id)} onChange={() => toggle(p.source_id)} />
                <span className="min-w-0">
                  <span className="line-clamp-2">
                    <TexText forceInline>{p.title}</TexText>
                  </span>
                  <span className="block truncate text-xs text-muted">{p.authors.length > 0 ? p.authors.join(", ") : p.source_id}</span>
                </span>
              </label>
            ))
          )}
        </div>
        {error && <p className="text-sm text-danger">{error}</p>}
        <div className="flex items-center justify-end gap-2">
          {selected.size > 0 && <span className="mr-auto text-sm text-muted">{selected.size} selected</span>}
          <Button variant="ghost" onClick={onClose}>
            Cancel
          </Button>
          <Button disabled={selected.size === 0 || adding} onClick={() => void add()}>
            Add
          </Button>
        </div>
      </div>
    </Modal>
  );
}

const FORMAT_LABEL: Array<[ExportFormat, string]> = [
  ["bibtex", "BibTeX"],
  ["obsidian", "Obsidian"],
  ["zotero", "Zotero"],
  ["nvproj", ".nvproj"],
];

export function ExportProjectDialog({ project, open, onClose }: { project: Project; open: boolean; onClose: () => void }) {
  return (
    <Modal open={open} onClose={onClose} title="Export Project">
      <ExportBody project={project} onClose={onClose} />
    </Modal>
  );
}

// Mounted on every opening, so the error and the checkbox start afresh.
function ExportBody({ project, onClose }: { project: Project; onClose: () => void }) {
  const methods = useUiStore((s) => s.exportMethods);
  const [includePdfs, setIncludePdfs] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [running, setRunning] = useState<ExportFormat | null>(null);
  const enabled = FORMAT_LABEL.filter(([f]) => methods[f] !== false);
  const run = async (format: ExportFormat) => {
    if (running) return;
    setRunning(format);
    setError(null);
    try {
      await exportProject(project, format, includePdfs);
      onClose();
    } catch (err) {
      if (!isCancel(err)) setError(errorText(err, "Export failed"));
    } finally {
      setRunning(null);
    }
  };
  return (
    <>
      <div className="flex flex-col gap-3 p-4 text-sm">
        {enabled.length === 0 ? (
          <p>No export formats are enabled. Enable them in Settings → Export Methods.</p>
        ) : (
          <>
            {methods.nvproj !== false && (
              <label className="flex items-center gap-2">
                <input type="checkbox" checked={includePdfs} onChange={(e) => setIncludePdfs(e.target.checked)} />
                Include PDFs in .nvproj archive
              </label>
            )}
            {enabled.some(([f]) => f !== "nvproj") && <p className="text-muted">BibTeX, Obsidian and Zotero exports include paper metadata only.</p>}
          </>
        )}
        {error && <p className="text-danger">{error}</p>}
        <div className="flex flex-wrap justify-end gap-2">
          <Button variant="ghost" onClick={onClose}>
            Cancel
          </Button>
          {enabled.map(([f, label]) => (
            <Button key={f} variant={f === "nvproj" ? "primary" : "muted"} disabled={running !== null} onClick={() => void run(f)}>
              <span className="flex items-center gap-1">
                {running === f ? <LoadingSpinner size={14} /> : f !== "nvproj" && <Download size={14} />}
                {label}
              </span>
            </Button>
          ))}
        </div>
      </div>
    </>
  );
}
