#!/usr/bin/env bash
# Stops `norvex-dev serve` with SIGTERM while its journal is writing the library's history, after
# a large project's document has been saved in the same process (so the document library's
# compression workers are running): the server must end promptly with status 0, and every
# history document it leaves must be whole.
#   serve_stop_check.sh <norvex-dev> <automerge-dump>
set -u
tool="$1"
dump="$2"
work="$(mktemp -d)"
pid=""
trap '[ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null; rm -rf "$work"' EXIT
fail() {
  echo "serve_stop_check: $*" >&2
  [ -f "$work/err" ] && tail -20 "$work/err" >&2
  exit 1
}
export NORVEX_DATA_DIR="$work/data"
journal="$NORVEX_DATA_DIR/journal"

# A library whose first project holds every paper: its document is large enough for the
# compression workers, and the library's own document still comes after it.
"$tool" fill-library --papers 2000 --projects 2 >/dev/null || fail "fill-library failed"
python3 - "$NORVEX_DATA_DIR/papers.db" <<'PY' || fail "could not fill the first project"
import sqlite3, sys
c = sqlite3.connect(sys.argv[1])
first = c.execute("SELECT MIN(PROJECT_FK) FROM PROJECT").fetchone()[0]
c.execute("INSERT INTO PROJECT_TO_PAPER (PROJECT_FK, SOURCE_FK) SELECT ?1, SOURCE_FK FROM PAPER_ROOTS "
          "WHERE SOURCE_FK NOT IN (SELECT SOURCE_FK FROM PROJECT_TO_PAPER WHERE PROJECT_FK = ?1)", (first,))
c.commit()
PY
projects=$(python3 -c "import sqlite3,sys; print(sqlite3.connect(sys.argv[1]).execute(\"SELECT COUNT(*) FROM PROJECT WHERE STATUS <> 'deleted'\").fetchone()[0])" "$NORVEX_DATA_DIR/papers.db")

"$tool" serve --port 0 >"$work/out" 2>"$work/err" &
pid=$!
# Every project's document written and the library's not yet: the start-up pass is on the
# library, the last and largest step.
seen=""
for _ in $(seq 1 60000); do
  kill -0 "$pid" 2>/dev/null || fail "serve ended before it was stopped"
  written=$(find "$journal" -maxdepth 1 -name 'p*.automerge' 2>/dev/null | wc -l)
  if [ "$written" -ge "$projects" ]; then
    [ -e "$journal/library.automerge" ] || seen=1
    break
  fi
  sleep 0.01
done
[ -n "$seen" ] || fail "the library's step of the start-up pass was never seen in progress"
kill -TERM "$pid"
for _ in $(seq 1 600); do
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
if kill -0 "$pid" 2>/dev/null; then
  kill -ABRT "$pid"
  fail "serve did not end within 60 s of SIGTERM"
fi
wait "$pid"
rc=$?
pid=""
[ "$rc" = 0 ] || fail "serve ended with status $rc after SIGTERM"
for f in "$journal"/*.automerge; do
  "$dump" "$f" >/dev/null 2>&1 || fail "$(basename "$f") does not load after the stop"
done
[ -z "$(find "$journal" -maxdepth 1 -name '*.tmp')" ] || fail "a temporary document was left behind"
echo "serve_stop_check: passed"
