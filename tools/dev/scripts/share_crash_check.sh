#!/usr/bin/env bash
# kill -9 of a hosting `norvex-dev serve` inside its encrypted operations, at the crash points
# only a build with tests honours (base/crash_point.hpp): publish_secure once the document and
# its membership exist but before its commits are flushed, rekey once the re-sealed commits are
# the engine's but maybe not on disk, revoke once the key is rotated in memory but not saved.
# After each A restarts with its state files whole (nothing set aside as damaged), B reads the
# share, and the same request repeated completes. A kill that lands while the engine's writer is
# between writing a file's sibling and renaming it leaves that sibling ("kv.tmp"): the load never
# reads it and the next write of the file replaces it, so it may be there after a crash at any
# timing, and must be gone once A has written its files again and stopped.
#   share_crash_check.sh <norvex-dev> <norvex-p2p-harness> <norvex-relay>
tool="$(realpath "$1")"
harness="$(realpath "$2")"
relay_exe="$(realpath "$3")"
name=share_crash_check
. "$(dirname "$0")/two_serve_lib.sh"

start a
start b
code_b=$(member_code b)

# restart_armed <crash point>: A again, with that crash point armed
restart_armed() {
    stop a
    crash[a]="$1"
    start a
    crash[a]=""
}
# What an interrupted write of the engine's files leaves beside them.
leftover='("kv.tmp", "registry.tmp", "pending.tmp")'
# after_crash: A started again unarmed; its engine's files loaded and none was set aside
after_crash() {
    start a
    local state
    state=$(engine_state a)
    expect "$(pick "$state" "[n for n in a['set_aside'] if n not in $leftover]")" "[]" \
        "files set aside on A after the crash"
    expect "$(pick "$state" '[k for k in ("registry", "kv", "pending") if a[k]["file"] and not a[k]["ok"]]')" "[]" \
        "engine files on A that do not load after the crash"
}
b_reads() {  # b_reads <name>: after one sync, B's copy carries that name
    local r
    r=$(call b POST "/api/share/$sid/sync")
    [ "${r%% *}" = 200 ] && [ "$(pick "${r#* }" 'a["failed"]')" = 0 ] && [ "$(received_name b "$sid")" = "$1" ]
}

# --- publish_secure ----------------------------------------------------------------------------
secret=$(project a '{"name":"Crash","description":"killed while publishing","project_tags":["k"]}')
restart_armed publish_secure:created-unflushed
dies_inside a publish_secure:created-unflushed POST "/api/share/project/$secret/publish_secure"
after_crash
r=$(ok a POST "/api/share/project/$secret/publish_secure")
sid=$(pick "$r" 'a["share_id"]')
expect "$r" "{\"share_id\":\"$sid\",\"e2ee\":true}" "publish_secure repeated after the crash"
r=$(ok a GET "/api/share/$sid/members")
expect "$(pick "$r" '[a["self_role"], [m["role"] for m in a["members"]]]')" "['admin', ['admin']]" \
    "A after the repeated publish"
invite=$(pick "$(ok a POST "/api/share/$sid/invite" "{\"member_code\":\"$code_b\",\"role\":\"editor\"}")" 'a["invite"]')
r=$(ok b POST /api/share/join "{\"ticket\":\"$invite\"}")
expect "$(pick "$r" '[a["name"], a.get("pending")]')" "['Crash', None]" "B joins the share published after the crash"
b_id=$(member_id_of a "$sid" editor)
until_ok 300 "B does not read the share published after the crash" b_reads Crash
say "kill -9 inside publish_secure: restarted, repeated, B reads"

# --- rekey ---------------------------------------------------------------------------------------
ok a PATCH "/api/projects/$secret" '{"name":"Crash before the rekey"}' >/dev/null
ok a POST "/api/share/$sid/sync" >/dev/null
until_ok 300 "B does not read A's edit" b_reads "Crash before the rekey"
restart_armed rekey:commits-live
dies_inside a rekey:commits-live POST "/api/share/$sid/rekey"
after_crash
until_ok 300 "B does not read the share after A died inside the rekey" b_reads "Crash before the rekey"
expect "$(ok a POST "/api/share/$sid/rekey")" '{"rekeyed":true,"members":1}' "rekey repeated after the crash"
ok a PATCH "/api/projects/$secret" '{"name":"Crash after the rekey"}' >/dev/null
ok a POST "/api/share/$sid/sync" >/dev/null
until_ok 300 "B does not read A's edit after the repeated rekey" b_reads "Crash after the rekey"
say "kill -9 inside rekey: restarted, B reads, repeated"

# --- revoke --------------------------------------------------------------------------------------
restart_armed revoke:rotated-live
dies_inside a revoke:rotated-live POST "/api/share/$sid/revoke" "{\"member_id\":\"$b_id\"}"
after_crash
# The rotation never reached the disk: B is still a member, in the list and in its reads.
r=$(ok a GET "/api/share/$sid/members")
expect "$(pick "$r" "[(m['role'], m['revoked'], m['verified']) for m in a['members'] if m['member_id'] == '$b_id']")" \
    "[('editor', False, True)]" "B on A after A died inside the revoke"
ok a PATCH "/api/projects/$secret" '{"name":"Crash after the revoke"}' >/dev/null
ok a POST "/api/share/$sid/sync" >/dev/null
until_ok 300 "B does not read the share after A died inside the revoke" b_reads "Crash after the revoke"
expect "$(ok a POST "/api/share/$sid/revoke" "{\"member_id\":\"$b_id\"}")" '{"revoked":true}' "revoke repeated after the crash"
expect "$(call b POST "/api/share/$sid/sync")" \
    '404 {"status":404,"detail":"shared project not found: access revoked or removed"}' "B's sync after the repeated revoke"
r=$(ok a GET "/api/share/$sid/members")
expect "$(pick "$r" "[m['revoked'] for m in a['members'] if m['member_id'] == '$b_id']")" "[True]" \
    "B on A after the repeated revoke"
say "kill -9 inside revoke: restarted, B reads, repeated"

# A has written its files since the last crash; stopped, it has nothing left beside them.
stop a
expect "$(pick "$(engine_state a)" 'a["set_aside"]')" "[]" "files beside A's engine files after it stopped"
echo ok
