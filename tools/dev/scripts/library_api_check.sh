#!/usr/bin/env bash
# A day in the library through the built norvex-dev, request by request on a new data
# directory: papers added from the metadata sources (their loopback stand-ins), a project that
# takes them, tags, a note and an annotation, a paper to the trash and back, and everything
# read back.
set -u
tool="$1"
. "$(dirname "${BASH_SOURCE[0]}")/../../sources_fixtures/with_source_fixtures.sh" library_api_check "$2"

# The answer of a request that must succeed.
api() {
    out=$("$tool" api "$@") || fail "$1 $2 exited $?: $out"
    printf '%s' "$out"
}
# One value of a JSON answer, by a Python expression over `a`.
pick() { printf '%s' "$1" | python3 -c "import json,sys; a=json.load(sys.stdin); print(json.dumps($2))"; }
expect() { [ "$1" = "$2" ] || fail "$3: got $1, want $2"; }

api POST /api/arxiv/fetch '{"source_id": "2101.00001"}' >/dev/null
api POST /api/doi/save '{"doi": "10.1000/crossref.demo"}' >/dev/null
r=$(api GET /api/papers)
expect "$(pick "$r" 'sorted(p["source_id"] for p in a["papers"])')" \
    '["arxiv:2101.00001", "doi:10.1000/crossref.demo"]' "papers added"

r=$(api POST /api/projects '{"name":"Thesis","project_tags":["reading-list"]}')
project=$(pick "$r" 'a["project"]["id"]')
r=$(api POST "/api/projects/$project/papers/bulk" '{"source_ids":["arxiv:2101.00001","doi:10.1000/crossref.demo"]}')
expect "$r" '{"ok":true,"failed":[]}' "bulk add"
r=$(api POST /api/papers/arxiv:2101.00001/tags '{"tags":["ml"," Vision "]}')
expect "$(pick "$r" 'a["tags"]')" '["ml", "Vision"]' "tags"
r=$(api POST /api/notes '{"source_id":"arxiv:2101.00001","title":"Idea","content":"check eq. 3"}')
note=$(pick "$r" 'a["id"]')
r=$(api POST /api/annotations '{"source_id":"arxiv:2101.00001","anchor":"{\"page\":1}","comment":"key claim"}')
annotation=$(pick "$r" 'a["id"]')
api PUT /api/reading-status/arxiv:2101.00001 '{"status":"reading"}' >/dev/null

expect "$(api DELETE /api/papers/doi:10.1000%2Fcrossref.demo)" '{"deleted":"doi:10.1000/crossref.demo"}' "trash"
r=$(api GET /api/trash)
expect "$(pick "$r" '[p["source_id"] for p in a["papers"]]')" '["doi:10.1000/crossref.demo"]' "trash listing"
r=$(api GET "/api/projects/$project")
expect "$(pick "$r" 'a["paper_count"]')" 1 "project while the paper is in the trash"
r=$(api POST /api/trash/doi:10.1000/crossref.demo/restore)
expect "$(pick "$r" 'a["project_fks"]')" "[$project]" "restore"

r=$(api GET "/api/projects/$project")
expect "$(pick "$r" '[a["name"], a["paper_count"], a["source_ids"]]')" \
    '["Thesis", 2, ["arxiv:2101.00001", "doi:10.1000/crossref.demo"]]' "project read back"
r=$(api GET /api/tags/ml)
expect "$(pick "$r" '[p["source_id"] for p in a["papers"]]')" '["arxiv:2101.00001"]' "tag page"
r=$(api GET "/api/notes/$note")
expect "$(pick "$r" '[a["note"]["title"], a["note"]["content"]]')" '["Idea", "check eq. 3"]' "note"
r=$(api GET '/api/annotations?source_id=arxiv:2101.00001')
expect "$(pick "$r" '[[x["id"], x["comment"]] for x in a["annotations"]]')" "[[$annotation, \"key claim\"]]" "annotation"
expect "$(api GET /api/reading-status)" '{"statuses":{"arxiv:2101.00001":"reading"}}' "reading status"
r=$(api GET /api/trash)
expect "$(pick "$r" 'a["papers"]')" '[]' "empty trash"

# A failure comes back as the route error with exit status 1.
out=$("$tool" api POST /api/notes '{"source_id":"arxiv:none"}'); code=$?
expect "$code" 1 "exit status of a route error"
expect "$out" '{"status":404,"detail":"Paper arxiv:none not found"}' "route error"
echo ok
