// The date shown on notes: the locale's short form of the first ten characters as a calendar
// date, or the input unchanged when they are not a real date.
export function formatNoteDate(text: string | null | undefined): string {
  if (!text) return "";
  const parts = text.slice(0, 10).split("-");
  const [y, m, d] = parts.map((s) => (/^\d+$/.test(s) ? Number(s) : NaN));
  if (parts.length !== 3 || [y, m, d].some((n) => !Number.isFinite(n))) return text;
  const date = new Date(y, m - 1, d);
  if (date.getFullYear() !== y || date.getMonth() !== m - 1 || date.getDate() !== d) return text;
  return date.toLocaleDateString(undefined, { year: "numeric", month: "short", day: "numeric" });
}

export function noteDisplayDate(note: { created_at: string; updated_at: string }): { date: string; edited: boolean } {
  const c = Date.parse(note.created_at);
  const u = Date.parse(note.updated_at);
  if (Number.isFinite(c) && Number.isFinite(u) && c !== u) return { date: note.updated_at, edited: true };
  return { date: note.created_at, edited: false };
}
