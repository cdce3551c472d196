#!/usr/bin/env bash
# Ends the real application (under a virtual display and a private session bus) while its
# journal is in the step of a large project, after another large project's document was saved
# in the same pass: the application must end promptly with status 0, once that step's document
# is saved whole, and leave every history document whole. The page (journal_stop_probe.js) and this script take turns: the page waits for the
# start-up pass and leaves a note, the script then retitles every paper through a connection of
# its own, and the page wakes the journal and asks for the exit at the right moment.
#   journal_stop_e2e.sh <norvex executable> <work dir> <norvex-dev executable> <automerge-dump>
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"

if [ "${1:-}" != "--inner" ]; then
  exe="$(realpath "$1")"
  work="$2"
  dev="$(realpath "$3")"
  dump="$(realpath "$4")"
  for tool in xvfb-run dbus-run-session python3; do
    command -v "$tool" >/dev/null || { echo "journal_stop_e2e: $tool is missing (scripts/install-deps installs it)" >&2; exit 1; }
  done
  rm -rf "$work"
  mkdir -p "$work"
  exec timeout -k 5 "$(( ${NORVEX_TEST_LIMIT:-600} - 15 ))" xvfb-run -a -s "-screen 0 1280x800x24 -nolisten tcp" \
    dbus-run-session -- "$0" --inner "$exe" "$(realpath "$work")" "$dev" "$dump"
fi

exe="$2"
work="$3"
dev="$4"
dump="$5"
export NORVEX_DATA_DIR="$work/data"
export NO_AT_BRIDGE=1 GTK_USE_PORTAL=0 LIBGL_ALWAYS_SOFTWARE=1
# handle_abort: a run that sticks is ended with SIGABRT, and the report says where it stood.
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:handle_abort=1"
export LSAN_OPTIONS="suppressions=$here/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:suppressions=$here/ubsan.supp"
journal="$NORVEX_DATA_DIR/journal"

fail() {
  echo "journal_stop_e2e: $*" >&2
  [ -f "$work/stages" ] && cat "$work/stages" >&2
  [ -f "$work/app.err" ] && { echo "--- app.err (tail)" >&2; grep -v "dbus-daemon\|portal\|pw\.conf" "$work/app.err" | tail -40 >&2; }
  [ -s "$work/threads" ] && { echo "--- threads" >&2; cat "$work/threads" >&2; }
  [ -s "$work/stacks" ] && { echo "--- every thread's stack" >&2; grep -v "^\[New LWP\|^\[Thread debugging\|^Using host" "$work/stacks" >&2; }
  exit 1
}

