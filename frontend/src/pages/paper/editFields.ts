// The edit dialog's text rules: what a PDF selection inserts, and how the list fields split.

// Soft hyphens break words at line ends in typeset PDFs; the word is joined again.
export function cleanSelection(text: string): string {
  return text.replace(/\u00ad\s*/g, "").replace(/\s+/g, " ").trim();
}

export function insertSelection(field: string, selection: string, separator: string): string {
  const base = field.replace(/\s+$/, "");
  if (base === "") return selection;
  const mark = separator.trim();
  if (mark !== "" && base.endsWith(mark)) return `${base} ${selection}`;
  return `${base}${separator}${selection}`;
}

export function splitList(text: string, separator: ";" | ","): string[] {
  const seen = new Set<string>();
  for (const part of text.split(separator)) {
    const t = part.trim();
    if (t !== "") seen.add(t);
  }
  return [...seen];
}

export const orNull = (text: string): string | null => (text.trim() === "" ? null : text.trim());
