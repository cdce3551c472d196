#!/usr/bin/env bash
# Cold start of the application to a painted window: the time from launching the executable
# to the page reporting that its frame has been drawn, under a virtual display. "fresh" starts
# on an empty data directory (the library is created and migrated); "existing" reopens it.
# With the baseline program (bench/bare_webview: a bare window and web view on an inline page),
# the same runs time it too, and the ratio shows what the application adds.
#   cold_start.sh <norvex executable> [runs] [bare_webview executable]
# NORVEX_COLD_START_BEFORE=<another norvex executable> times that build too, in the same
# iterations, so a change is compared with the build before it on the same machine minute.
set -euo pipefail
exe="$(realpath "$1")"
runs="${2:-7}"
baseline="${3:+$(realpath "$3")}"
before="${NORVEX_COLD_START_BEFORE:+$(realpath "$NORVEX_COLD_START_BEFORE")}"
here="$(cd "$(dirname "$0")" && pwd)"
probe="${NORVEX_COLD_START_PROBE:-$here/cold_start_probe.js}"

if [ -z "${NORVEX_COLD_START_INNER:-}" ]; then
  # A minute for each start (the warm-ups included): on a saturated machine one start takes half
  # of that, and a fixed limit cut long runs off before they printed anything.
  per_iteration=3
  if [ -n "$before" ]; then per_iteration=5; fi
  limit=$(( (per_iteration * runs + 3) * 60 ))
  NORVEX_COLD_START_INNER=1 exec timeout -k 5 "$limit" xvfb-run -a -s "-screen 0 1280x800x24 -nolisten tcp" \
    dbus-run-session -- "$0" "$exe" "$runs" ${baseline:+"$baseline"}
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
export NO_AT_BRIDGE=1 GTK_USE_PORTAL=0
# The web view's stored data (local storage: whether the terms were accepted) in a folder of the
# run's own: the user's is left alone, and every run starts from the same state. The warm-up
# meets the terms screen and accepts them (the probe), so the timed runs open on the frame.
export XDG_DATA_HOME="$work/data-home"

# Only a start that drew the frame counts: one that ended early, reported an error or met the
# terms screen (the warm-up accepts them) is left out of the medians and counted apart.
per_start=$(( ${NORVEX_COLD_START_LIMIT:-180} ))
one_run() {  # $1: data dir, $2: executable (the application by default); prints milliseconds to the painted frame, or "-"
  local out="$work/out.txt" start end pid deadline
  : >"$out"
  start=${EPOCHREALTIME/./}
  deadline=$(( start / 1000000 + per_start ))
  # A session of its own, so what the start leaves running (the web view's processes end on
  # their own once the window's process is gone) can be waited for before the next start.
  NORVEX_DATA_DIR="$1" NORVEX_SHELL_PROBE="$probe" setsid "${2:-$exe}" >"$out" 2>/dev/null &
  pid=$!
  while ! grep -q "^NORVEX-PROBE " "$out"; do
    if ! kill -0 "$pid" 2>/dev/null || [ "${EPOCHSECONDS}" -ge "$deadline" ]; then break; fi
    sleep 0.005
  done
  end=${EPOCHREALTIME/./}
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  for _ in $(seq 1 400); do
    pgrep -s "$pid" >/dev/null || break
    sleep 0.025
  done
  if grep -q '^NORVEX-PROBE {"painted_ms"' "$out"; then
    echo $(((end - start) / 1000))
  else
    echo "cold_start: a start drew no frame: $(grep "^NORVEX-PROBE" "$out" || echo "no report")" >&2
    echo "-"
  fi
}

median() { sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR + 1) / 2] : int((a[NR / 2] + a[NR / 2 + 1]) / 2)}'; }

# Fill the font and shader caches once; the application's warm-up meets the terms screen.
one_run "$work/warmup" >/dev/null 2>&1
if [ -n "$baseline" ]; then one_run "$work/warmup" "$baseline" >/dev/null 2>&1; fi
if [ -n "$before" ]; then one_run "$work/warmup-before" "$before" >/dev/null 2>&1; fi
fresh=(); existing=(); bare=(); fresh_before=(); existing_before=()
for i in $(seq 1 "$runs"); do
  fresh+=("$(one_run "$work/lib$i")")
  existing+=("$(one_run "$work/lib$i")")
  if [ -n "$baseline" ]; then bare+=("$(one_run "$work/lib$i" "$baseline")"); fi
  if [ -n "$before" ]; then
    fresh_before+=("$(one_run "$work/before$i" "$before")")
    existing_before+=("$(one_run "$work/before$i" "$before")")
  fi
done
drawn() { printf '%s\n' "$@" | grep -v '^-$' || true; }
report() {  # $1: label, then the runs
  local label="$1" m missed
  shift
  missed=$(printf '%s\n' "$@" | grep -c '^-$' || true)
  m="$(drawn "$@" | median)"
  [ -n "$m" ] || { printf '  %-17s no start drew the frame\n' "$label:"; return; }
  if [ -n "$baseline" ] && [ -n "$bare_median" ]; then
    printf '  %-17s median %s ms, %s x bare web view  (runs: %s)' "$label:" "$m" \
      "$(awk -v a="$m" -v b="$bare_median" 'BEGIN {printf "%.2f", a / b}')" "$*"
  else
    printf '  %-17s median %s ms  (runs: %s)' "$label:" "$m" "$*"
  fi
  [ "$missed" = 0 ] && echo || echo "  ($missed drew no frame, left out)"
}
printf 'cold start to painted window, %s runs each\n' "$runs"
bare_median=""
if [ -n "$baseline" ]; then
  bare_median="$(drawn "${bare[@]}" | median)"
  printf '  %-17s median %s ms  (runs: %s)\n' "bare web view:" "${bare_median:--}" "${bare[*]}"
fi
report "fresh library" "${fresh[@]}"
report "existing library" "${existing[@]}"
if [ -n "$before" ]; then
  report "fresh, before" "${fresh_before[@]}"
  report "existing, before" "${existing_before[@]}"
fi
