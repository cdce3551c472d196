// The edit dialog of the paper page: not modal, at the window's right edge, so text can be
// selected in the PDF behind it and inserted into a field with one click.
import { useEffect, useRef, useState, type FormEvent } from "react";
import { TextCursorInput } from "lucide-react";
import { Modal } from "../../components/Modal";
import { TextArea, TextInput } from "../../components/forms";
import { Button } from "../../components/ui";
import { errorText } from "../../lib/backend";
import { repairPaper } from "../../lib/api/papers";
import type { Paper } from "../../lib/api/types";
import { submitFormOnCtrlEnter } from "../../lib/shortcuts";
import { cleanSelection, insertSelection, orNull, splitList } from "./editFields";

type FieldKey = "title" | "authors" | "published" | "category" | "doi" | "url" | "summary" | "tags";
type Fields = Record<FieldKey, string>;

interface FieldDef {
  key: FieldKey;
  label: string;
  suffix?: string;
  required?: boolean;
  separator?: string;
  area?: number;
  type?: string;
  placeholder?: string;
}

const FIELDS: FieldDef[] = [
  { key: "title", label: "Title", required: true, separator: " ", area: 80, placeholder: "e.g. Attention Is All You Need" },
  { key: "authors", label: "Authors", suffix: "(semicolon-separated)", required: true, separator: "; ", area: 80, placeholder: "Ada Lovelace; Alan Turing; Grace Hopper" },
  { key: "published", label: "Published", required: true, type: "date" },
  { key: "category", label: "Category", separator: " ", placeholder: "e.g. cs.LG" },
  { key: "doi", label: "DOI", separator: " ", placeholder: "e.g. 10.48550/arXiv.1706.03762" },
  { key: "url", label: "URL", separator: " ", placeholder: "https://…" },
  { key: "summary", label: "Abstract", separator: " ", area: 100, placeholder: "Paper abstract…" },
  { key: "tags", label: "Tags", suffix: "(comma-separated)", separator: ", ", placeholder: "e.g. transformers, nlp" },
];

function initialFields(p: Paper): Fields {
  return {
    title: p.title ?? "",
    authors: (p.authors ?? []).join("; "),
    published: (p.published ?? "").split("T")[0],
    category: p.category ?? "",
    doi: p.doi ?? "",
    url: p.url ?? "",
    summary: p.summary ?? "",
    tags: (p.tags ?? []).join(", "),
  };
}

function insidePdfPage(node: Node | null): boolean {
  const el = node && node.nodeType === Node.TEXT_NODE ? node.parentElement : (node as Element | null);
  return !!el?.closest?.(".react-pdf__Page");
}

// Only a selection lying wholly in the PDF's pages counts; one running into the side pane does not.
export function currentPdfSelection(): string {
  const sel = document.getSelection();
  if (!sel || sel.isCollapsed || sel.rangeCount === 0) return "";
  const range = sel.getRangeAt(0);
  if (!insidePdfPage(range.startContainer) || !insidePdfPage(range.endContainer)) return "";
  return cleanSelection(sel.toString());
}

export interface EditPaperDialogProps {
  paper: Paper;
  onClose: () => void;
  onSaved: (answer: unknown) => void;
}

export function EditPaperDialog({ paper, onClose, onSaved }: EditPaperDialogProps) {
  const [fields, setFields] = useState<Fields>(() => initialFields(paper));
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [pdfSelection, setPdfSelection] = useState(() => currentPdfSelection());
  const titleRef = useRef<HTMLTextAreaElement>(null);

  useEffect(() => {
    const update = () => setPdfSelection(currentPdfSelection());
    document.addEventListener("selectionchange", update);
    return () => document.removeEventListener("selectionchange", update);
  }, []);

  const set = (key: FieldKey, value: string) => {
    setFields((f) => ({ ...f, [key]: value }));
    setError(null);
  };

  const submit = async (e?: FormEvent) => {
    e?.preventDefault();
    if (saving) return;
    const authors = splitList(fields.authors, ";");
    const problem = !fields.title.trim()
      ? "Title is required."
      : !fields.published
        ? "Published date is required."
        : authors.length === 0
          ? "At least one author is required."
          : null;
    if (problem) return setError(problem);
    const tags = splitList(fields.tags, ",");
    setSaving(true);
    try {
      const answer = await repairPaper(paper.source_fk, {
        title: fields.title.trim(),
        authors,
        published: fields.published,
        summary: fields.summary.trim(),
        category: orNull(fields.category),
        doi: orNull(fields.doi),
        url: orNull(fields.url),
        tags: tags.length > 0 ? tags : null,
      });
      onSaved(answer);
      onClose();
    } catch (err) {
      setError(errorText(err, "Failed to save changes"));
    } finally {
      setSaving(false);
    }
  };

  const blocked = saving || !fields.title.trim() || !fields.published || !fields.authors.trim();
  const insertTip = pdfSelection ? "Insert text selected in the PDF" : "Select text in the PDF first";

  return (
    <Modal
      open
      onClose={onClose}
      title="Edit Paper"
      size="xl"
      modal={false}
      onOpenAutoFocus={(e) => {
        e.preventDefault();
        // Moving the focus would drop a selection the user made in the PDF.
        if (!currentPdfSelection()) titleRef.current?.focus();
      }}
    >
      <form onSubmit={submit} onKeyDown={submitFormOnCtrlEnter} className="flex flex-col gap-3">
        <div className="flex flex-col gap-3 overflow-y-auto pr-1" style={{ maxHeight: "60vh" }}>
          {FIELDS.map((f) => {
            const id = `edit-paper-${f.key}`;
            const common = {
              id,
              value: fields[f.key],
              placeholder: f.placeholder,
              "aria-required": f.required || undefined,
            };
            return (
              <div key={f.key} className="flex flex-col gap-1">
                <div className="flex items-center gap-1 text-xs font-medium text-muted">
                  <label htmlFor={id}>
                    {f.label}
                    {f.suffix && <span className="ml-1 font-normal">{f.suffix}</span>}
                    {f.required && <span className="ml-0.5 text-danger">*</span>}
                  </label>
                  {f.separator !== undefined && (
                    <button
                      type="button"
                      className="ml-auto rounded p-0.5 hover:text-accent disabled:opacity-40"
                      aria-label="Insert text selected in the PDF"
                      title={insertTip}
                      disabled={!pdfSelection}
                      onMouseDown={(e) => e.preventDefault()}
                      onClick={() => set(f.key, insertSelection(fields[f.key], pdfSelection, f.separator!))}
                    >
                      <TextCursorInput size={13} />
                    </button>
                  )}
                </div>
                {f.area ? (
                  <TextArea
                    {...common}
                    ref={f.key === "title" ? titleRef : undefined}
                    style={{ minHeight: f.area }}
                    onChange={(e) => set(f.key, e.target.value)}
                  />
                ) : (
                  <TextInput {...common} type={f.type ?? "text"} onChange={(e) => set(f.key, e.target.value)} />
                )}
              </div>
            );
          })}
        </div>
        <p role="status" aria-live="polite" className="min-h-[1.25rem] truncate text-sm text-danger">
          {error ?? ""}
        </p>
        <div className="flex justify-end gap-2">
          <Button variant="muted" onClick={onClose} disabled={saving}>
            Cancel
          </Button>
          <Button type="submit" disabled={blocked}>
            {saving ? "Saving…" : "Save Changes"}
          </Button>
        </div>
      </form>
    </Modal>
  );
}
