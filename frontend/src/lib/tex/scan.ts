// Finding mathematics in text. At each position display mathematics ($$…$$, shortest run,
// line breaks allowed) wins over inline mathematics ($…$: no blank after the opening sign or
// before the closing one, no dollar sign or line break inside), so "$5 and $10" is no formula.

export type TexPiece = { kind: "text"; text: string } | { kind: "math"; source: string; tex: string; display: boolean };

const DISPLAY = String.raw`\$\$([\s\S]+?)\$\$`;
const INLINE = String.raw`\$([^\s$](?:[^$\n]*[^\s$])?)\$`;
const MATH = new RegExp(`${DISPLAY}|${INLINE}`, "g");

export function scanTex(text: string): TexPiece[] {
  const pieces: TexPiece[] = [];
  let last = 0;
  const pushText = (t: string) => {
    if (t === "") return;
    const prev = pieces[pieces.length - 1];
    if (prev?.kind === "text") prev.text += t;
    else pieces.push({ kind: "text", text: t });
  };
  for (const m of text.matchAll(MATH)) {
    pushText(text.slice(last, m.index));
    last = m.index + m[0].length;
    const display = m[1] !== undefined;
    const tex = display ? m[1] : m[2];
    // Only white space between the signs stays as written.
    if (tex.trim() === "") pushText(m[0]);
    else pieces.push({ kind: "math", source: m[0], tex, display });
  }
  pushText(text.slice(last));
  return pieces;
}

// Notes: code first (fenced, then inline), so dollar signs inside code are never mathematics;
// each formula becomes U+E000 index U+E001 for the Markdown parser to carry through.
const PROTECT = new RegExp("```[\\s\\S]*?```|`[^`\\n]*`|" + `${DISPLAY}|${INLINE}`, "g");
export const OPEN = "\uE000";
export const CLOSE = "\uE001";

export function protectMath(content: string): { text: string; math: string[] } {
  const math: string[] = [];
  const text = content.replace(PROTECT, (m: string) => {
    if (m.startsWith("`")) return m;
    math.push(m);
    return `${OPEN}${math.length - 1}${CLOSE}`;
  });
  return { text, math };
}

const PLACEHOLDER = /\uE000(\d+)\uE001/g;

// A placeholder whose index is unknown becomes empty.
export function restoreMath(text: string, math: string[]): string {
  return text.replace(PLACEHOLDER, (_m, i: string) => math[Number(i)] ?? "");
}
