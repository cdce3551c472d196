#!/usr/bin/env bash
# Cold start of the application to a painted window: the time from launching the executable
# to the page reporting that its frame has been drawn, under a virtual display. "fresh" starts
# on an empty data directory (the library is created and migrated); "existing" reopens it.
# With the baseline program (bench/bare_webview: a bare window and web view on an inline page),
# the same runs time it too, and the ratio shows what the application adds.
#   cold_start.sh <norvex executable> [runs] [bare_webview executable]
set -euo pipefail
exe="$(realpath "$1")"
runs="${2:-7}"
baseline="${3:+$(realpath "$3")}"
here="$(cd "$(dirname "$0")" && pwd)"
probe="${NORVEX_COLD_START_PROBE:-$here/cold_start_probe.js}"

if [ -z "${NORVEX_COLD_START_INNER:-}" ]; then
  # A minute for each start (the warm-ups included): on a saturated machine one start takes half
  # of that, and a fixed limit cut long runs off before they printed anything.
  limit=$(( (3 * runs + 2) * 60 ))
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

one_run() {  # $1: data dir, $2: executable (the application by default); prints milliseconds to the painted frame
  local out="$work/out.txt" start end pid
  : >"$out"
  start=$(date +%s%N)
  NORVEX_DATA_DIR="$1" NORVEX_SHELL_PROBE="$probe" "${2:-$exe}" >"$out" 2>/dev/null &
  pid=$!
  for _ in $(seq 1 3000); do
    grep -q "^NORVEX-PROBE " "$out" && break
    kill -0 "$pid" 2>/dev/null || { echo "cold_start: the application ended early" >&2; exit 1; }
    sleep 0.005
  done
  end=$(date +%s%N)
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  echo $(((end - start) / 1000000))
}

median() { sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR + 1) / 2] : int((a[NR / 2] + a[NR / 2 + 1]) / 2)}'; }

one_run "$work/warmup" >/dev/null  # fills the font and shader caches once
if [ -n "$baseline" ]; then one_run "$work/warmup" "$baseline" >/dev/null; fi
fresh=(); existing=(); bare=()
for i in $(seq 1 "$runs"); do
  fresh+=("$(one_run "$work/lib$i")")
  existing+=("$(one_run "$work/lib$i")")
  if [ -n "$baseline" ]; then bare+=("$(one_run "$work/lib$i" "$baseline")"); fi
done
report() {  # $1: label, then the runs
  local label="$1" m
  shift
  m="$(printf '%s\n' "$@" | median)"
  if [ -n "$baseline" ]; then
    printf '  %-17s median %s ms, %s x bare web view  (runs: %s)\n' "$label:" "$m" \
      "$(awk -v a="$m" -v b="$bare_median" 'BEGIN {printf "%.2f", a / b}')" "$*"
  else
    printf '  %-17s median %s ms  (runs: %s)\n' "$label:" "$m" "$*"
  fi
}
printf 'cold start to painted window, %s runs each\n' "$runs"
if [ -n "$baseline" ]; then
  bare_median="$(printf '%s\n' "${bare[@]}" | median)"
  printf '  %-17s median %s ms  (runs: %s)\n' "bare web view:" "$bare_median" "${bare[*]}"
fi
report "fresh library" "${fresh[@]}"
report "existing library" "${existing[@]}"
