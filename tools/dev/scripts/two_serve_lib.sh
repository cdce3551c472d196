# Shell functions shared by the checks that drive two or more `norvex-dev serve` instances over
# HTTP with curl, each with its own library and share node on loopback QUIC addresses (fixed, or
# of the node's own choosing),
# optionally registered with a `norvex-relay` of their own. Sourced, never run.
#
#   tool=<norvex-dev> harness=<norvex-p2p-harness> relay_exe=<norvex-relay> name=<check name>
#   . two_serve_lib.sh
#
# tools[<instance>]=<norvex-dev> runs that instance from another build (an older one, say).
#
# Every wait polls a condition with a limit; nothing waits for a fixed time.

set -u
work=$(mktemp -d)
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
    for p in "${pids[@]}"; do wait "$p" 2>/dev/null; done
    rm -rf "$work"
}
trap cleanup EXIT
# A failure inside $(...) must end the whole check, not only its subshell.
trap 'exit 1' TERM

fail() {
    echo "$name: $*" >&2
    for f in "$work"/*.log; do [ -f "$f" ] && { echo "--- $f" >&2; tail -25 "$f" >&2; }; done
    kill -TERM $$
    exit 1
}
say() { echo "$name: $*"; }
pick() { printf '%s' "$1" | python3 -c "import json,sys; a=json.load(sys.stdin); print($2)"; }
expect() { [ "$1" = "$2" ] || fail "$3: got $1, want $2"; }
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'; }
free_udp() { python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'; }

# until <limit seconds> <what> <command...>: runs the command every 0.2 s until it succeeds;
# fails the check with <what> once the limit has passed.
until_ok() {
    local limit="$1" what="$2"
    shift 2
    local end=$((SECONDS + limit))
    while ! "$@"; do
        [ "$SECONDS" -lt "$end" ] || fail "$what (waited ${limit}s)"
        sleep 0.2
    done
}

# No desktop keyring is ever touched: no session bus, no pass phrase (the key store stays plain).
export -n DBUS_SESSION_BUS_ADDRESS
unset DBUS_SESSION_BUS_ADDRESS NORVEX_P2P_PASSPHRASE NORVEX_CRASH_POINT
export XDG_RUNTIME_DIR="$work/run"
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"

# The relay, on a fixed loopback port with a throw-away CA that only the serves trust.
relay_port=""
relay_token=""
start_relay() {
    if [ -z "$relay_port" ]; then
        "$harness" dev-cert --out "$work/cert" --name 127.0.0.1 >/dev/null || fail "no relay certificate"
        relay_token="relay-token-$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')"
        printf '%s\n' "$relay_token" >"$work/relay.token"
        relay_port=$(free_port)
    fi
    "$relay_exe" --listen "127.0.0.1:$relay_port" --cert "$work/cert/cert.pem" --key "$work/cert/key.pem" \
        --token-file "$work/relay.token" >>"$work/relay.out" 2>>"$work/relay.log" &
    pids+=($!)
    relay_pid=$!
    until_ok 120 "the relay did not start" grep -q "^listening on" "$work/relay.out"
}
stop_relay() {
    kill "$relay_pid" 2>/dev/null
    wait "$relay_pid" 2>/dev/null
    : >"$work/relay.out"
}
# The relay's lines about a node's registrations, counted.
relay_registrations() { grep -c "registered from" "$work/relay.log" 2>/dev/null; }
# settings <name> <json object>: the user settings file of that instance, written whole.
settings() {
    mkdir -p "$work/$1"
    printf '%s' "$2" >"$work/$1/user_settings.json"
}
relay_settings_json() {
    printf '{"p2p_relay_url":"https://127.0.0.1:%s/","p2p_relay_auth_token":"%s"%s}' "$relay_port" "$relay_token" "${1:-}"
}

declare -A port quic flags crash own_port tools
# start <name>: serve on a new HTTP port, the same QUIC port as before; ${flags[name]} are more
# serve options, ${crash[name]} the crash point armed in that run only. With ${own_port[name]}
# set, the node picks its QUIC port itself at every start, as the application does (port 0, on
# loopback only), and keeps it across restarts only by its own doing.
start() {
    local n="$1"
    port[$n]=$(free_port)
    local bind
    if [ -n "${own_port[$n]:-}" ]; then
        bind=127.0.0.1:0
    else
        [ -n "${quic[$n]:-}" ] || quic[$n]=$(free_udp)
        bind="127.0.0.1:${quic[$n]}"
    fi
    local extra=()
    [ -n "$relay_port" ] && extra+=(--relay-ca "$work/cert/ca.pem")
    # shellcheck disable=SC2206
    [ -n "${flags[$n]:-}" ] && extra+=(${flags[$n]})
    : >"$work/$n.out"
    NORVEX_DATA_DIR="$work/$n" NORVEX_CRASH_POINT="${crash[$n]:-}" "${tools[$n]:-$tool}" serve --port "${port[$n]}" --p2p-bind "$bind" "${extra[@]}" \
        >"$work/$n.out" 2>>"$work/$n.log" &
    pids+=($!)
    eval "pid_$n=$!"
    local end=$((SECONDS + 300))
    until grep -q "^serving http" "$work/$n.out"; do
        kill -0 "$!" 2>/dev/null || fail "serve $n exited"
        [ "$SECONDS" -lt "$end" ] || fail "serve $n did not start"
        sleep 0.1
    done
}
stop() {  # stop <name>
    local v="pid_$1"
    kill "${!v}" 2>/dev/null
    wait "${!v}" 2>/dev/null
}
# died_of_kill <name>: the instance's exit status after it went away by itself, which must be
# that of SIGKILL (137).
died_of_kill() {
    local v="pid_$1" rc
    wait "${!v}" 2>/dev/null
    rc=$?
    [ "$rc" = 137 ] || fail "serve $1 ended with status $rc, not by SIGKILL"
}
# dies_inside <name> <crash point> METHOD PATH [BODY]: the request, which must kill the instance
# at that crash point; afterwards the instance is gone and its log says where it died.
dies_inside() {
    local n="$1" point="$2" m="$3" p="$4" body="${5:-}"
    local args=(-s -o /dev/null -X "$m" -H "Origin: http://127.0.0.1:${port[$n]}")
    if [ -n "$body" ]; then args+=(-H 'Content-Type: application/json' --data "$body"); else args+=(-H 'Content-Length: 0'); fi
    curl "${args[@]}" "http://127.0.0.1:${port[$n]}$p" && fail "$m $p on $n answered; it should have died at $point"
    died_of_kill "$n"
    grep -q "^crash point $point$" "$work/$n.log" || fail "$n did not die at $point"
}
# call <name> METHOD PATH [BODY] -> "<status> <body>"
call() {
    local n="$1" m="$2" p="$3" body="${4:-}"
    local args=(-s -o "$work/body.$n" -w '%{http_code}' -X "$m" -H "Origin: http://127.0.0.1:${port[$n]}")
    if [ -n "$body" ]; then
        args+=(-H 'Content-Type: application/json' --data "$body")
    elif [ "$m" != GET ]; then
        args+=(-H 'Content-Length: 0')
    fi
    local code
    code=$(curl "${args[@]}" "http://127.0.0.1:${port[$n]}$p") || fail "curl $m $p on $n"
    printf '%s %s' "$code" "$(cat "$work/body.$n")"
}
ok() {  # ok <name> METHOD PATH [BODY] -> body of a 200
    local r
    r=$(call "$@")
    [ "${r%% *}" = 200 ] || fail "$2 $3 on $1: $r"
    printf '%s' "${r#* }"
}
# The engine's state files of an instance, as the harness reads them (no secret shown).
engine_state() { "$harness" inspect engine --data "$work/$1/p2p"; }
parked_invites() { pick "$(engine_state "$1")" 'a["pending"].get("projects", [])'; }

# project <name> <json body> -> the new library project's id
project() { pick "$(ok "$1" POST /api/projects "$2")" 'a["project"]["id"]'; }
project_name() { pick "$(ok "$1" GET "/api/projects/$2")" 'a["name"]'; }
member_code() { pick "$(ok "$1" GET /api/share/member_code)" 'a["code"]'; }
# member_id_of <host> <share> <role>: the first member of that role in the host's members list
member_id_of() { pick "$(ok "$1" GET "/api/share/$2/members")" "[m['member_id'] for m in a['members'] if m['role'] == '$3'][0]"; }
# edited_by <host> <member> <host project> -> "<share id> <member's project>": the project
# published encrypted, the member invited as editor, joined, imported and synced once
edited_by() {
    local sid invite
    sid=$(pick "$(ok "$1" POST "/api/share/project/$3/publish_secure")" 'a["share_id"]')
    invite=$(pick "$(ok "$1" POST "/api/share/$sid/invite" "{\"member_code\":\"$(member_code "$2")\",\"role\":\"editor\"}")" \
        'a["invite"]')
    ok "$2" POST /api/share/join "{\"ticket\":\"$invite\"}" >/dev/null
    local fk
    fk=$(pick "$(ok "$2" POST "/api/share/received/$sid/import")" 'a["project_fk"]')
    ok "$2" POST "/api/share/$sid/sync" >/dev/null
    printf '%s %s' "$sid" "$fk"
}
# received_name <name> <share>: the share's name in the instance's received detail, or "" when
# it cannot show it yet
received_name() {
    local r
    r=$(call "$1" GET "/api/share/received/$2")
    [ "${r%% *}" = 200 ] || { printf ''; return; }
    pick "${r#* }" 'a["name"]'
}
# synced_to <name> <share> <project> <want name>: one sync of the share on that instance, then
# whether its bound library project carries the name
synced_to() {
    call "$1" POST "/api/share/$2/sync" >/dev/null
    [ "$(project_name "$1" "$3")" = "$4" ]
}
# The UDP port a node bound for itself, as its port file keeps it ("" before it has one).
node_port() {
    python3 -c 'import json,sys
try: print(json.load(open(sys.argv[1]))["ports"][0]["port"])
except Exception: print("")' "$work/$1/p2p/endpoint_ports.json"
}
