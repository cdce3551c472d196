#!/usr/bin/env bash
# The feed and full-text routes of the built norvex-dev against the loopback stand-ins: an arXiv
# listing feed is shown and filtered by a rule, and a saved arXiv paper's TeX source is fetched
# and indexed.
set -u
dev="$1"
. "$(dirname "${BASH_SOURCE[0]}")/with_source_fixtures.sh" api_feed_fulltext_check "$2"

# The feed is fetched only from public addresses; the stand-ins live on loopback.
export NORVEX_DEV_LINKS_LOOPBACK_PUBLIC=1

field() { python3 -c "import json,sys; a=json.loads(sys.argv[2]); print($1)" "$1" "$2"; }
feed="/api/feed?url=https%3A%2F%2Farxiv.test%2Frss%2Fcs.LG"

out=$("$dev" api GET "$feed") || fail "feed: $out"
[ "$(field 'a["title"], len(a["entries"]), a["entries"][0]["authors"][1]' "$out")" = "cs.LG updates on arXiv.org 5 Kurt Gödel" ] ||
    fail "feed answered $out"
out=$("$dev" api POST /api/feed/rules '{"field": "TITLE", "keywords": "paper 3"}') || fail "rule: $out"
out=$("$dev" api GET "$feed") || fail "feed again: $out"
[ "$(field 'len(a["entries"]), "Listed paper 3" in [e["title"] for e in a["entries"]]' "$out")" = "4 False" ] ||
    fail "the rule left $out"

out=$("$dev" api POST /api/arxiv/fetch '{"source_id": "2101.00001"}') || fail "arXiv fetch: $out"
out=$("$dev" api POST /api/papers/arxiv:2101.00001/full-text) || fail "full text: $out"
[ "$(field 'a["indexed"], a["chars"] > 40' "$out")" = "True True" ] || fail "full text answered $out"
out=$("$dev" api GET /api/papers/full-text-pending) || fail "pending: $out"
[ "$(field 'a["pending"]' "$out")" = 0 ] || fail "pending answered $out"
echo ok
