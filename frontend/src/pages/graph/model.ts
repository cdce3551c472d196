// The graph page's data and what its filters make of them: the index built once per answer,
// the match of a filter, the texts of the no-match overlay and of the tooltip, and the opacity
// of every element. Pure functions, so the page and the canvas share them and tests see them.

export interface GraphPaper {
  id: string;
  source_fk: number;
  source_id: string;
  label: string;
  category: string | null;
  tags: string[];
  tag_keys: string[];
  has_pdf: boolean;
  published: string | null;
  url?: string | null;
  doi?: string | null;
  summary: string | null;
  project_ids: number[];
  author_keys: string[];
}
export interface GraphAuthor {
  id: string;
  author_id: number;
  label: string;
  paper_count: number;
}
export interface GraphTag {
  id: string;
  key: string;
  label: string;
  paper_count: number;
}
export interface GraphProject {
  id: number;
  name: string;
  color: string;
  tags: string[];
  on_graph: boolean;
}
export interface GraphView {
  papers: GraphPaper[];
  authors: GraphAuthor[];
  tags: GraphTag[];
  projects: GraphProject[];
  edges: Array<{ source: string; target: string }>;
  categories: string[];
}

export type NodeType = "paper" | "author" | "tag";

export interface GraphIndex {
  papers: Map<string, GraphPaper>;
  authors: Map<string, GraphAuthor>;
  tags: Map<string, GraphTag>;
  projects: Map<number, GraphProject>;
  types: Map<string, NodeType>;
  neighboursByPaper: Map<string, string[]>;
  papersByNode: Map<string, string[]>;
}

export function buildIndex(view: GraphView): GraphIndex {
  const index: GraphIndex = {
    papers: new Map(view.papers.map((p) => [p.id, p])),
    authors: new Map(view.authors.map((a) => [a.id, a])),
    tags: new Map(view.tags.map((t) => [t.id, t])),
    projects: new Map(view.projects.map((p) => [p.id, p])),
    types: new Map(),
    neighboursByPaper: new Map(),
    papersByNode: new Map(),
  };
  for (const p of view.papers) index.types.set(p.id, "paper");
  for (const a of view.authors) index.types.set(a.id, "author");
  for (const t of view.tags) index.types.set(t.id, "tag");
  for (const e of view.edges) {
    let n = index.neighboursByPaper.get(e.source);
    if (!n) index.neighboursByPaper.set(e.source, (n = []));
    n.push(e.target);
    let p = index.papersByNode.get(e.target);
    if (!p) index.papersByNode.set(e.target, (p = []));
    p.push(e.source);
  }
  return index;
}

export interface TagRow {
  op: "AND" | "OR";
  tag: string;
}

export interface GraphFilter {
  showPapers: boolean;
  showAuthors: boolean;
  showTags: boolean;
  category: string;
  hasPdf: boolean;
  dateFrom: string;
  dateTo: string;
  title: string;
  author: string;
  isolate: boolean;
  projectNames: string[];
  projectTags: string[];
  tagRows: TagRow[];
}

export const DEFAULT_FILTER: GraphFilter = {
  showPapers: true,
  showAuthors: true,
  showTags: true,
  category: "",
  hasPdf: false,
  dateFrom: "",
  dateTo: "",
  title: "",
  author: "",
  isolate: false,
  projectNames: [],
  projectTags: [],
  tagRows: [],
};

export interface LayoutForces {
  center: number;
  repel: number;
  linkDistance: number;
  linkStrength: number;
}

export const DEFAULT_FORCES: LayoutForces = { center: 0.05, repel: 180, linkDistance: 70, linkStrength: 0.3 };

export interface GraphMatch {
  papers: Set<string>;
  authors: Set<string>;
  tags: Set<string>;
  hiddenTypes: Set<NodeType>;
  isolate: boolean;
  drawnCount: number;
}

export function tagExpression(rows: readonly TagRow[], keys: readonly string[]): boolean {
  if (rows.length === 0) return true;
  const has = (r: TagRow) => keys.includes(r.tag.trim().toLowerCase());
  let value = has(rows[0]);
  for (let i = 1; i < rows.length; i++) value = rows[i].op === "AND" ? value && has(rows[i]) : value || has(rows[i]);
  return value;
}

