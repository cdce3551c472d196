#!/usr/bin/env bash
# A project carried from one library to another as its shared-project document, through the
# built norvex-dev: written in data directory A, applied in B, and read back in B with the api.
set -u
tool="$1"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() { echo "share_model_check: $*" >&2; exit 1; }
api() {
    out=$("$tool" api "$@") || fail "$1 $2 exited $?: $out"
    printf '%s' "$out"
}
pick() { printf '%s' "$1" | python3 -c "import json,sys; a=json.load(sys.stdin); print(json.dumps($2))"; }
expect() { [ "$1" = "$2" ] || fail "$3: got $1, want $2"; }

export NORVEX_DATA_DIR="$work/a"
printf '%%PDF-1.4\n' > "$work/Graph methods.pdf"
printf '%%PDF-1.4\n' > "$work/Second paper.pdf"
"$tool" add-pdf local:one 1 "$work/Graph methods.pdf" >/dev/null || fail "add-pdf one"
"$tool" add-pdf local:two 1 "$work/Second paper.pdf" >/dev/null || fail "add-pdf two"
r=$(api POST /api/projects '{"name":"Carried","description":"from A","project_tags":["ml","theory"]}')
project=$(pick "$r" 'a["project"]["id"]')
api POST "/api/projects/$project/papers/bulk" '{"source_ids":["local:one","local:two"]}' >/dev/null
api POST /api/papers/local:one/tags '{"tags":["graphs"]}' >/dev/null
api POST /api/notes "{\"source_id\":\"local:one\",\"project_id\":$project,\"title\":\"Idea\",\"content\":\"check eq. 3\"}" >/dev/null
api POST /api/annotations "{\"source_id\":\"local:two\",\"project_id\":$project,\"anchor\":\"{\\\"page\\\":1}\",\"comment\":\"key claim\"}" >/dev/null

file=$("$tool" share-model write "$project" "$work/docs") || fail "share-model write exited $?"
[ -f "$file" ] || fail "no document at $file"
# Writing the unchanged project again leaves the file as it was.
before=$(sha256sum "$file")
"$tool" share-model write "$project" "$work/docs" >/dev/null || fail "second write"
expect "$(sha256sum "$file")" "$before" "unchanged second write"

export NORVEX_DATA_DIR="$work/b"
there=$("$tool" share-model apply "$file") || fail "share-model apply exited $?"
expect "$("$tool" share-model apply "$file")" "$there" "second apply finds the same project"

r=$(api GET "/api/projects/$there")
expect "$(pick "$r" '[a["name"], a["description"], sorted(a["source_ids"]), sorted(a["project_tags"])]')" \
    '["Carried", "from A", ["local:one", "local:two"], ["ml", "theory"]]' "project in B"
r=$(api GET /api/papers)
expect "$(pick "$r" 'sorted([p["source_id"], p["title"], p["tags"]] for p in a["papers"])')" \
    '[["local:one", "Graph methods", ["graphs"]], ["local:two", "Second paper", []]]' "papers in B"
r=$(api GET "/api/notes?source_id=local:one&project_id=$there")
expect "$(pick "$r" '[[n["title"], n["content"]] for n in a["notes"]]')" '[["Idea", "check eq. 3"]]' "notes in B"
r=$(api GET "/api/annotations?source_id=local:two&project_id=$there")
expect "$(pick "$r" '[[x["anchor"], x["comment"]] for x in a["annotations"]]')" '[["{\"page\":1}", "key claim"]]' \
    "annotations in B"
echo ok
