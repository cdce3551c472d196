#!/usr/bin/env bash
# A host's restart, as users meet it: two `norvex-dev serve` instances whose nodes pick their own
# QUIC ports (port 0 on loopback, as the application's default binds pick theirs) and no relay.
# A hosts a plain share and an encrypted one, B reads the first and edits the second. A is
# stopped and started again on the same data directory; then, with nobody re-inviting or
# re-joining:
# - A's node is on the port it had, so the addresses in the ticket and the invite still lead to it;
# - A's rename of each share reaches B, and an edit of B's reaches A again;
# - a port another program took while A was down is given up for a new one, and A still starts.
#   share_restart_check.sh <norvex-dev> <norvex-p2p-harness> <norvex-relay>
tool="$(realpath "$1")"
harness="$(realpath "$2")"
relay_exe="$(realpath "$3")"
name=share_restart_check
. "$(dirname "$0")/two_serve_lib.sh"

own_port[a]=1
own_port[b]=1
start a
start b
first_port=$(node_port a)
[ -n "$first_port" ] || fail "A kept no port of its own choosing"

# The plain share: B joins by ticket and imports it.
plain_a=$(project a '{"name":"Plain","description":"","project_tags":[]}')
r=$(ok a POST "/api/share/project/$plain_a/ticket")
plain=$(pick "$r" 'a["share_id"]')
ticket=$(pick "$r" 'a["ticket"]')
ok b POST /api/share/join "{\"ticket\":\"$ticket\"}" >/dev/null
plain_b=$(pick "$(ok b POST "/api/share/received/$plain/import")" 'a["project_fk"]')

# The encrypted share: B joins as editor by invite and imports it.
secret_a=$(project a '{"name":"Secret","description":"sealed","project_tags":[]}')
read -r secret secret_b <<<"$(edited_by a b "$secret_a")"
expect "$(project_name b "$secret_b")" Secret "B's copy of the encrypted share before the restart"

# --- A restarts on its own data directory ------------------------------------------------------
stop a
start a
expect "$(node_port a)" "$first_port" "A's port after the restart"

# A's renames reach B through the ticket and invite handed out before the restart.
ok a PATCH "/api/projects/$plain_a" '{"name":"Plain after the restart"}' >/dev/null
ok a POST "/api/share/$plain/sync" >/dev/null
synced_to b "$plain" "$plain_b" "Plain after the restart" || fail "B's plain sync after A's restart: $(call b POST "/api/share/$plain/sync")"
ok a PATCH "/api/projects/$secret_a" '{"name":"Secret after the restart"}' >/dev/null
ok a POST "/api/share/$secret/sync" >/dev/null
synced_to b "$secret" "$secret_b" "Secret after the restart" ||
    fail "B's encrypted sync after A's restart: $(call b POST "/api/share/$secret/sync")"

# And B's edit reaches A.
ok b PATCH "/api/projects/$secret_b" '{"name":"Secret by B"}' >/dev/null
synced_to b "$secret" "$secret_b" "Secret by B" || fail "B's own edit did not stay"
ok a POST "/api/share/$secret/sync" >/dev/null
expect "$(project_name a "$secret_a")" "Secret by B" "B's edit on A after A's restart"

# --- A restarts while another program holds its port: it starts on a new one ------------------
stop a
python3 - "$first_port" "$work/holder.ready" <<'PY' &
import socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", int(sys.argv[1])))
open(sys.argv[2], "w").close()
time.sleep(600)
PY
holder=$!
pids+=("$holder")
until_ok 60 "the port holder did not start" test -f "$work/holder.ready"
start a
moved=$(node_port a)
[ -n "$moved" ] && [ "$moved" != "$first_port" ] || fail "A's port with its old one taken: '$moved'"
expect "$(pick "$(ok a GET /api/share/member_code)" 'len(a["code"]) > 0')" True "A's node is up on its new port"
kill "$holder"
say "ok"
