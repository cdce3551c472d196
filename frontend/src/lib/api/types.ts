// Records as the pages read them; the back end sends more fields than these.

export interface Paper {
  paper_id?: number;
  source_id: string;
  source_fk: number;
  version?: number;
  title: string;
  url?: string | null;
  published?: string | null;
  updated?: string | null;
  category?: string | null;
  categories?: string[] | null;
  doi?: string | null;
  journal_ref?: string | null;
  comment?: string | null;
  summary?: string | null;
  authors: string[];
  tags?: string[] | null;
  has_pdf: boolean;
  source?: string | null;
  pdf_path?: string | null;
  full_text?: string | null;
  downloaded_source?: boolean | number | null;
  created_at?: string | null;
  updated_at?: string | null;
}

export type ProjectStatus = "active" | "archived" | "deleted";

export interface Project {
  id: number;
  name: string;
  description: string;
  color_hex: string | null;
  project_tags: string[];
  source_ids: string[];
  paper_count: number;
  status?: ProjectStatus;
  created_at?: string;
  updated_at?: string;
  archived_at?: string | null;
  share_id: string | null;
}

export interface Note {
  id: number;
  uuid?: string;
  source_id?: string;
  source_fk?: number;
  paper_id?: number | null;
  paper_id_fk?: number | null;
  project_id: number | null;
  title: string;
  content: string;
  created_at: string;
  updated_at: string;
}

// A search hit of the arXiv and OpenAlex searches; also what the PDF preview page opens.
export interface SearchResult {
  source_id: string;
  version: number | null;
  title: string;
  summary: string;
  authors: string[];
  published: string;
  paper_url: string;
  primary_category: string;
  entry_id: string;
}

export interface Stats {
  paper_count: number;
  pdf_count: number;
  category_count: number;
  tag_count: number;
  recent_papers: Paper[];
}
