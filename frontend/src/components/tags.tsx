import { useRef, useState, type KeyboardEvent } from "react";
import { Link } from "react-router";
import { X } from "lucide-react";
import { Badge } from "./ui";

// The colours a project can take on the projects pages.
export const PROJECT_PALETTE = ["#5b8dee", "#4caf88", "#e8912d", "#748ffc", "#e05c6c", "#51cf66"] as const;

export function TagBadge({ label, className }: { label: string; className?: string }) {
  return (
    <Link
      to={`/tags/${encodeURIComponent(label)}`}
      onClick={(e) => e.stopPropagation()}
      className={`transition-opacity hover:opacity-80 ${className ?? ""}`}
    >
      <Badge>{label}</Badge>
    </Link>
  );
}

const has = (list: string[], tag: string) => list.some((t) => t.toLowerCase() === tag.toLowerCase());

// The list plus the text still in the field, when it is a new tag: lets a form keep a tag the
// user typed but did not confirm.
export function getTagsWithDraft(value: string[], draft: string): string[] {
  const t = draft.trim();
  return t !== "" && !has(value, t) ? [...value, t] : value;
}

export interface TagInputProps {
  value: string[];
  onChange: (tags: string[]) => void;
  placeholder?: string;
  id?: string;
  onDraftChange?: (draft: string) => void;
}

export function TagInput({ value, onChange, placeholder = "Add tag...", id, onDraftChange }: TagInputProps) {
  const [draft, setDraftState] = useState("");
  const field = useRef<HTMLInputElement>(null);
  const setDraft = (d: string) => {
    setDraftState(d);
    onDraftChange?.(d);
  };
  const commit = () => {
    const next = getTagsWithDraft(value, draft);
    if (next !== value) onChange(next);
    setDraft("");
  };
  const onKey = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key === "Enter") {
      e.preventDefault();
      commit();
    } else if (e.key === "Backspace" && draft === "" && value.length > 0) {
      onChange(value.slice(0, -1));
    }
  };
  return (
    <div
      className="flex w-full flex-wrap items-center gap-1 rounded-md border border-border bg-bg px-2 py-1 focus-within:border-accent"
      onClick={() => field.current?.focus()}
    >
      {value.map((tag) => (
        <span key={tag} className="inline-flex items-center gap-0.5 rounded-full border border-border px-1.5 text-xs">
          {tag}
          <button
            type="button"
            aria-label={`Remove ${tag}`}
            onMouseDown={(e) => e.preventDefault()}
            onClick={() => onChange(value.filter((t) => t !== tag))}
            className="text-muted hover:text-text"
          >
            <X size={12} />
          </button>
        </span>
      ))}
      <input
        ref={field}
        id={id}
        value={draft}
        onChange={(e) => setDraft(e.target.value)}
        onKeyDown={onKey}
        onBlur={commit}
        placeholder={value.length === 0 ? placeholder : undefined}
        autoCapitalize="off"
        autoCorrect="off"
        spellCheck={false}
        className="min-w-[6rem] flex-1 bg-transparent py-0.5 text-sm text-text outline-none placeholder:text-muted"
      />
    </div>
  );
}
