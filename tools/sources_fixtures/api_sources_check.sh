#!/usr/bin/env bash
# Papers added through the metadata-source routes of the built norvex-dev, against the loopback
# stand-ins of the services, are stored and listed by GET /api/papers.
set -u
dev="$1"
fixtures="$2"
dir=$(mktemp -d)
export NORVEX_DATA_DIR="$dir/data"
export NORVEX_DEV_SOURCES="$dir/routing.json"

fail() { echo "api_sources_check: $*" >&2; exit 1; }

# The fixtures serve until their standard input closes, so the script's exit ends them.
coproc FIXTURES { exec "$fixtures" "$NORVEX_DEV_SOURCES"; }
fixtures_pid=$FIXTURES_PID
fixtures_in=${FIXTURES[1]}
trap 'exec {fixtures_in}>&-; wait "$fixtures_pid"; rm -rf "$dir"' EXIT
read -r -t 120 -u "${FIXTURES[0]}" ready || fail "the fixtures did not start"
[ -f "$NORVEX_DEV_SOURCES" ] || fail "no routing file after: $ready"

# field FILTER JSON: one value of the answer, as python reads it.
field() { python3 -c "import json,sys; a=json.loads(sys.argv[2]); print($1)" "$1" "$2"; }

out=$("$dev" api POST /api/arxiv/fetch '{"source_id": "2101.00001"}') || fail "arXiv fetch: $out"
[ "$(field 'a["saved"], a["source_id"]' "$out")" = "True 2101.00001" ] || fail "arXiv fetch answered $out"

out=$("$dev" api POST /api/doi/save '{"doi": "https://doi.org/10.1000/crossref.demo"}') || fail "DOI save: $out"
[ "$(field 'a["saved"], a["metadata"]["source_id"]' "$out")" = "True doi:10.1000/crossref.demo" ] ||
    fail "DOI save answered $out"

out=$("$dev" api POST /api/doi/resolve '{"doi": "10.1000/nobody"}'); code=$?
[ "$code" = 1 ] || fail "an unknown DOI exited $code: $out"
[ "$(field 'a["status"]' "$out")" = 400 ] || fail "an unknown DOI answered $out"

out=$("$dev" api GET /api/papers) || fail "GET /api/papers: $out"
listed=$(field '" ".join(sorted(p["source_id"] + "=" + p["title"] for p in a["papers"]))' "$out")
want="arxiv:2101.00001=Attention over Many Lines & Spaces doi:10.1000/crossref.demo=Demonstrating Lookups by DOI"
[ "$listed" = "$want" ] || fail "GET /api/papers listed: $listed"
echo ok
