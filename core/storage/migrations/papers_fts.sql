CREATE VIRTUAL TABLE IF NOT EXISTS papers_fts USING fts5(source_id UNINDEXED, version UNINDEXED, full_text);
