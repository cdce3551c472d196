// One highlight in the paper page's list, every version and project included; a record whose
// anchor does not parse is listed without page or colour and is never drawn.
import { useState } from "react";
import { useQueryClient } from "@tanstack/react-query";
import { Button, Card } from "../ui";
import { invalidateAnnotations } from "../../lib/cache";
import { onCtrlEnter } from "../../lib/shortcuts";
import { parseAnchor, recolor } from "../../lib/pdf/anchor";
import { updateAnnotation, type Annotation } from "../../lib/pdf/annotations";
import { ColorSwatches, CommentBox, isStale } from "./EditPopover";

export function AnnotationCard({ annotation, deleting, busy, onDelete }: { annotation: Annotation; deleting: boolean; busy: boolean; onDelete: () => void }) {
  const client = useQueryClient();
  const anchor = parseAnchor(annotation.anchor);
  const [expanded, setExpanded] = useState(false);
  const [editing, setEditing] = useState(false);
  const [opened, setOpened] = useState({ comment: "", color: "" });
  const [comment, setComment] = useState("");
  const [color, setColor] = useState("");
  const [saving, setSaving] = useState(false);
  const [failed, setFailed] = useState(false);
  const quote = anchor?.quote ?? "";
  const long = quote.length > 160;
  const recordComment = annotation.comment ?? "";
  const recordColor = anchor?.color ?? "";

  const stale = editing && isStale(annotation, opened);
  const canSave = !saving && !stale && (comment !== recordComment || color !== recordColor);
  const startEdit = () => {
    setOpened({ comment: recordComment, color: recordColor });
    setComment(recordComment);
    setColor(recordColor);
    setFailed(false);
    setEditing(true);
  };
  const cancel = () => {
    setComment(recordComment);
    setColor(recordColor);
    setFailed(false);
    setEditing(false);
  };
  const save = async () => {
    if (!canSave) return;
    setSaving(true);
    setFailed(false);
    try {
      await updateAnnotation(annotation.id, comment, anchor && color !== opened.color ? recolor(anchor, color) : null);
      setOpened({ comment, color });
      await invalidateAnnotations(client);
      setEditing(false);
    } catch {
      setFailed(true);
    } finally {
      setSaving(false);
    }
  };

  return (
    <Card variant="translucent" className="flex gap-2 p-3 text-sm" data-testid="annotation-card">
      <span className="mt-1 h-2.5 w-2.5 shrink-0 rounded-full" style={{ background: anchor?.color ?? "var(--color-muted)" }} />
      <div className="min-w-0 flex-1">
        {quote && <p className={`italic ${long && !expanded ? "line-clamp-3" : ""}`}>“{quote}”</p>}
        {long && (
          <button type="button" className="text-xs text-accent" onClick={() => setExpanded((e) => !e)}>
            {expanded ? "Show less" : "Show more"}
          </button>
        )}
        {!editing && recordComment && <p className="whitespace-pre-wrap">{recordComment}</p>}
        {editing && (
          <div className="mt-2 flex flex-col gap-2" onKeyDown={onCtrlEnter(() => void save())}>
            <CommentBox value={comment} onChange={setComment} />
            {anchor && <ColorSwatches value={color} onChange={setColor} />}
            {stale && <p className="text-xs text-danger">Annotation was updated elsewhere. Cancel to reload before saving.</p>}
            {!stale && failed && <p className="text-xs text-danger">Couldn't save. Try again.</p>}
            <div className="flex gap-2">
              <Button size="sm" disabled={!canSave} onClick={() => void save()}>
                {saving ? "Saving…" : "Save"}
              </Button>
              <Button variant="ghost" size="sm" onClick={cancel}>
                Cancel
              </Button>
            </div>
          </div>
        )}
        <div className="mt-1 flex items-center gap-2 text-xs text-muted">
          {anchor && <span>p. {anchor.page}</span>}
          {!editing && (
            <Button variant="ghost" size="sm" disabled={deleting || saving} onClick={startEdit}>
              {recordComment ? "Edit" : "Add comment"}
            </Button>
          )}
          <Button variant="ghost" size="sm" disabled={busy || saving} onClick={onDelete}>
            {deleting ? "Deleting…" : "Delete"}
          </Button>
        </div>
      </div>
    </Card>
  );
}