export function projectNameSet(view: GraphView, rows: readonly string[]): Set<number> | null {
  if (rows.length === 0) return null;
  const needles = rows.map((r) => r.toLowerCase());
  return new Set(view.projects.filter((p) => needles.some((n) => p.name.toLowerCase().includes(n))).map((p) => p.id));
}

export function computeMatch(view: GraphView, index: GraphIndex, f: GraphFilter): GraphMatch {
  const category = f.category.trim().toLowerCase();
  const title = f.title.trim().toLowerCase();
  const author = f.author.trim().toLowerCase();
  const from = f.dateFrom.trim();
  const to = f.dateTo.trim();
  const byName = projectNameSet(view, f.projectNames);
  const tagSet = f.projectTags.length > 0 ? new Set(f.projectTags.map((t) => t.trim().toLowerCase())) : null;
  const projectHasTag = (id: number) => (index.projects.get(id)?.tags ?? []).some((t) => tagSet!.has(t.toLowerCase()));
  const papers = new Set<string>();
  for (const p of view.papers) {
    if (category && !(p.category ?? "").toLowerCase().includes(category)) continue;
    if (f.hasPdf && !p.has_pdf) continue;
    if (!tagExpression(f.tagRows, p.tag_keys)) continue;
    if (byName && !p.project_ids.some((id) => byName.has(id))) continue;
    if (tagSet && !p.project_ids.some(projectHasTag)) continue;
    if (title && !p.label.toLowerCase().includes(title)) continue;
    if (from && p.published && p.published < from) continue;
    if (to && p.published && p.published > to) continue;
    if (author && !p.author_keys.some((k) => k.includes(author))) continue;
    papers.add(p.id);
  }
  const authors = new Set<string>();
  const tags = new Set<string>();
  for (const id of papers) {
    for (const n of index.neighboursByPaper.get(id) ?? []) {
      const t = index.types.get(n);
      if (t === "author") authors.add(n);
      else if (t === "tag") tags.add(n);
    }
  }
  const hiddenTypes = new Set<NodeType>();
  if (!f.showPapers) hiddenTypes.add("paper");
  if (!f.showAuthors) hiddenTypes.add("author");
  if (!f.showTags) hiddenTypes.add("tag");
  const drawnCount = (f.showPapers ? papers.size : 0) + (f.showAuthors ? authors.size : 0) + (f.showTags ? tags.size : 0);
  return { papers, authors, tags, hiddenTypes, isolate: f.isolate, drawnCount };
}

export function visibleSet(m: GraphMatch): Set<string> {
  const out = new Set<string>();
  if (!m.hiddenTypes.has("paper")) for (const id of m.papers) out.add(id);
  if (!m.hiddenTypes.has("author")) for (const id of m.authors) out.add(id);
  if (!m.hiddenTypes.has("tag")) for (const id of m.tags) out.add(id);
  return out;
}

export function joinNames(names: string[]): string {
  if (names.length <= 1) return names[0] ?? "";
  return `${names.slice(0, -1).join(", ")} and ${names[names.length - 1]}`;
}

export interface Overlay {
  heading: string;
  text: string;
  singleAuthorHint: boolean;
}

// What the no-match overlay says, or null while something is drawn.
export function overlayFor(m: GraphMatch, f: GraphFilter, hideSingleAuthors: boolean): Overlay | null {
  if (m.drawnCount > 0) return null;
  if (m.papers.size === 0) {
    return { heading: "No matches", text: "No papers match the active filters.", singleAuthorHint: f.author.trim() !== "" && hideSingleAuthors };
  }
  const hidden: string[] = [];
  if (m.hiddenTypes.has("paper") && m.papers.size > 0) hidden.push("Papers");
  if (m.hiddenTypes.has("author") && m.authors.size > 0) hidden.push("Authors");
  if (m.hiddenTypes.has("tag") && m.tags.size > 0) hidden.push("Tags");
  const types = hidden.length === 0 ? "Every node type" : joinNames(hidden);
  return { heading: "Nothing to draw", text: `${types} ${hidden.length > 1 ? "are" : "is"} switched off under Filters › Visibility.`, singleAuthorHint: false };
}

