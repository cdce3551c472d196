// How a paper is named and linked by its identity.
import type { Paper } from "./api/types";

const DOI_RESOLVER = "https://doi.org/";

type Identity = Pick<Paper, "source_id"> & Partial<Pick<Paper, "source" | "doi" | "url">>;

export function sourceLabel(p: Identity): string | null {
  const id = p.source_id ?? "";
  if (p.source === "arxiv" || id.startsWith("arxiv:")) return `arXiv:${id.replace(/^arxiv:/, "")}`;
  if (p.source === "openalex" || id.startsWith("openalex:")) return `OpenAlex:${id.replace(/^openalex:/, "")}`;
  if (id.startsWith("doi:")) return `DOI:${id.slice(4)}`;
  if (id.startsWith("local:")) return "Local";
  return id === "" ? null : id;
}

// New form 2312.00752, old form hep-th/9901001 or math.GT/0309136 (the archive in lower case,
// the subject class two capitals, as real identifiers and the back end's recognizer have it),
// either with an optional version.
const ARXIV_ID = /^(?:\d{4}\.\d{4,5}|[a-z][a-z-]+(?:\.[A-Z]{2})?\/\d{7})(?:v\d+)?$/;

export function isArxivId(text: string): boolean {
  return ARXIV_ID.test(text);
}

export function isArxivPaper(p: Pick<Paper, "source_id">): boolean {
  return p.source_id.startsWith("arxiv:");
}

export function isHttpUrl(text: string | null | undefined): text is string {
  return typeof text === "string" && /^https?:\/\//i.test(text);
}

export function externalLink(p: Identity): string | null {
  if (p.doi) return DOI_RESOLVER + p.doi;
  return isHttpUrl(p.url) ? p.url : null;
}
