// The comment and colour of one highlight, edited where it was drawn. The popover remembers the
// values it opened with, so an edit made meanwhile elsewhere (another window, a peer) is never
// overwritten unseen.
import { useState } from "react";
import { Button } from "../ui";
import { onCtrlEnter } from "../../lib/shortcuts";
import { HIGHLIGHT_COLORS, parseAnchor, type AnnotationAnchor } from "../../lib/pdf/anchor";
import type { Annotation } from "../../lib/pdf/annotations";

export interface EditTarget {
  id: number;
  top: number;
  left: number;
  anchor: AnnotationAnchor;
  comment: string;
  color: string;
}

// Whether the record differs from the values an editor opened with (or is gone).
export function isStale(record: Annotation | undefined, opened: { comment: string; color: string }): boolean {
  if (!record) return true;
  return (record.comment ?? "") !== opened.comment || (parseAnchor(record.anchor)?.color ?? opened.color) !== opened.color;
}

export function CommentBox({ value, onChange }: { value: string; onChange: (v: string) => void }) {
  return (
    <textarea
      autoFocus
      rows={3}
      aria-label="Comment"
      placeholder="Add a comment…"
      className="rounded border border-border bg-surface2 p-1.5"
      value={value}
      onChange={(e) => onChange(e.target.value)}
    />
  );
}

export function ColorSwatches({ value, onChange }: { value: string; onChange: (c: string) => void }) {
  return (
    <div className="flex gap-1.5">
      {HIGHLIGHT_COLORS.map((c) => (
        <button
          key={c}
          type="button"
          aria-label={`Highlight color ${c}`}
          aria-pressed={value === c}
          className={`h-5 w-5 rounded-full border border-black/10 ${value === c ? "ring-2 ring-accent ring-offset-1" : ""}`}
          style={{ background: c }}
          onClick={() => onChange(c)}
        />
      ))}
    </div>
  );
}

export function EditPopover({
  target,
  annotations,
  busy,
  onSave,
  onDelete,
}: {
  target: EditTarget;
  annotations: Annotation[] | undefined;
  busy: "update" | "delete" | null;
  onSave: (comment: string, color: string) => void;
  onDelete: () => void;
}) {
  const [comment, setComment] = useState(target.comment);
  const [color, setColor] = useState(target.color);
  const stale = isStale(
    annotations?.find((a) => a.id === target.id),
    target,
  );
  const canSave = busy !== "update" && !stale && (comment !== target.comment || color !== target.color);
  const save = () => {
    if (canSave) onSave(comment, color);
  };
  return (
    <div
      role="dialog"
      aria-label="Highlight"
      className="fixed z-50 flex w-[280px] flex-col gap-2 rounded-md border border-border bg-panel p-3 text-sm shadow-lg"
      style={{ top: target.top, left: target.left }}
      onKeyDown={onCtrlEnter(save)}
    >
      {target.anchor.quote && <p className="line-clamp-3 italic">“{target.anchor.quote}”</p>}
      <CommentBox value={comment} onChange={setComment} />
      <ColorSwatches value={color} onChange={setColor} />
      {stale && <p className="text-xs text-danger">Annotation was updated elsewhere. Reopen it before saving.</p>}
      <div className="flex justify-end gap-2">
        <Button variant="ghost" size="sm" disabled={busy !== null} onClick={onDelete}>
          {busy === "delete" ? "Deleting…" : "Delete"}
        </Button>
        <Button size="sm" disabled={!canSave} onClick={save}>
          {busy === "update" ? "Saving…" : "Save"}
        </Button>
      </div>
    </div>
  );
}
