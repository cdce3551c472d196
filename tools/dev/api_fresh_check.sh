#!/bin/sh
# The built norvex-dev on a data directory that does not exist yet: the library is created,
# an empty list comes back on stdout with status 0, and a route error as JSON with status 1.
set -u
tool="$1"
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
export NORVEX_DATA_DIR="$dir/new/data"

fail() { echo "api_fresh_check: $*" >&2; exit 1; }

out=$("$tool" api GET /api/papers) || fail "GET /api/papers exited $?"
[ "$out" = '{"papers":[]}' ] || fail "GET /api/papers answered $out"
[ -f "$NORVEX_DATA_DIR/papers.db" ] || fail "no papers.db in the new data directory"

out=$("$tool" api GET /api/categories) || fail "GET /api/categories exited $?"
[ "$out" = '{"categories":[]}' ] || fail "GET /api/categories answered $out"

out=$("$tool" api GET '/api/papers?project=p'); code=$?
[ "$code" = 1 ] || fail "a route error exited $code"
[ "$out" = '{"status":422,"detail":"project must be an integer"}' ] || fail "a route error printed $out"
echo ok