// The change counter behind the stale dot: a fetch remembers the counter when it starts, and
// its data clear the mark only when nothing changed meanwhile.
export class StaleTracker {
  counter = 0;
  stale = false;
  private atFetch = 0;
  bump(): void {
    this.counter++;
    this.stale = true;
  }
  fetchStarted(): void {
    this.atFetch = this.counter;
  }
  dataArrived(): void {
    if (this.counter === this.atFetch) this.stale = false;
  }
}

export const STALE_FAMILIES = new Set(["stats", "papers", "paper", "projects", "project", "tags", "tag", "authors", "author"]);

const SUMMARY_CUT = 260;

export function cutSummary(text: string | null | undefined): string {
  const s = (text ?? "").replace(/\s+/g, " ").trim();
  if (s.length <= SUMMARY_CUT) return s;
  let head = s.slice(0, SUMMARY_CUT);
  const blank = head.lastIndexOf(" ");
  if (blank > SUMMARY_CUT * 0.6) head = head.slice(0, blank);
  return `${head.trimEnd()}…`;
}

export interface TooltipText {
  title: string;
  lines: string[];
  summary: string;
}

const papersWord = (n: number) => `${n} paper${n === 1 ? "" : "s"}`;

export function tooltipFor(id: string, index: GraphIndex, m: GraphMatch): TooltipText | null {
  const type = index.types.get(id);
  if (type === "paper") {
    const p = index.papers.get(id)!;
    const first = [p.category, p.published || "No publication date", p.has_pdf ? "PDF" : "No PDF"].filter(Boolean).join(" · ");
    const lines = [first];
    if (p.tags.length > 0) lines.push(p.tags.join(" · "));
    return { title: p.label || "(untitled)", lines, summary: cutSummary(p.summary) };
  }
  const rec = type === "author" ? index.authors.get(id) : type === "tag" ? index.tags.get(id) : undefined;
  if (!rec) return null;
  const n = rec.paper_count;
  const k = m.hiddenTypes.has("paper") ? 0 : (index.papersByNode.get(id) ?? []).filter((p) => m.papers.has(p)).length;
  const suffix = k === 0 && n !== 0 ? " (none shown)" : k > 0 && k !== n ? ` (${k} shown)` : "";
  return { title: rec.label || "(untitled)", lines: [`${type === "author" ? "Author" : "Tag"} · ${papersWord(n)}${suffix}`], summary: "" };
}

function inSet(m: GraphMatch, type: NodeType, id: string): boolean {
  return type === "paper" ? m.papers.has(id) : type === "author" ? m.authors.has(id) : m.tags.has(id);
}

// Opacity of a node: hidden types vanish, non-matching elements fade (or vanish when isolated),
// and while papers are selected everything not related to them steps back.
export function nodeOpacity(id: string, index: GraphIndex, m: GraphMatch, selected: ReadonlySet<string>, related: ReadonlySet<string>): number {
  const type = index.types.get(id);
  if (!type || m.hiddenTypes.has(type)) return 0;
  if (!inSet(m, type, id)) return m.isolate ? 0 : 0.08;
  if (selected.size === 0) return 1;
  return related.has(id) ? 1 : 0.28;
}

export function edgeOpacity(source: string, target: string, index: GraphIndex, m: GraphMatch, selected: ReadonlySet<string>, related: ReadonlySet<string>): number {
  const ts = index.types.get(source);
  const tt = index.types.get(target);
  if (!ts || !tt || m.hiddenTypes.has(ts) || m.hiddenTypes.has(tt)) return 0;
  if (!inSet(m, ts, source) || !inSet(m, tt, target)) return m.isolate ? 0 : 0.08;
  if (selected.size === 0) return 1;
  return related.has(source) || related.has(target) ? 1 : 0.28;
}

// Selected papers and the authors and tags next to them.
export function relatedTo(selected: ReadonlySet<string>, index: GraphIndex): Set<string> {
  const out = new Set<string>();
  for (const id of selected) {
    if (!index.papers.has(id)) continue;
    out.add(id);
    for (const n of index.neighboursByPaper.get(id) ?? []) out.add(n);
  }
  return out;
}
