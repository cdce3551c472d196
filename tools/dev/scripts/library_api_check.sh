#!/bin/sh
# A day in the library through the built norvex-dev, request by request on a new data
# directory: a project, papers added to it, tags, a note and an annotation, a paper to the trash
# and back, and everything read back. Papers are seeded with sqlite3 the way a metadata source
# stores them, since adding one through the routes needs a network source.
set -u
tool="$1"
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
export NORVEX_DATA_DIR="$dir/data"
db="$NORVEX_DATA_DIR/papers.db"

fail() { echo "library_api_check: $*" >&2; exit 1; }
# The answer of a request that must succeed.
api() {
    out=$("$tool" api "$@") || fail "$1 $2 exited $?: $out"
    printf '%s' "$out"
}
# One value of a JSON answer, by a Python expression over `a`.
pick() { printf '%s' "$1" | python3 -c "import json,sys; a=json.load(sys.stdin); print(json.dumps($2))"; }
expect() { [ "$1" = "$2" ] || fail "$3: got $1, want $2"; }

api GET /api/stats >/dev/null  # creates and migrates the library
for n in 1 2; do
    sqlite3 "$db" "
      INSERT INTO PAPER_ROOTS (SOURCE_ID) VALUES ('arxiv:2401.0000$n');
      INSERT INTO PAPER (SOURCE_ID, VERSION, TITLE, HAS_PDF, SOURCE_FK)
        SELECT SOURCE_ID, 1, 'Paper $n', 0, SOURCE_FK FROM PAPER_ROOTS WHERE SOURCE_ID = 'arxiv:2401.0000$n';
      INSERT INTO PAPER_META (PAPER_ID, PUBLISHED, SUMMARY, PROVIDER, AUTHORS)
        SELECT PAPER_ID, '2024-01-0$n', '', 'arxiv', '[\"Ada Lovelace\"]' FROM PAPER
        WHERE SOURCE_ID = 'arxiv:2401.0000$n';" || fail "seeding paper $n"
done

r=$(api POST /api/projects '{"name":"Thesis","project_tags":["reading-list"]}')
project=$(pick "$r" 'a["project"]["id"]')
r=$(api POST "/api/projects/$project/papers/bulk" '{"source_ids":["arxiv:2401.00001","arxiv:2401.00002"]}')
expect "$r" '{"ok":true,"failed":[]}' "bulk add"
r=$(api POST /api/papers/arxiv:2401.00001/tags '{"tags":["ml"," Vision "]}')
expect "$(pick "$r" 'a["tags"]')" '["ml", "Vision"]' "tags"
r=$(api POST /api/notes '{"source_id":"arxiv:2401.00001","title":"Idea","content":"check eq. 3"}')
note=$(pick "$r" 'a["id"]')
r=$(api POST /api/annotations '{"source_id":"arxiv:2401.00001","anchor":"{\"page\":1}","comment":"key claim"}')
annotation=$(pick "$r" 'a["id"]')
api PUT /api/reading-status/arxiv:2401.00001 '{"status":"reading"}' >/dev/null

expect "$(api DELETE /api/papers/arxiv:2401.00002)" '{"deleted":"arxiv:2401.00002"}' "trash"
r=$(api GET /api/trash)
expect "$(pick "$r" '[p["source_id"] for p in a["papers"]]')" '["arxiv:2401.00002"]' "trash listing"
r=$(api GET "/api/projects/$project")
expect "$(pick "$r" 'a["paper_count"]')" 1 "project while the paper is in the trash"
r=$(api POST /api/trash/arxiv:2401.00002/restore)
expect "$(pick "$r" 'a["project_fks"]')" "[$project]" "restore"

r=$(api GET "/api/projects/$project")
expect "$(pick "$r" '[a["name"], a["paper_count"], a["source_ids"]]')" \
    '["Thesis", 2, ["arxiv:2401.00001", "arxiv:2401.00002"]]' "project read back"
r=$(api GET /api/tags/ml)
expect "$(pick "$r" '[p["source_id"] for p in a["papers"]]')" '["arxiv:2401.00001"]' "tag page"
r=$(api GET "/api/notes/$note")
expect "$(pick "$r" '[a["note"]["title"], a["note"]["content"]]')" '["Idea", "check eq. 3"]' "note"
r=$(api GET '/api/annotations?source_id=arxiv:2401.00001')
expect "$(pick "$r" '[[x["id"], x["comment"]] for x in a["annotations"]]')" "[[$annotation, \"key claim\"]]" "annotation"
expect "$(api GET /api/reading-status)" '{"statuses":{"arxiv:2401.00001":"reading"}}' "reading status"
r=$(api GET /api/trash)
expect "$(pick "$r" 'a["papers"]')" '[]' "empty trash"

# A failure comes back as the route error with exit status 1.
out=$("$tool" api POST /api/notes '{"source_id":"arxiv:none"}'); code=$?
expect "$code" 1 "exit status of a route error"
expect "$out" '{"status":404,"detail":"Paper arxiv:none not found"}' "route error"
echo ok
