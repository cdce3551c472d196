// The paper page's "Notes" tab: the paper's notes of every scope, with one form at a time for
// adding or editing in place.
import { useState, type KeyboardEvent, type MouseEvent } from "react";
import { useNavigate } from "react-router";
import { useQueryClient } from "@tanstack/react-query";
import { Badge, Button, Card, LogoMark, Segmented, Select } from "../../components/ui";
import { TextArea, TextInput } from "../../components/forms";
import { NoteBody, NoteBodyInline, formatNoteDate, noteDisplayDate, createNote, deleteNote, updateNote } from "../../components/NoteBody";
import { TexText } from "../../components/TexText";
import { useConfirmWithTimeout } from "../../hooks/useConfirmWithTimeout";
import { errorText } from "../../lib/backend";
import { invalidateNotes } from "../../lib/cache";
import { onCtrlEnter } from "../../lib/shortcuts";
import type { Note } from "../../lib/api/types";

export interface NoteProject {
  id: number;
  name: string;
  color_hex: string | null;
  share_id?: string | null;
}

export function wordCount(text: string): number {
  const t = text.trim();
  return t === "" ? 0 : t.split(/\s+/).length;
}

export function scopeLabel(scope: number | null, projects: NoteProject[]): { label: string; color?: string } {
  if (scope === null) return { label: "Global" };
  const p = projects.find((x) => x.id === scope);
  return p ? { label: p.name, color: p.color_hex ?? undefined } : { label: "Project-scoped" };
}

// Which notes reach a share's other devices: a shared project's notes do, a global note never
// does. Said only where it matters, once some project is shared.
export function travelHint(scope: number | null, projects: NoteProject[]): string | null {
  if (!projects.some((p) => p.share_id)) return null;
  if (scope === null) return "Global notes stay on this device; only a project's notes travel with its share.";
  return projects.find((p) => p.id === scope)?.share_id ? "This note travels with the project's share." : null;
}

interface FormProps {
  sourceId: string;
  note?: Note;
  projects: NoteProject[];
  projectsLoading: boolean;
  defaultProject: number | null;
  onCancel: () => void;
  onSaved: () => void;
}

function NoteForm({ sourceId, note, projects, projectsLoading, defaultProject, onCancel, onSaved }: FormProps) {
  const [title, setTitle] = useState(note?.title ?? "");
  const [content, setContent] = useState(note?.content ?? "");
  const [picked, setPicked] = useState<number | null>(null);
  const [scopeTouched, setScopeTouched] = useState(false);
  const [mode, setMode] = useState<"write" | "preview">("write");
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<string | null>(null);

  // The projects answer may arrive after the form opened; until the user picks, it decides.
  const scope = note ? note.project_id : scopeTouched ? picked : defaultProject;

  const canSave = !saving && (title.trim() !== "" || content.trim() !== "");
  const save = async () => {
    if (!canSave) return;
    setSaving(true);
    setError(null);
    try {
      if (note) await updateNote(note.id, { title: title.trim(), content: content.trim() });
      else await createNote({ source_id: sourceId, project_id: scope, title: title.trim(), content: content.trim() });
      onSaved();
    } catch (err) {
      setError(errorText(err, "Failed to save note"));
    } finally {
      setSaving(false);
    }
  };

  const label = scopeLabel(scope, projects);
  const readOnlyScope = !!note || (!projectsLoading && projects.length === 0);
  const words = wordCount(content);
  return (
    <Card className="flex flex-col gap-2 p-3" onKeyDown={onCtrlEnter(() => void save())}>
      <div className="flex items-center gap-2 text-xs text-muted">
        <span>Scope</span>
        {readOnlyScope ? (
          <Badge color={label.color}>{label.label}</Badge>
        ) : (
          <Select
            size="sm"
            aria-label="Note scope"
            value={scope === null ? "" : String(scope)}
            disabled={saving || projectsLoading}
            onChange={(e) => {
              setPicked(e.target.value === "" ? null : Number(e.target.value));
              setScopeTouched(true);
            }}
          >
            <option value="">Global</option>
            {projects.map((p) => (
              <option key={p.id} value={p.id}>
                {p.name}
              </option>
            ))}
          </Select>
        )}
      </div>
      {!note && travelHint(scope, projects) && <p className="text-xs text-muted">{travelHint(scope, projects)}</p>}
      <TextInput placeholder="Note title" value={title} onChange={(e) => setTitle(e.target.value)} aria-label="Note title" />
      <Segmented
        label="Note editor mode"
        value={mode}
        onChange={(m) => !saving && setMode(m)}
        options={[
          { value: "write", label: "Write" },
          { value: "preview", label: "Preview" },
        ]}
      />
      {mode === "write" ? (
        <TextArea
          aria-label="Note content"
          placeholder="Note content… ($TeX$ math supported; Markdown formatting shown in Preview)"
          style={{ minHeight: 160, fontSize: 13 }}
          value={content}
          onChange={(e) => setContent(e.target.value)}
        />
      ) : content.trim() === "" ? (
        <p className="text-sm text-muted">Nothing to preview.</p>
      ) : (
        <NoteBody content={content} />
      )}
      <div className="font-mono text-[10px] uppercase tracking-wider text-muted">
        {words === 1 ? "1 word" : `${words} words`} · {label.label}
      </div>
      {error && <p className="text-sm text-danger">{error}</p>}
      <div className="flex justify-end gap-2">
        <Button variant="ghost" onClick={onCancel} disabled={saving}>
          Cancel
        </Button>
        <Button onClick={() => void save()} disabled={!canSave}>
          {saving ? "Saving…" : "Save"}
        </Button>
      </div>
    </Card>
  );
}

