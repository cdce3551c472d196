#!/usr/bin/env bash
# Runs the Secret Service tests of the credential store and the peer-to-peer key store against a real Secret Service: a
# gnome-keyring daemon with a fresh, unlocked keyring on a private session bus, in a temporary
# home, so the desktop's own keyring is never touched.
#   secret_service_check.sh <core_config_test executable>
set -euo pipefail

if [ "${1:-}" != "--inner" ]; then
  test_exe="$(realpath "$1")"
  for tool in dbus-run-session gnome-keyring-daemon secret-tool; do
    if ! command -v "$tool" >/dev/null; then
      if [ "${NORVEX_REQUIRE_ORACLES:-}" = 1 ]; then
        echo "secret_service_check: $tool is missing (scripts/install-deps installs it)" >&2
        exit 1
      fi
      echo "secret_service_check: $tool is missing; skipped"
      exit 77
    fi
  done
  work="$(mktemp -d)"
  trap 'rm -rf "$work"' EXIT
  mkdir -p "$work/home" "$work/run"
  chmod 700 "$work/run"
  env -u DBUS_SESSION_BUS_ADDRESS -u GNOME_KEYRING_CONTROL HOME="$work/home" XDG_DATA_HOME="$work/home/.local/share" \
    XDG_RUNTIME_DIR="$work/run" XDG_CONFIG_HOME="$work/home/.config" \
    timeout -k 5 120 dbus-run-session -- "$0" --inner "$test_exe"
  exit $?
fi

test_exe="$2"
# A password on standard input creates and unlocks the login keyring, which then is the default
# collection the store writes to (an empty one is read as none, and the daemon would ask a
# prompter that cannot show).
eval "$(printf 'norvex-test' | gnome-keyring-daemon --unlock --components=secrets)"
eval "$(gnome-keyring-daemon --start --components=secrets)"
export GNOME_KEYRING_CONTROL
NORVEX_SECRET_SERVICE_TEST=1 "$test_exe" --gtest_color=no --gtest_filter='*SecretService*'
# A locked keyring, last: nothing unlocks it again here.
NORVEX_LOCKED_KEYRING_TEST=1 "$test_exe" --gtest_color=no --gtest_filter='*LockedKeyring*'
# The pass-phrase fallback against the Argon2 oracle, with a session bus that answers nothing.
NORVEX_DEAD_BUS_TEST=1 DBUS_SESSION_BUS_ADDRESS="unix:path=$XDG_RUNTIME_DIR/no-such-bus" \
  "$test_exe" --gtest_color=no --gtest_filter='*DeadBus*'
