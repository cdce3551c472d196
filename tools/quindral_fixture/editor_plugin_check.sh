#!/usr/bin/env bash
# The editor plug-in through the built norvex-dev against the loopback release host: status,
# install, check, uninstall, in a private XDG_DATA_HOME, with NORVEX_DATA_DIR pointing
# elsewhere (it must not move the plug-in's folder).
set -u
dev="$1"
. "$(dirname "${BASH_SOURCE[0]}")/../sources_fixtures/with_source_fixtures.sh" editor_plugin_check "$2"
export XDG_DATA_HOME="$dir/xdg"
plugin="$XDG_DATA_HOME/com.norvex.app/quindral-plugin"

field() { python3 -c "import json,sys; a=json.loads(sys.argv[2]); print($1)" "$1" "$2"; }

out=$("$dev" editor status) || fail "status: $out"
[ "$out" = '{"installed":false,"pluginVersion":null,"bridgeProtocol":null,"onDiskBytes":null}' ] || fail "status before: $out"

out=$("$dev" editor install 2>"$dir/events") || fail "install: $out"
[ "$(field 'a["installed"], a["pluginVersion"], a["bridgeProtocol"]' "$out")" = "True 1.2.0 1" ] || fail "install answered $out"
[ -f "$plugin/active/editor-build.zip" ] && [ -f "$plugin/active/texlive-cache.zip" ] || fail "no active copy under $plugin"
[ ! -e "$NORVEX_DATA_DIR/quindral-plugin" ] || fail "the plug-in followed NORVEX_DATA_DIR"
phases=$(python3 -c "import json,sys; print(' '.join(json.loads(l)['artifact'][0] + json.loads(l)['phase'][0] for l in open(sys.argv[1])))" "$dir/events")
[ "$phases" = "ed ev td tv ep" ] || fail "progress events: $phases"

out=$("$dev" editor check) || fail "check: $out"
[ "$out" = "{\"compatible\":true,\"noCompatibleRelease\":false,\"latestVersion\":\"1.2.0\",\"updateAvailable\":false,\"downloadBytes\":$(field 'a["onDiskBytes"]' "$("$dev" editor status)")}" ] ||
    fail "check answered $out"

out=$("$dev" editor uninstall) || fail "uninstall: $out"
[ "$(field 'a["installed"]' "$out")" = "False" ] || fail "uninstall answered $out"
[ -d "$plugin" ] && [ ! -e "$plugin/active" ] || fail "uninstall left $(ls -A "$plugin")"

out=$("$dev" editor frobnicate 2>&1); [ $? = 2 ] || fail "an unknown action: $out"
echo ok
