#!/usr/bin/env bash
# Starts the real application on a temporary data directory under a virtual display and a
# private session bus, stores a paper with its PDF in the new library, lets the probe script
# exercise the page, launches a second instance, and checks the probe's report and the
# window's screenshot.
#   shell_e2e.sh <norvex-app executable> <work dir> <norvex-dev executable>
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"

if [ "${1:-}" != "--inner" ]; then
  exe="$(realpath "$1")"
  work="$2"
  dev="$(realpath "$3")"
  for tool in xvfb-run dbus-run-session python3; do
    command -v "$tool" >/dev/null || { echo "shell_e2e: $tool is missing (scripts/install-deps installs it)" >&2; exit 1; }
  done
  rm -rf "$work"
  mkdir -p "$work"
  # CTest passes its own limit; the waits below share what is left of it, so a busy machine
  # that starts the window slowly is waited for, and a hang still ends before CTest kills us.
  exec timeout -k 5 "$(( ${NORVEX_TEST_LIMIT:-600} - 15 ))" xvfb-run -a -s "-screen 0 1280x800x24 -nolisten tcp" \
    dbus-run-session -- "$0" --inner "$exe" "$(realpath "$work")" "$dev"
fi

exe="$2"
work="$3"
dev="$4"
export NORVEX_DATA_DIR="$work/data"
# A scratch home: the integrations the probe asks about look there, and nothing of the real one
# is read or changed.
export HOME="$work/home"
mkdir -p "$HOME"
unset APPIMAGE XDG_DATA_HOME
export NO_AT_BRIDGE=1 GTK_USE_PORTAL=0 LIBGL_ALWAYS_SOFTWARE=1
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0"
export LSAN_OPTIONS="suppressions=$here/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:suppressions=$here/ubsan.supp"

fail() {
  echo "shell_e2e: $*" >&2
  for f in first.err second.err; do
    [ -f "$work/$f" ] && { echo "--- $f (tail)" >&2; grep -v "dbus-daemon\|portal\|pw\.conf" "$work/$f" | tail -40 >&2; }
  done
  exit 1
}
deadline=$(( ${NORVEX_TEST_LIMIT:-600} - 45 ))

NORVEX_SHELL_PROBE="$here/shell_probe.js" NORVEX_SHELL_PROBE_SNAPSHOT="$work/window.png" \
  "$exe" >"$work/first.out" 2>"$work/first.err" &
first=$!

# The application creates the data directory and the library; a paper with a stored PDF goes
# in as soon as the library exists (the probe waits for it).
printf '%%PDF-1.4\n%% shell test\n1 0 obj << /Type /Catalog >> endobj\ntrailer << /Root 1 0 R >>\n%%%%EOF\n' \
  >"$work/stored.pdf"
while [ "$SECONDS" -lt "$deadline" ]; do
  [ -s "$work/data/papers.db" ] && break
  kill -0 "$first" 2>/dev/null || fail "the application ended before it created the library"
  sleep 0.1
done
"$dev" add-pdf arxiv:2401.00001 2 "$work/stored.pdf" >"$work/add-pdf.out" 2>&1 ||
  { kill "$first" 2>/dev/null; fail "storing the PDF failed: $(cat "$work/add-pdf.out")"; }

while [ "$SECONDS" -lt "$deadline" ]; do
  grep -q "^NORVEX-PROBE-SNAPSHOT" "$work/first.out" 2>/dev/null && break
  kill -0 "$first" 2>/dev/null || fail "the application ended before the probe finished"
  sleep 0.2
done
grep -q "^NORVEX-PROBE-SNAPSHOT saved" "$work/first.out" || { kill "$first" 2>/dev/null; fail "no screenshot: $(cat "$work/first.out")"; }
# The harness hides the window after the screenshot; the second launch must present it again.
while [ "$SECONDS" -lt "$deadline" ]; do
  grep -q "^NORVEX-PROBE-HIDDEN" "$work/first.out" 2>/dev/null && break
  sleep 0.1
done
grep -q "^NORVEX-PROBE-HIDDEN" "$work/first.out" || { kill "$first" 2>/dev/null; fail "the window was not hidden"; }

# A second launch hands over to the running instance and ends with status 0.
set +e
timeout "$(( deadline > SECONDS ? deadline - SECONDS : 1 ))" "$exe" >"$work/second.out" 2>"$work/second.err"
second_rc=$?
set -e
[ "$second_rc" = 0 ] || { kill "$first" 2>/dev/null; fail "second launch ended with $second_rc"; }

# The probe harness ends the first instance once it has been focused; shutdown must complete.
while [ "$SECONDS" -lt "$deadline" ]; do kill -0 "$first" 2>/dev/null || break; sleep 0.2; done
if kill -0 "$first" 2>/dev/null; then kill "$first"; fail "the first instance did not shut down"; fi
set +e
wait "$first"
first_rc=$?
set -e
[ "$first_rc" = 0 ] || fail "the first instance ended with $first_rc"
presented='NORVEX-PROBE-FOCUSED {"visible":true,"mapped":true,"active":true}'
grep -qxF "$presented" "$work/first.out" ||
  fail "the second launch did not present the first window: $(grep "^NORVEX-PROBE-FOCUSED" "$work/first.out" || echo "no report")"

python3 "$here/check_probe.py" "$work/first.out" "$work/stored.pdf" || fail "probe report"
python3 "$here/png_check.py" "$work/window.png" 900 600 || fail "screenshot"
[ "$(stat -c %a "$work/data")" = 700 ] || fail "data directory is not private"
[ -s "$work/data/papers.db" ] || fail "papers.db was not created"
[ -s "$work/data/device_actor" ] || fail "device_actor was not written"
[ -s "$work/data/journal/library.automerge" ] || fail "the journal wrote no library history"
[ ! -e "$HOME/.local/bin" ] || fail "a failed install_cli created $HOME/.local/bin"
[ ! -e "$HOME/.cursor" ] || fail "a failed install_mcp created $HOME/.cursor"
# A start whose library cannot be set up (its data directory is a file) still ends, with
# status 1 and the reason, after its window was made beside the failing setup.
: >"$work/not-a-folder"
set +e
NORVEX_DATA_DIR="$work/not-a-folder" timeout "$(( deadline > SECONDS ? deadline - SECONDS : 1 ))" "$exe" \
  >"$work/broken.out" 2>"$work/broken.err"
broken_rc=$?
set -e
[ "$broken_rc" = 1 ] || fail "a start on a data directory that is a file ended with $broken_rc"
grep -q "setup failed: .*not-a-folder" "$work/broken.err" ||
  fail "a failed setup gave no reason: $(grep -v "dbus-daemon" "$work/broken.err" | tail -5)"
echo "shell_e2e: 1 passed, 0 failed"
