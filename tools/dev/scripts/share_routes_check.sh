#!/usr/bin/env bash
# Two `norvex-dev serve` instances, each with its own library and share node on fixed loopback
# QUIC addresses, driven over HTTP with curl: publish as a ticket, join, lists, settings, sync,
# import, unlink, leave and unpublish, then the encrypted flow (publish_secure, invite, join,
# edits, roles, presence, revoke, rekey), every answer and error in the share_api form; the same
# requests through `norvex-dev api` in process; then a host that goes away.
#   share_routes_check.sh <norvex-dev>
set -u
tool="$(realpath "$1")"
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
    echo "share_routes_check: $*" >&2
    for f in "$work"/*.log; do [ -f "$f" ] && { echo "--- $f" >&2; tail -20 "$f" >&2; }; done
    kill -TERM $$
    exit 1
}
pick() { printf '%s' "$1" | python3 -c "import json,sys; a=json.load(sys.stdin); print($2)"; }
expect() { [ "$1" = "$2" ] || fail "$3: got $1, want $2"; }
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'; }
free_udp() { python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'; }

# No desktop keyring is ever touched: no session bus, no pass phrase (the key store stays plain).
export -n DBUS_SESSION_BUS_ADDRESS
unset DBUS_SESSION_BUS_ADDRESS NORVEX_P2P_PASSPHRASE
export XDG_RUNTIME_DIR="$work/run"
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"

declare -A port quic
start() {  # start <name>
    local n="$1"
    port[$n]=$(free_port)
    [ -n "${quic[$n]:-}" ] || quic[$n]=$(free_udp)
    NORVEX_DATA_DIR="$work/$n" "$tool" serve --port "${port[$n]}" --p2p-bind "127.0.0.1:${quic[$n]}" \
        >"$work/$n.log" 2>&1 &
    pids+=($!)
    eval "pid_$n=$!"
    for _ in $(seq 1 600); do
        grep -q "^serving http" "$work/$n.log" && return 0
        kill -0 "$!" 2>/dev/null || fail "serve $n exited"
        sleep 0.1
    done
    fail "serve $n did not start"
}
stop() {  # stop <name>
    local v="pid_$1"
    kill "${!v}" 2>/dev/null
    wait "${!v}" 2>/dev/null
}
# call <name> METHOD PATH [BODY] -> "<status> <body>"
call() {
    local n="$1" m="$2" p="$3" body="${4:-}"
    local args=(-s -o "$work/body" -w '%{http_code}' -X "$m" -H "Origin: http://127.0.0.1:${port[$n]}")
    if [ -n "$body" ]; then
        args+=(-H 'Content-Type: application/json' --data "$body")
    elif [ "$m" != GET ]; then
        args+=(-H 'Content-Length: 0')
    fi
    local code
    code=$(curl "${args[@]}" "http://127.0.0.1:${port[$n]}$p") || fail "curl $m $p"
    printf '%s %s' "$code" "$(cat "$work/body")"
}
ok() {  # ok <name> METHOD PATH [BODY] -> body of a 200
    local r
    r=$(call "$@")
    [ "${r%% *}" = 200 ] || fail "$2 $3 on $1: $r"
    printf '%s' "${r#* }"
}

start a
start b

r=$(ok a POST /api/projects '{"name":"Shared","description":"from A","project_tags":["ml"]}')
project=$(pick "$r" 'a["project"]["id"]')

# Errors in the share_api form, with the HTTP status of the answer.
expect "$(call a GET /api/share/nope/settings)" '404 {"status":404,"detail":"share nope not found"}' "unknown share"
expect "$(call a POST /api/share/join '{"ticket":5}')" '422 {"status":422,"detail":"missing `ticket` in body"}' \
    "join without a ticket"
expect "$(call a DELETE /api/share/x/settings)" '404 {"status":404,"detail":"route not found"}' "unknown route"
expect "$(call a GET /api/share/projects)" '200 {"shared_projects":[]}' "nothing published yet"

r=$(ok a POST "/api/share/project/$project/ticket")
ticket=$(pick "$r" 'a["ticket"]')
id=$(pick "$r" 'a["share_id"]')
r=$(ok a GET /api/share/projects)
expect "$(pick "$r" '[(e["share_id"], e["name"], e["project_fk"], e["paused"]) for e in a["shared_projects"]]')" \
    "[('$id', 'Shared', $project, False)]" "published list"
expect "$(call a POST /api/share/join "{\"ticket\":\"$ticket\"}")" \
    '409 {"status":409,"detail":"share id is already published or mirrored here; unpublish or leave it first"}' \
    "host joins its own share"

r=$(ok b POST /api/share/join "{\"ticket\":\"$ticket\"}")
expect "$r" "{\"share_id\":\"$id\",\"name\":\"Shared\",\"paper_count\":0,\"note_count\":0,\"tag_count\":1}" "join"
r=$(ok b GET /api/share/received)
expect "$(pick "$r" '[(e["share_id"], e["project_fk"]) for e in a["received"]]')" "[('$id', None)]" "received list"
r=$(ok b GET "/api/share/received/$id")
expect "$(pick "$r" '[a["name"], a["description"], a["tags"], a["papers"], a["notes"]]')" \
    "['Shared', 'from A', ['ml'], [], []]" "received detail"
expect "$(ok b PUT "/api/share/$id/settings" '{"direction":"shared_to_local"}')" \
    '{"paused":false,"direction":"shared_to_local"}' "settings change"
expect "$(ok b GET "/api/share/$id/settings")" '{"paused":false,"direction":"shared_to_local"}' "settings read"
r=$(ok b POST "/api/share/received/$id/import")
b_project=$(pick "$r" 'a["project_fk"]')

ok a PATCH "/api/projects/$project" '{"name":"Renamed"}' >/dev/null
expect "$(ok a POST "/api/share/$id/sync")" '{"synced":true,"role":"hoster"}' "hoster sync"
expect "$(ok b POST "/api/share/$id/sync")" '{"synced":true,"role":"reader"}' "reader sync"
r=$(ok b GET "/api/projects/$b_project")
expect "$(pick "$r" 'a["name"]')" "Renamed" "rename reached B"

r=$(call a POST "/api/share/project/$project/publish_secure")
expect "${r%% *}" 409 "publish_secure over a plain share"

# An encrypted share: A publishes, invites B's member code as editor; B joins and imports; an
# edit of B's reaches A; demoted, B's edits stop there; revoked, B is refused.
r=$(ok a POST /api/projects '{"name":"Secret","description":"sealed","project_tags":["x"]}')
secret=$(pick "$r" 'a["project"]["id"]')
r=$(ok a POST "/api/share/project/$secret/publish_secure")
sid=$(pick "$r" 'a["share_id"]')
expect "$r" "{\"share_id\":\"$sid\",\"e2ee\":true}" "publish_secure"
code=$(pick "$(ok b GET /api/share/member_code)" 'a["code"]')
expect "$(call a POST "/api/share/$sid/invite" "{\"member_code\":\"$code\",\"role\":\"co-admin\"}")" \
    '422 {"status":422,"detail":"invite as \"editor\" or \"viewer\"; promote to co-admin after they join"}' "invite as co-admin"
invite=$(pick "$(ok a POST "/api/share/$sid/invite" "{\"member_code\":\"$code\",\"role\":\"editor\"}")" 'a["invite"]')
r=$(ok b POST /api/share/join "{\"ticket\":\"$invite\"}")
expect "$(pick "$r" '[a["share_id"], a["name"], a["e2ee"]]')" "['$sid', 'Secret', True]" "encrypted join"
r=$(ok b GET /api/share/received)
expect "$(pick "$r" "[e.get('role') for e in a['received'] if e['share_id'] == '$sid']")" "['editor']" "role in received list"
b_secret=$(pick "$(ok b POST "/api/share/received/$sid/import")" 'a["project_fk"]')
r=$(ok b POST "/api/share/$sid/sync")
# What A sealed before B was invited stays closed to B and counts as `no_key` on each of its
# syncs; the invite sealed the history again under a key B holds, so B's copy is whole.
expect "$(pick "$r" '[a["synced"], a.get("pending"), a["failed"]]')" "[True, None, 0]" "B's first encrypted sync: $r"
expect "$(pick "$(ok b GET "/api/share/received/$sid")" '[a["name"], a["description"], a["tags"]]')" \
    "['Secret', 'sealed', ['x']]" "B reads what A sealed before the invite"
r=$(ok a GET "/api/share/$sid/members")
b_member=$(pick "$r" "[m['member_id'] for m in a['members'] if m['role'] == 'editor'][0]")
expect "$(pick "$r" 'a["self_role"]')" admin "self role"
expect "$(call b GET "/api/share/$sid/members")" \
    '403 {"status":403,"detail":"only admins and co-admins can manage members"}' "an editor lists members"

ok b PATCH "/api/projects/$b_secret" '{"name":"Secret by B"}' >/dev/null
ok b POST "/api/share/$sid/sync" >/dev/null
ok a POST "/api/share/$sid/sync" >/dev/null
expect "$(pick "$(ok a GET "/api/projects/$secret")" 'a["name"]')" "Secret by B" "an editor's edit reached A"
r=$(ok a GET "/api/share/$sid/presence")
expect "$(pick "$r" "sorted(m['member_id'] == '$b_member' for m in a['members'])")" "[False, True]" "presence"

expect "$(ok a POST "/api/share/$sid/member/$b_member/role" '{"role":"viewer"}')" \
    "{\"member_id\":\"$b_member\",\"role\":\"viewer\"}" "demote"
ok b POST "/api/share/$sid/sync" >/dev/null
ok b PATCH "/api/projects/$b_secret" '{"name":"Viewer edit"}' >/dev/null
ok b POST "/api/share/$sid/sync" >/dev/null
ok a POST "/api/share/$sid/sync" >/dev/null
expect "$(pick "$(ok a GET "/api/projects/$secret")" 'a["name"]')" "Secret by B" "a viewer's edit stays on B"

expect "$(ok a POST "/api/share/$sid/revoke" "{\"member_id\":\"$b_member\"}")" '{"revoked":true}' "revoke"
expect "$(pick "$(ok a POST "/api/share/$sid/rekey")" 'a["rekeyed"]')" True "rekey"
r=$(call b POST "/api/share/$sid/sync")
expect "$r" '404 {"status":404,"detail":"shared project not found: access revoked or removed"}' "revoked reader sync"
expect "$(ok a POST "/api/share/$sid/unpublish")" "{\"unpublished\":true,\"share_id\":\"$sid\",\"e2ee\":true}" \
    "encrypted unpublish"
ok b POST "/api/share/received/$sid/leave" >/dev/null

# The same answers in process, once B's server is gone (one node per data directory).
before=$(ok b GET /api/share/received)
stop b
r=$(NORVEX_DATA_DIR="$work/b" "$tool" api GET /api/share/received) || fail "api received: $r"
# B's interval sync may have run between the read and the stop; it moves only `synced_at`.
unsynced='[{k: v for k, v in e.items() if k != "synced_at"} for e in a["received"]]'
expect "$(pick "$r" "$unsynced")" "$(pick "$before" "$unsynced")" "api received equals serve received"
expect "$(pick "$r" '[e["synced_at"] is not None for e in a["received"]]')" "[True]" "api received keeps synced_at"
r=$(NORVEX_DATA_DIR="$work/b" "$tool" api GET /api/share/nope/settings)
expect "$?" 1 "api error exit"
expect "$r" '{"status":404,"detail":"share nope not found"}' "api error form"
start b

# Unpublish withdraws the document at once: the reader's sync is refused by the host.
expect "$(ok a POST "/api/share/$id/unpublish")" "{\"unpublished\":true,\"share_id\":\"$id\"}" "unpublish"
r=$(call b POST "/api/share/$id/sync")
expect "${r%% *}" 404 "reader sync after unpublish: $r"

# Publishing again restores the parked document; with the host down the reader's sync fails in form.
ok a POST "/api/share/project/$project/ticket" >/dev/null
stop a
r=$(call b POST "/api/share/$id/sync")
case "${r%% *}" in 502|504) ;; *) fail "reader sync with the host down: $r" ;; esac
pick "${r#* }" 'a["detail"]' >/dev/null || fail "error body not in form: $r"

expect "$(ok b POST "/api/share/received/$id/unlink")" '{"unlinked":true}' "unlink"
expect "$(ok b POST "/api/share/received/$id/leave")" '{"left":true,"forgotten":true}' "leave"
expect "$(ok b GET /api/share/received)" '{"received":[]}' "received list after leave"
echo ok
