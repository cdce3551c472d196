#!/usr/bin/env bash
# Faults between two `norvex-dev serve` instances on fixed loopback QUIC addresses, A hosting
# encrypted shares and B joining them, each check saying what must hold afterwards:
# - B joins while A is down: the join is pending and parked, no content yet; once A is back,
#   B's next sync completes it and nothing stays parked;
# - A changes B's role while B is offline: B learns it on its next sync, a viewer's edits stay
#   on B, an editor's reach A again;
# - an invite used after A revoked, removed or unpublished: a clear error, nothing parked,
#   nothing joined;
# - B's edit committed while A was away, sent after A demoted B, and B's state with it put back
#   after A revoked B: the edit never reaches A.
#   share_faults_check.sh <norvex-dev> <norvex-p2p-harness> <norvex-relay>
tool="$(realpath "$1")"
harness="$(realpath "$2")"
relay_exe="$(realpath "$3")"
name=share_faults_check
. "$(dirname "$0")/two_serve_lib.sh"

start a
start b
code_b=$(member_code b)

# secure_share <name> -> "<project id> <share id>" of a new encrypted share hosted by A
secure_share() {
    local p
    p=$(project a "{\"name\":\"$1\",\"description\":\"about $1\",\"project_tags\":[]}")
    printf '%s %s' "$p" "$(pick "$(ok a POST "/api/share/project/$p/publish_secure")" 'a["share_id"]')"
}
invite_b() { pick "$(ok a POST "/api/share/$1/invite" "{\"member_code\":\"$code_b\",\"role\":\"$2\"}")" 'a["invite"]'; }
received_role() { pick "$(ok "$1" GET /api/share/received)" "[e.get('role') for e in a['received'] if e['share_id'] == '$2']"; }
received_ids() { pick "$(ok "$1" GET /api/share/received)" '[e["share_id"] for e in a["received"]]'; }
registered() { pick "$(engine_state "$1")" "'$2' in [p['id'] for p in a['registry'].get('projects', [])]"; }
role_after_sync() {  # role_after_sync <share> <role>
    ok b POST "/api/share/$1/sync" >/dev/null
    [ "$(received_role b "$1")" = "['$2']" ]
}
a_has_name() {  # a_has_name <share> <A's project> <name>: after B's and A's syncs
    ok b POST "/api/share/$1/sync" >/dev/null
    ok a POST "/api/share/$1/sync" >/dev/null
    [ "$(project_name a "$2")" = "$3" ]
}

# --- B joins while its host is down: pending, then complete ------------------------------------
read -r away_p away <<<"$(secure_share Away)"
invite=$(invite_b "$away" viewer)
stop a
r=$(ok b POST /api/share/join "{\"ticket\":\"$invite\"}")
expect "$(pick "$r" '[a["share_id"], a["e2ee"], a.get("pending"), a.get("reason")]')" \
    "['$away', True, True, 'host unreachable; the invite is saved and will finish syncing when the host is online']" \
    "join with the host down"
expect "$(received_name b "$away")" "" "B's copy before its host was reached"
expect "$(parked_invites b)" "['$away']" "the invite parked on B"
start a
joined_after_sync() {
    call b POST "/api/share/$away/sync" >/dev/null
    [ "$(received_name b "$away")" = Away ]
}
until_ok 300 "the parked join did not complete once the host was back" joined_after_sync
expect "$(parked_invites b)" "[]" "nothing parked once the join completed"
expect "$(pick "$(ok b GET "/api/share/received/$away")" '[a["name"], a["description"]]')" "['Away', 'about Away']" \
    "B reads the share it joined while its host was away"
say "host down at join: pending, then complete"

# --- B offline while A changes its role ---------------------------------------------------------
read -r roles_p roles <<<"$(secure_share Roles)"
invite=$(invite_b "$roles" editor)
expect "$(pick "$(ok b POST /api/share/join "{\"ticket\":\"$invite\"}")" 'a.get("pending")')" None "join as editor"
b_roles=$(pick "$(ok b POST "/api/share/received/$roles/import")" 'a["project_fk"]')
b_id=$(member_id_of a "$roles" editor)
stop b
expect "$(ok a POST "/api/share/$roles/member/$b_id/role" '{"role":"viewer"}')" \
    "{\"member_id\":\"$b_id\",\"role\":\"viewer\"}" "demote B while it is offline"
start b
until_ok 300 "B never learnt of its demotion" role_after_sync "$roles" viewer
ok b PATCH "/api/projects/$b_roles" '{"name":"Edited as a viewer"}' >/dev/null
ok b POST "/api/share/$roles/sync" >/dev/null
ok a POST "/api/share/$roles/sync" >/dev/null
expect "$(project_name a "$roles_p")" Roles "a viewer's edit reached A"
stop b
expect "$(ok a POST "/api/share/$roles/member/$b_id/role" '{"role":"editor"}')" \
    "{\"member_id\":\"$b_id\",\"role\":\"editor\"}" "promote B while it is offline"
start b
until_ok 300 "B never learnt of its promotion" role_after_sync "$roles" editor
ok b PATCH "/api/projects/$b_roles" '{"name":"Edited as an editor"}' >/dev/null
until_ok 300 "an editor's edit did not reach A after B's promotion" a_has_name "$roles" "$roles_p" "Edited as an editor"
say "role changes while B was offline: learnt on the next sync"

# --- invites used after revoke, remove or unpublish ---------------------------------------------
refused_invite() {  # refused_invite <share> <invite> <what>
    local r
    r=$(call b POST /api/share/join "{\"ticket\":\"$2\"}")
    case "${r%% *}" in
        4??|5??) ;;
        *) fail "an invite used after $3 answered $r" ;;
    esac
    [ -n "$(pick "${r#* }" 'a["detail"]')" ] || fail "an invite used after $3: no detail in $r"
    expect "$(parked_invites b)" "[]" "parked after an invite used after $3"
    [ -e "$work/b/share/e2ee/received/$1.automerge" ] && fail "a document of the share after $3"
    expect "$(registered b "$1")" False "the share registered on B after $3"
    expect "$(pick "$(ok b GET /api/share/received)" "'$1' in [e['share_id'] for e in a['received']]")" False \
        "the share listed on B after $3"
    say "an invite used after $3: ${r%% *} ${r#* }"
}
read -r _ revoked <<<"$(secure_share Revoked)"
invite=$(invite_b "$revoked" viewer)
expect "$(ok a POST "/api/share/$revoked/revoke" "{\"member_id\":\"$(member_id_of a "$revoked" viewer)\"}")" \
    '{"revoked":true}' "revoke before the invite is used"
refused_invite "$revoked" "$invite" "a revoke"

read -r _ removed <<<"$(secure_share Removed)"
invite=$(invite_b "$removed" viewer)
r=$(ok a POST "/api/share/$removed/member/$(member_id_of a "$removed" viewer)/remove")
expect "$(pick "$r" 'a["removed"]')" True "remove before the invite is used"
refused_invite "$removed" "$invite" "a removal"

read -r _ withdrawn <<<"$(secure_share Withdrawn)"
invite=$(invite_b "$withdrawn" viewer)
expect "$(ok a POST "/api/share/$withdrawn/unpublish")" "{\"unpublished\":true,\"share_id\":\"$withdrawn\",\"e2ee\":true}" \
    "unpublish before the invite is used"
refused_invite "$withdrawn" "$invite" "an unpublish"

# --- B's edits held back while A was away, sent after A demoted it, replayed after A revoked it
read -r replay_p replay <<<"$(secure_share Replay)"
invite=$(invite_b "$replay" editor)
ok b POST /api/share/join "{\"ticket\":\"$invite\"}" >/dev/null
b_replay=$(pick "$(ok b POST "/api/share/received/$replay/import")" 'a["project_fk"]')
b_id=$(member_id_of a "$replay" editor)
ok b PATCH "/api/projects/$b_replay" '{"name":"Replay by B"}' >/dev/null
until_ok 300 "an editor's edit did not reach A" a_has_name "$replay" "$replay_p" "Replay by B"
# B's next edit is committed on B while A is away, so it waits on B to be sent.
stop a
ok b PATCH "/api/projects/$b_replay" '{"name":"Held back by B"}' >/dev/null
r=$(call b POST "/api/share/$replay/sync")
[ "${r%% *}" = 200 ] && fail "B's sync with its host down answered $r"
stop b
cp -a "$work/b" "$work/b.captured"
start a
expect "$(ok a POST "/api/share/$replay/member/$b_id/role" '{"role":"viewer"}')" \
    "{\"member_id\":\"$b_id\",\"role\":\"viewer\"}" "demote B while its edit waits"
start b
call b POST "/api/share/$replay/sync" >/dev/null
ok a POST "/api/share/$replay/sync" >/dev/null
expect "$(project_name a "$replay_p")" "Replay by B" "A's project after the demoted B sent what it held back"
expect "$(ok a POST "/api/share/$replay/revoke" "{\"member_id\":\"$b_id\"}")" '{"revoked":true}' "revoke B"
expect "$(pick "$(ok a POST "/api/share/$replay/rekey")" 'a["rekeyed"]')" True "rekey after the revoke"
# B as it was when its edit was held back: an editor's state, the edit still to send.
stop b
rm -rf "$work/b"
cp -a "$work/b.captured" "$work/b"
start b
expect "$(call b POST "/api/share/$replay/sync")" \
    '404 {"status":404,"detail":"shared project not found: access revoked or removed"}' "a revoked B's replayed sync"
ok a POST "/api/share/$replay/sync" >/dev/null
expect "$(project_name a "$replay_p")" "Replay by B" "A's project after the revoked B replayed what it held back"
say "edits held back by B, sent after its demotion and replayed after its revocation: nothing reached A"
echo ok
