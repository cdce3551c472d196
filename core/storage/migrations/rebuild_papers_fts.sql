BEGIN;
 DROP TABLE papers_fts;
 CREATE VIRTUAL TABLE papers_fts USING fts5(source_id UNINDEXED, version UNINDEXED, full_text);
 INSERT INTO papers_fts (rowid, source_id, version, full_text)
 SELECT p.PAPER_ID, p.SOURCE_ID, p.VERSION, m.FULL_TEXT
 FROM PAPER p
 JOIN PAPER_META m ON m.PAPER_ID = p.PAPER_ID
 JOIN PAPER_ROOTS r ON r.SOURCE_FK = p.SOURCE_FK
 WHERE r.STATUS = 'active'
   AND COALESCE(m.FULL_TEXT, '') != '';
 COMMIT;