# A library whose two projects hold every paper: each document is large enough for the
# compression workers, and reading and reconciling the second takes seconds, so an exit asked
# for once the first is saved falls inside the second's step.
"$dev" fill-library --papers 2000 --projects 2 >/dev/null || fail "fill-library failed"
sql() { python3 -c 'import sqlite3, sys
c = sqlite3.connect(sys.argv[1], timeout=30)
rows = c.execute(sys.argv[2]).fetchall()
c.commit()
print("\n".join(str(r[0]) for r in rows))' "$NORVEX_DATA_DIR/papers.db" "$1"; }
sql "INSERT INTO PROJECT_TO_PAPER (PROJECT_FK, SOURCE_FK) SELECT p.PROJECT_FK, r.SOURCE_FK
     FROM PROJECT p, PAPER_ROOTS r WHERE NOT EXISTS (SELECT 1 FROM PROJECT_TO_PAPER x
     WHERE x.PROJECT_FK = p.PROJECT_FK AND x.SOURCE_FK = r.SOURCE_FK)" >/dev/null || fail "could not fill the projects"
large="$journal/p$(sql "SELECT MIN(PROJECT_FK) FROM PROJECT").automerge"
second="$journal/p$(sql "SELECT MAX(PROJECT_FK) FROM PROJECT").automerge"
[ "$large" != "$second" ] || fail "the library has fewer than two projects"
marked=$(sql "SELECT source_id FROM latest_papers ORDER BY paper_id LIMIT 1")
sed "s|^const MARKED = \"\";|const MARKED = \"$marked\";|" "$here/journal_stop_probe.js" >"$work/probe.js"

# Well inside the outer limit, so a run that sticks fails here with its stage and the
# application's log rather than being killed without a word.
deadline=$(( ${NORVEX_TEST_LIMIT:-600} - 45 ))
echo "$(date +%T.%N) application started" >"$work/stages"
NORVEX_SHELL_PROBE="$work/probe.js" "$exe" >"$work/app.out" 2>"$work/app.err" &
app=$!
# The start-up pass is over once the library's history is there (its last step). A paper
# retitled through another connection then makes the next pass read everything and write every
# document holding it; the page wakes the journal with a write of its own when it sees the title.
stage=start
while [ "$SECONDS" -lt "$deadline" ]; do
  kill -0 "$app" 2>/dev/null || break
  case "$stage" in
    start)
      if [ -e "$journal/library.automerge" ]; then
        library_at=$(stat -c %Y.%y "$journal/library.automerge")
        large_at=$(stat -c %Y.%y "$large")
        second_at=$(stat -c %Y.%y "$second")
        sql "UPDATE PAPER SET TITLE = TITLE || ' (retitled)' WHERE SOURCE_ID = '$marked'" >/dev/null ||
          fail "could not retitle the paper"
        stage=retitled
        echo "$(date +%T.%N) start-up pass over, a paper retitled" >>"$work/stages"
      fi ;;
    retitled)
      # The first project's history written again and the second's not yet: the exit falls in
      # the second's step.
      if [ "$(stat -c %Y.%y "$large")" != "$large_at" ]; then
        [ "$(stat -c %Y.%y "$second")" = "$second_at" ] ||
          { kill "$app"; fail "the second project's history was written before the exit could be asked for"; }
        sql "UPDATE PAPER SET TITLE = 'journal-stop-now' WHERE SOURCE_ID = '$marked'" >/dev/null ||
          fail "could not mark the paper"
        stage=asked
        echo "$(date +%T.%N) exit asked for" >>"$work/stages"
      fi ;;
  esac
  sleep 0.01
done
if kill -0 "$app" 2>/dev/null; then
  # Every thread's stack where a debugger is at hand; the sanitizer's report has only one.
  ps -L -o tid,stat,wchan:32,comm -p "$app" >"$work/threads" 2>&1 || true
  if command -v gdb >/dev/null; then
    timeout 120 gdb -p "$app" -batch -ex "thread apply all bt" >"$work/stacks" 2>&1 || true
  fi
  kill -ABRT "$app"
  for _ in $(seq 1 100); do kill -0 "$app" 2>/dev/null || break; sleep 0.1; done
  fail "the application did not end (stage $stage)"
fi
set +e
wait "$app"
rc=$?
set -e
echo "$(date +%T.%N) application ended" >>"$work/stages"
[ "$stage" = asked ] || fail "the application ended before the stop was asked for (stage $stage)"
[ "$rc" = 0 ] || fail "the application ended with status $rc"
# The step under way when the exit came was finished.
[ "$(stat -c %Y.%y "$second")" != "$second_at" ] || fail "the second project's history was not saved before the exit"
[ "$(stat -c %Y.%y "$journal/library.automerge")" = "$library_at" ] ||
  echo "$(date +%T.%N) (the pass had reached the library before the exit)" >>"$work/stages"
for f in "$journal"/*.automerge; do
  "$dump" "$f" >/dev/null 2>&1 || fail "$(basename "$f") does not load after the exit"
done
[ -z "$(find "$journal" -maxdepth 1 -name '*.tmp')" ] || fail "a temporary document was left behind"
echo "journal_stop_e2e: 1 passed, 0 failed"