function NoteCard({ note, projects, onEdit, onDelete, deleting }: { note: Note; projects: NoteProject[]; onEdit: () => void; onDelete: () => void; deleting: boolean }) {
  const navigate = useNavigate();
  const { confirm, arm, disarm } = useConfirmWithTimeout(3000);
  const { date, edited } = noteDisplayDate({ created_at: note.created_at, updated_at: note.updated_at ?? note.created_at });
  const scope = scopeLabel(note.project_id, projects);
  const title = note.title || "Untitled note";
  const open = () => navigate(`/notes/${note.id}`);
  const onClick = (e: MouseEvent<HTMLDivElement>) => {
    // Selecting text inside a card is not a request to open it.
    const sel = document.getSelection();
    if (sel && !sel.isCollapsed && sel.anchorNode && e.currentTarget.contains(sel.anchorNode)) return;
    open();
  };
  const onKey = (e: KeyboardEvent) => {
    if (e.key === "Enter" || e.key === " ") {
      e.preventDefault();
      open();
    }
  };
  return (
    <div className="flex gap-2 rounded-lg border border-border bg-panel p-3" data-testid="note-card">
      <div role="button" tabIndex={0} aria-label={`Open note: ${title}`} className="min-w-0 flex-1 cursor-pointer" onClick={onClick} onKeyDown={onKey}>
        <div className="flex items-center gap-2">
          <span className="font-medium">{note.title ? <TexText>{note.title}</TexText> : "Untitled note"}</span>
          <Badge color={scope.color} className="max-w-[240px] truncate">
            {scope.label}
          </Badge>
        </div>
        <div className="text-xs text-muted">
          {formatNoteDate(date)}
          {edited ? " · edited" : ""}
        </div>
        <div className="line-clamp-3 text-sm">
          <NoteBodyInline content={note.content} />
        </div>
      </div>
      <div className="flex shrink-0 flex-col gap-1">
        <Button variant="ghost" size="sm" onClick={onEdit}>
          Edit
        </Button>
        <Button
          variant="ghost"
          size="sm"
          className={confirm ? "text-danger" : undefined}
          onBlur={disarm}
          disabled={deleting}
          onClick={() => {
            if (!confirm) return arm();
            disarm();
            onDelete();
          }}
        >
          {confirm ? "Confirm?" : "Delete"}
        </Button>
      </div>
    </div>
  );
}

export interface NotesPanelProps {
  sourceId: string;
  notes: Note[] | undefined;
  loading: boolean;
  projects: NoteProject[];
  projectsLoading: boolean;
  defaultProject: number | null;
}

export function NotesPanel({ sourceId, notes, loading, projects, projectsLoading, defaultProject }: NotesPanelProps) {
  const client = useQueryClient();
  const [adding, setAdding] = useState(false);
  const [editingId, setEditingId] = useState<number | null>(null);
  const [deleteError, setDeleteError] = useState<string | null>(null);
  const [deleting, setDeleting] = useState(false);
  const editing = editingId !== null ? notes?.find((n) => n.id === editingId) : undefined;
  const formOpen = adding || editingId !== null;

  const afterSave = () => {
    void invalidateNotes(client);
    setAdding(false);
    setEditingId(null);
    setDeleteError(null);
  };

  const remove = async (id: number) => {
    if (deleting) return;
    setDeleting(true);
    try {
      await deleteNote(id);
      void invalidateNotes(client);
    } catch (err) {
      setDeleteError(errorText(err, "Failed to delete the note."));
    } finally {
      setDeleting(false);
    }
  };

  const formProps = { sourceId, projects, projectsLoading, defaultProject, onCancel: () => (setAdding(false), setEditingId(null)), onSaved: afterSave };
  return (
    <div className="flex flex-col gap-3">
      <div className="flex items-center justify-between">
        <h3 className="font-semibold">Notes</h3>
        {!formOpen && (
          <Button variant="muted" size="sm" onClick={() => (setDeleteError(null), setAdding(true))}>
            + Add note
          </Button>
        )}
      </div>
      {adding && editingId === null && <NoteForm {...formProps} />}
      {editing && <NoteForm key={editing.id} {...formProps} note={editing} />}
      {deleteError && <p className="text-center text-sm text-danger">{deleteError}</p>}
      {loading ? (
        <div role="status" aria-label="Loading" className="flex justify-center py-4">
          <LogoMark size={32} className="animate-pulse" />
        </div>
      ) : (
        <>
          {(notes ?? []).length === 0 && !formOpen && <p className="text-sm text-muted">No notes yet. Add one above.</p>}
          {(notes ?? []).map((n) => (
            <NoteCard
              key={n.id}
              note={n}
              projects={projects}
              deleting={deleting}
              onEdit={() => (setDeleteError(null), setAdding(false), setEditingId(n.id))}
              onDelete={() => void remove(n.id)}
            />
          ))}
        </>
      )}
    </div>
  );
}
