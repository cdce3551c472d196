#!/usr/bin/env bash
# Stops `norvex-dev serve` with SIGTERM in the middle of its journal's step for a large project,
# after another large project's document has been saved in the same process (so the document
# library's compression workers have been started): the server must end promptly with status 0
# once that step's document is saved whole, and start no further document.
#   serve_stop_check.sh <norvex-dev> <automerge-dump>
set -u
tool="$1"
dump="$2"
work="$(mktemp -d)"
pid=""
trap '[ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null; rm -rf "$work"' EXIT
fail() {
  echo "serve_stop_check: $*" >&2
  [ -f "$work/err" ] && grep -m1 -A12 "ERROR: AddressSanitizer" "$work/err" >&2; [ -f "$work/err" ] && tail -5 "$work/err" >&2
  exit 1
}
export NORVEX_DATA_DIR="$work/data"
journal="$NORVEX_DATA_DIR/journal"

# A library whose two projects hold every paper: each document is large enough for the
# compression workers, and reading and reconciling the second takes seconds, so a stop asked for
# once the first is saved falls inside the second's step.
"$tool" fill-library --papers 2000 --projects 2 >/dev/null || fail "fill-library failed"
python3 - "$NORVEX_DATA_DIR/papers.db" <<'PY' || fail "could not fill the projects"
import sqlite3, sys
c = sqlite3.connect(sys.argv[1])
c.execute("INSERT INTO PROJECT_TO_PAPER (PROJECT_FK, SOURCE_FK) SELECT p.PROJECT_FK, r.SOURCE_FK "
          "FROM PROJECT p, PAPER_ROOTS r WHERE NOT EXISTS (SELECT 1 FROM PROJECT_TO_PAPER x "
          "WHERE x.PROJECT_FK = p.PROJECT_FK AND x.SOURCE_FK = r.SOURCE_FK)")
c.commit()
PY
read -r first second < <(python3 -c "import sqlite3,sys; print(*[r[0] for r in sqlite3.connect(sys.argv[1]).execute('SELECT PROJECT_FK FROM PROJECT ORDER BY PROJECT_FK')])" "$NORVEX_DATA_DIR/papers.db")
[ -n "${second:-}" ] || fail "the library has fewer than two projects"

"$tool" serve --port 0 >"$work/out" 2>"$work/err" &
pid=$!
# The first project's document saved: the start-up pass is on to the second.
seen=""
for _ in $(seq 1 60000); do
  kill -0 "$pid" 2>/dev/null || fail "serve ended before it was stopped"
  if [ -e "$journal/p$first.automerge" ]; then
    [ -e "$journal/p$second.automerge" ] || seen=1
    break
  fi
  sleep 0.01
done
[ -n "$seen" ] || fail "the second project's step of the start-up pass was never seen in progress"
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
# The step under way when the stop came was finished, and nothing after it was begun.
[ -e "$journal/p$second.automerge" ] || fail "the second project's document was not saved before the exit"
[ ! -e "$journal/library.automerge" ] || fail "the pass went on to the library after the stop"
for f in "$journal"/*.automerge; do
  "$dump" "$f" >/dev/null 2>&1 || fail "$(basename "$f") does not load after the stop"
done
[ -z "$(find "$journal" -maxdepth 1 -name '*.tmp')" ] || fail "a temporary document was left behind"
echo "serve_stop_check: passed"
