# Sourced by the end-to-end checks of norvex-dev that need the metadata services:
#   . with_source_fixtures.sh NAME FIXTURES
# makes a fresh data directory in $dir, starts FIXTURES (norvex-sources-fixtures) on its routing
# file, exports what norvex-dev reads (NORVEX_DATA_DIR, NORVEX_DEV_SOURCES), defines `fail`
# (a message prefixed with NAME, then exit 1), and stops the fixtures and removes $dir on exit.
check_name="$1"
fixtures="$2"
dir=$(mktemp -d)
export NORVEX_DATA_DIR="$dir/data"
export NORVEX_DEV_SOURCES="$dir/routing.json"

fail() { echo "$check_name: $*" >&2; exit 1; }

# The fixtures serve until their standard input closes, so the script's exit ends them.
coproc FIXTURES { exec "$fixtures" "$NORVEX_DEV_SOURCES"; }
fixtures_pid=$FIXTURES_PID
fixtures_in=${FIXTURES[1]}
trap 'exec {fixtures_in}>&-; wait "$fixtures_pid"; rm -rf "$dir"' EXIT
read -r -t 120 -u "${FIXTURES[0]}" ready || fail "the fixtures did not start"
[ -f "$NORVEX_DEV_SOURCES" ] || fail "no routing file after: $ready"
