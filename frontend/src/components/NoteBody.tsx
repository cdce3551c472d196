// Notes: CommonMark (no tables, strikethrough, task lists, footnotes or bare links) with TeX
// mathematics. Raw HTML shows as text; link and image URLs stay only when relative or http(s),
// irc(s), mailto or xmpp. Formulas are taken out before parsing so that Markdown never sees
// their backslashes and underscores, and put back as TexText inside text blocks.
import ReactMarkdown, { defaultUrlTransform, type Components } from "react-markdown";
import type { Element, ElementContent, Root, RootContent } from "hast";
import { TexText } from "./TexText";
import { protectMath, restoreMath } from "../lib/tex/scan";

export { listNotes, getNote, createNote, updateNote, deleteNote, scopedQuery } from "../lib/api/notes";
export { formatNoteDate, noteDisplayDate } from "../lib/noteDate";

const TEXT_BLOCKS = new Set(["p", "li", "h1", "h2", "h3", "h4", "h5", "h6", "blockquote"]);
const LEAVE_ALONE = new Set(["code", "pre"]);
const TEX_TAG = "nv-tex";

// Text inside a text block (not in code) becomes an nv-tex element drawn by TexText; any other
// text only gets its formulas back as written.
function rehypeMath(math: string[]) {
  return () => (tree: Root) => {
    const walk = (node: Root | Element, inBlock: boolean) => {
      node.children = node.children.map((child: RootContent | ElementContent) => {
        if (child.type === "text") {
          const value = restoreMath(child.value, math);
          if (!inBlock) return { ...child, value };
          return { type: "element", tagName: TEX_TAG, properties: { dataTex: value }, children: [] } as Element;
        }
        if (child.type === "element") {
          if (LEAVE_ALONE.has(child.tagName)) return child;
          walk(child, inBlock || TEXT_BLOCKS.has(child.tagName));
        }
        return child;
      }) as typeof node.children;
    };
    walk(tree, false);
  };
}

export function NoteBody({ content, className, forceInline = false }: { content: string; className?: string; forceInline?: boolean }) {
  const { text, math } = protectMath(content ?? "");
  const components = {
    [TEX_TAG]: ({ node }: { node?: Element }) => <TexText forceInline={forceInline}>{String(node?.properties?.dataTex ?? "")}</TexText>,
  } as unknown as Components;
  return (
    <div className={`note-markdown ${className ?? ""}`}>
      <ReactMarkdown rehypePlugins={[rehypeMath(math)]} components={components} urlTransform={defaultUrlTransform}>
        {text}
      </ReactMarkdown>
    </div>
  );
}

export function NoteBodyInline({ content, className, forceInline = true }: { content: string; className?: string; forceInline?: boolean }) {
  return <NoteBody content={content} className={className} forceInline={forceInline} />;
}
