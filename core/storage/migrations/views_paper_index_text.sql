DROP VIEW IF EXISTS paper_index_text;

CREATE VIEW paper_index_text AS
SELECT
    v.paper_id  AS paper_id,
    v.source_id AS source_id,
    v.version   AS version,
    v.full_text AS full_text
FROM papers v
WHERE COALESCE(v.full_text, '') != '';

DROP TRIGGER IF EXISTS papers_fts_meta_ai;
CREATE TRIGGER papers_fts_meta_ai AFTER INSERT ON PAPER_META
    WHEN COALESCE(new.FULL_TEXT, '') != ''
BEGIN
    DELETE FROM papers_fts WHERE rowid = new.PAPER_ID;
    INSERT INTO papers_fts (rowid, source_id, version, full_text)
    SELECT paper_id, source_id, version, full_text FROM paper_index_text
     WHERE paper_id = new.PAPER_ID;
END;

DROP TRIGGER IF EXISTS papers_fts_meta_au;
CREATE TRIGGER papers_fts_meta_au AFTER UPDATE OF FULL_TEXT ON PAPER_META
    WHEN old.FULL_TEXT IS NOT new.FULL_TEXT
BEGIN
    DELETE FROM papers_fts WHERE rowid = new.PAPER_ID;
    INSERT INTO papers_fts (rowid, source_id, version, full_text)
    SELECT paper_id, source_id, version, full_text FROM paper_index_text
     WHERE paper_id = new.PAPER_ID;
END;

DROP TRIGGER IF EXISTS papers_fts_meta_ad;
CREATE TRIGGER papers_fts_meta_ad AFTER DELETE ON PAPER_META
    WHEN COALESCE(old.FULL_TEXT, '') != ''
BEGIN
    DELETE FROM papers_fts WHERE rowid = old.PAPER_ID;
END;
