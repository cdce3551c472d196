#!/usr/bin/env bash
# The editor plug-in in the real window: norvex-dev installs it from the loopback release host
# into a private XDG_DATA_HOME, the application opens the Editor page, and the fixture editor
# in the frame reports what it could and could not reach; the window's screenshot is checked.
#   shell_editor_e2e.sh <norvex-app> <work dir> <norvex-dev> <norvex-release-fixture>
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"

if [ "${1:-}" != "--inner" ]; then
  work="$2"
  rm -rf "$work"
  mkdir -p "$work"
  # CTest passes its own limit; the waits below share what is left of it, so a busy machine
  # that starts the window slowly is waited for, and a hang still ends before CTest kills us.
  exec timeout -k 5 "$(( ${NORVEX_TEST_LIMIT:-600} - 15 ))" xvfb-run -a -s "-screen 0 1280x800x24 -nolisten tcp" \
    dbus-run-session -- "$0" --inner "$(realpath "$1")" "$(realpath "$work")" "$(realpath "$3")" "$(realpath "$4")"
fi
exe="$2"
work="$3"
dev="$4"
fixture="$5"
export NORVEX_DATA_DIR="$work/data"
export XDG_DATA_HOME="$work/xdg"
export NORVEX_DEV_SOURCES="$work/routing.json"
export NO_AT_BRIDGE=1 GTK_USE_PORTAL=0 LIBGL_ALWAYS_SOFTWARE=1
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0"
export LSAN_OPTIONS="suppressions=$here/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:suppressions=$here/ubsan.supp"
fail() {
  echo "shell_editor_e2e: $*" >&2
  [ -f "$work/app.err" ] && { echo "--- app.err (tail)" >&2; grep -v "dbus-daemon\|portal\|pw\.conf" "$work/app.err" | tail -40 >&2; }
  exit 1
}
deadline=$(( ${NORVEX_TEST_LIMIT:-600} - 45 ))

coproc FIXTURE { exec "$fixture" "$NORVEX_DEV_SOURCES"; }
fixture_in=${FIXTURE[1]}
read -r -t 120 -u "${FIXTURE[0]}" ready || fail "the release fixture did not start"
"$dev" editor install >"$work/install.out" 2>&1 || fail "install: $(cat "$work/install.out")"
exec {fixture_in}>&-

run_app() {
  # Emptied here, not by the launch's redirection: the wait below could otherwise read the
  # previous run's lines before the new process has truncated the file.
  : >"$work/app.out"
  NORVEX_SHELL_PROBE="$here/editor_probe.js" NORVEX_SHELL_PROBE_SNAPSHOT="$work/window.png" \
    "$exe" >"$work/app.out" 2>"$work/app.err" &
  app=$!
  while [ "$SECONDS" -lt "$deadline" ]; do
    grep -q "^NORVEX-PROBE-SNAPSHOT" "$work/app.out" 2>/dev/null && break
    kill -0 "$app" 2>/dev/null || fail "the application ended before the probe finished: $(cat "$work/app.out")"
    sleep 0.2
  done
  kill "$app" 2>/dev/null || true
  wait "$app" 2>/dev/null || true
  grep -q "^NORVEX-PROBE-SNAPSHOT saved" "$work/app.out" || fail "no screenshot: $(cat "$work/app.out")"
}
# The first run switches the Editor page on in the page's stored settings.
run_app
grep -q '^NORVEX-PROBE {"prepared":true}' "$work/app.out" || fail "preparing: $(grep '^NORVEX-PROBE ' "$work/app.out")"
run_app
python3 "$here/check_editor_probe.py" "$work/app.out" "$work/data/vaults" || fail "editor report"
python3 "$here/png_check.py" "$work/window.png" 900 600 || fail "screenshot"
echo "shell_editor_e2e: 1 passed, 0 failed"
