// A word-level difference of two texts, for the changed fields, notes and annotations of a
// history entry.

export type DiffKind = "same" | "add" | "del";
export interface DiffPiece {
  kind: DiffKind;
  text: string;
}

// Past this many table cells the texts are shown as one removal and one addition: the table
// would cost more memory than the view is worth.
const MAX_CELLS = 1_000_000;

export function tokenize(text: string): string[] {
  return text.match(/\s+|\S+/g) ?? [];
}

function push(out: DiffPiece[], kind: DiffKind, text: string) {
  const last = out[out.length - 1];
  if (last && last.kind === kind) last.text += text;
  else out.push({ kind, text });
}

export function wordDiff(before: string, after: string): DiffPiece[] {
  const a = tokenize(before);
  const b = tokenize(after);
  if (a.length * b.length > MAX_CELLS) {
    const out: DiffPiece[] = [];
    if (before !== "") out.push({ kind: "del", text: before });
    if (after !== "") out.push({ kind: "add", text: after });
    return out;
  }
  // lcs[i][j]: the longest common subsequence of a[i..] and b[j..], in one flat array.
  const w = b.length + 1;
  const lcs = new Uint32Array((a.length + 1) * w);
  for (let i = a.length - 1; i >= 0; i--) {
    for (let j = b.length - 1; j >= 0; j--) {
      lcs[i * w + j] = a[i] === b[j] ? lcs[(i + 1) * w + j + 1] + 1 : Math.max(lcs[(i + 1) * w + j], lcs[i * w + j + 1]);
    }
  }
  const out: DiffPiece[] = [];
  let i = 0;
  let j = 0;
  while (i < a.length && j < b.length) {
    if (a[i] === b[j]) {
      push(out, "same", a[i]);
      i++;
      j++;
    } else if (lcs[(i + 1) * w + j] >= lcs[i * w + j + 1]) {
      push(out, "del", a[i++]);
    } else {
      push(out, "add", b[j++]);
    }
  }
  while (i < a.length) push(out, "del", a[i++]);
  while (j < b.length) push(out, "add", b[j++]);
  return out;
}
