#!/usr/bin/env bash
# Ends the real application (under a virtual display and a private session bus) while its
# journal is writing the library's history, after a large project's document was saved in the
# same process: the application must end promptly with status 0 and leave every history
# document whole.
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
  exec timeout -k 5 540 xvfb-run -a -s "-screen 0 1280x800x24 -nolisten tcp" \
    dbus-run-session -- "$0" --inner "$exe" "$(realpath "$work")" "$dev" "$dump"
fi

exe="$2"
work="$3"
dev="$4"
dump="$5"
export NORVEX_DATA_DIR="$work/data"
export NO_AT_BRIDGE=1 GTK_USE_PORTAL=0 LIBGL_ALWAYS_SOFTWARE=1
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0"
export LSAN_OPTIONS="suppressions=$here/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:suppressions=$here/ubsan.supp"
journal="$NORVEX_DATA_DIR/journal"

fail() {
  echo "journal_stop_e2e: $*" >&2
  [ -f "$work/app.err" ] && { echo "--- app.err (tail)" >&2; grep -v "dbus-daemon\|portal\|pw\.conf" "$work/app.err" | tail -40 >&2; }
  exit 1
}

# A library whose first project holds every paper: its document is large enough for the
# compression workers, and the library's own document still comes after it.
"$dev" fill-library --papers 2000 --projects 2 >/dev/null || fail "fill-library failed"
ids=$(python3 - "$NORVEX_DATA_DIR/papers.db" <<'PY'
import sqlite3, sys
c = sqlite3.connect(sys.argv[1])
first = c.execute("SELECT MIN(PROJECT_FK) FROM PROJECT").fetchone()[0]
c.execute("INSERT INTO PROJECT_TO_PAPER (PROJECT_FK, SOURCE_FK) SELECT ?1, SOURCE_FK FROM PAPER_ROOTS "
          "WHERE SOURCE_FK NOT IN (SELECT SOURCE_FK FROM PROJECT_TO_PAPER WHERE PROJECT_FK = ?1)", (first,))
c.commit()
print(",".join(str(r[0]) for r in c.execute("SELECT PROJECT_FK FROM PROJECT WHERE STATUS <> 'deleted'")))
PY
) || fail "could not fill the first project"
sed "s/^const PROJECTS = \[\];/const PROJECTS = [$ids];/" "$here/journal_stop_probe.js" >"$work/probe.js"

NORVEX_SHELL_PROBE="$work/probe.js" "$exe" >"$work/app.out" 2>"$work/app.err" &
app=$!
for _ in $(seq 1 4000); do
  kill -0 "$app" 2>/dev/null || break
  if grep -q '^NORVEX-PROBE {"missed"' "$work/app.out" 2>/dev/null; then
    kill "$app"
    fail "the stop did not fall in the library's step: $(grep '^NORVEX-PROBE' "$work/app.out")"
  fi
  sleep 0.1
done
if kill -0 "$app" 2>/dev/null; then
  kill -ABRT "$app"
  fail "the application did not end after it was asked to exit"
fi
set +e
wait "$app"
rc=$?
set -e
[ "$rc" = 0 ] || fail "the application ended with status $rc"
for f in "$journal"/*.automerge; do
  "$dump" "$f" >/dev/null 2>&1 || fail "$(basename "$f") does not load after the exit"
done
[ -z "$(find "$journal" -maxdepth 1 -name '*.tmp')" ] || fail "a temporary document was left behind"
echo "journal_stop_e2e: 1 passed, 0 failed"
