#!/usr/bin/env bash
# Papers added through the metadata-source routes of the built norvex-dev, against the loopback
# stand-ins of the services, are stored and listed by GET /api/papers.
set -u
dev="$1"
. "$(dirname "${BASH_SOURCE[0]}")/with_source_fixtures.sh" api_sources_check "$2"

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
