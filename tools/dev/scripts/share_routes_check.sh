#!/usr/bin/env bash
# Two `norvex-dev serve` instances, each with its own library and share node on fixed loopback
# QUIC addresses and registered with a norvex-relay of their own (B has no direct path, so
# every exchange of B's goes through the relay), driven over HTTP with curl: the relay
# reconnect, publish as a ticket and plainly, join, lists, settings, sync, import, unlink, leave
# and unpublish, then the encrypted flow (publish_secure with a PDF, invite, join, the PDF
# download, edits, presence, roles, the admin role moved and moved back, revoke, remove,
# rekey), every answer and error in the share_api form; the same requests through
# `norvex-dev api` in process; then a host that goes away.
#   share_routes_check.sh <norvex-dev> <norvex-p2p-harness> <norvex-relay> <norvex-pdf-fixture>
tool="$(realpath "$1")"
harness="$(realpath "$2")"
relay_exe="$(realpath "$3")"
pdf_fixture="$(realpath "$4")"
name=share_routes_check
. "$(dirname "$0")/two_serve_lib.sh"

start_relay
# A's PDF import stays on this machine: no identity check, metadata hosts that never resolve.
settings a "$(relay_settings_json ',"pdf_import_verify_identity_enabled":false')"
unset NORVEX_PDF_WORKER NORVEX_PDFIUM_LIB
export NORVEX_DEV_SOURCES="$work/routing.json"
python3 - "$NORVEX_DEV_SOURCES" <<'PY'
import json, sys
e = {"arxiv_site_domain": "arxiv.test", "arxiv_labs_host": "labs.arxiv.test",
     "arxiv_export_host": "export.arxiv.test", "arxiv_help_page": "https://info.arxiv.test/help/",
     "crossref_host": "api.crossref.test", "crossref_base": "https://api.crossref.test",
     "openalex_host": "api.openalex.test", "openalex_base": "https://api.openalex.test",
     "semantic_scholar_host": "api.s2.test", "semantic_scholar_base": "https://api.s2.test",
     "semantic_scholar_site": "https://www.s2.test", "doi_resolver": "https://doi.test/",
     "orcid_https_prefix": "https://orcid.test/", "orcid_http_prefix": "http://orcid.test/",
     "pdf_mirror_host": "mirror.test", "pdf_mirror_base": "https://mirror.test/arxiv-dataset/arxiv/"}
json.dump({"endpoints": e, "ca_pem": "", "connect_to": []}, open(sys.argv[1], "w"))
PY
settings b "$(relay_settings_json ',"share_presence_reading":true')"
flags[b]=--p2p-no-direct
start a
start b
until_ok 300 "both nodes registered with the relay" test "$(relay_registrations)" -ge 2
# B holds no UDP socket of its own (its QUIC port stays free), so only the relay carries B's side.
python3 -c 'import socket, sys; socket.socket(socket.AF_INET, socket.SOCK_DGRAM).bind(("127.0.0.1", int(sys.argv[1])))' \
    "${quic[b]}" 2>/dev/null || fail "B bound its QUIC port although it was to use the relay only"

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

# A plain publish without a ticket: the same share id every time, listed beside the first.
plain=$(project a '{"name":"Plain only","description":"","project_tags":[]}')
r=$(ok a POST "/api/share/project/$plain/publish")
plain_id=$(pick "$r" 'a["share_id"]')
expect "$r" "{\"share_id\":\"$plain_id\"}" "plain publish"
expect "$(ok a POST "/api/share/project/$plain/publish")" "{\"share_id\":\"$plain_id\"}" "publishing again"
expect "$(pick "$(ok a POST "/api/share/project/$plain/ticket")" 'a["share_id"]')" "$plain_id" "a ticket for it"
expect "$(call a POST /api/share/project/x/publish)" '422 {"status":422,"detail":"Invalid path parameter: \"x\""}' \
    "publish of a malformed project id"
expect "$(pick "$(ok a GET /api/share/projects)" 'sorted(e["share_id"] for e in a["shared_projects"])')" \
    "$(python3 -c "print(sorted(['$id', '$plain_id']))")" "both plain shares listed"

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

# A relay reconnect opens A's node anew on the same relay and says what the relay made of it (its
# answer waits for the relay's first word, which a slow machine may still owe: never a refusal);
# refused by the settings it leaves
# sharing off; a later reconnect brings it back with the same node id, and B (relay only)
# reaches the new node.
regs=$(relay_registrations)
r=$(ok a POST /api/share/relay/reconnect)
expect "$(pick "$r" 'a["ok"] and a["relay"]["state"] in ("accepted", "connecting")')" True "relay reconnect: $r"
until_ok 300 "A registered again after the reconnect" test "$(relay_registrations)" -gt "$regs"
saved_settings=$(cat "$work/a/user_settings.json")
settings a '{"p2p_relay_only":true}'
expect "$(call a POST /api/share/relay/reconnect)" \
    '400 {"status":400,"detail":"\"Only use this relay\" is on but no valid relay is configured; sharing stays off rather than go on with direct connections only"}' \
    "reconnect refused by the settings"
expect "$(call a GET /api/share/member_code)" '503 {"status":503,"detail":"share transport not initialized"}' \
    "no node after a refused reconnect"
expect "$(pick "$(ok a GET /api/share/status)" 'a["sharing"] + " " + a["off"]["code"]')" "off relay_only" \
    "the status says why sharing is off"
settings a "$saved_settings"
regs=$(relay_registrations)
r=$(ok a POST /api/share/relay/reconnect)
expect "$(pick "$r" 'a["ok"] and a["relay"]["state"] in ("accepted", "connecting")')" True "reconnect after the refusal: $r"
member_code a >/dev/null
until_ok 300 "A registered after the refusal" test "$(relay_registrations)" -gt "$regs"
expect "$(grep -o '[0-9a-f]* registered from' "$work/relay.log" | sort -u | wc -l)" 2 \
    "nodes the relay saw (A keeps its node id across reconnects)"
ok a PATCH "/api/projects/$project" '{"name":"Renamed again"}' >/dev/null
expect "$(ok a POST "/api/share/$id/sync")" '{"synced":true,"role":"hoster"}' "hoster sync on the new node"
until_ok 300 "B syncs from A's new node" synced_to b "$id" "$b_project" "Renamed again"

r=$(call a POST "/api/share/project/$project/publish_secure")
expect "${r%% *}" 409 "publish_secure over a plain share"

# An encrypted share: A publishes, invites B's member code as editor; B joins and imports; an
# edit of B's reaches A; demoted, B's edits stop there; revoked, B is refused.
r=$(ok a POST /api/projects '{"name":"Secret","description":"sealed","project_tags":["x"]}')
secret=$(pick "$r" 'a["project"]["id"]')
"$pdf_fixture" "$work/paper.pdf" "A Shared Paper" || fail "no fixture PDF"
printf '{"filename": "paper.pdf", "file_b64": "%s"}' "$(base64 -w0 "$work/paper.pdf")" >"$work/upload.json"
paper=$(pick "$(ok a POST /api/papers/import/pdf "@$work/upload.json")" 'a["source_id"]')
ok a POST "/api/projects/$secret/papers" "{\"source_id\":\"$paper\"}" >/dev/null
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
expect "$(call b POST "/api/share/$sid/pdf" "{\"source_id\":\"$paper\"}")" \
    '409 {"status":409,"detail":"import the share before downloading PDFs"}' "a PDF before the import"
b_secret=$(pick "$(ok b POST "/api/share/received/$sid/import")" 'a["project_fk"]')
r=$(ok b POST "/api/share/$sid/sync")
# What A sealed before B was invited stays closed to B and counts as `no_key` on each of its
# syncs; the invite sealed the history again under a key B holds, so B's copy is whole.
expect "$(pick "$r" '[a["synced"], a.get("pending"), a["failed"]]')" "[True, None, 0]" "B's first encrypted sync: $r"
expect "$(pick "$(ok b GET "/api/share/received/$sid")" '[a["name"], a["description"], a["tags"]]')" \
    "['Secret', 'sealed', ['x']]" "B reads what A sealed before the invite"
# The PDF A sealed at publishing reaches B whole; the route's errors in form.
r=$(ok b POST "/api/share/$sid/pdf" "{\"source_id\":\"$paper\"}")
expect "$(pick "$r" '[a["source_id"], a["version"]]')" "['$paper', 1]" "PDF download"
cmp -s "$(pick "$r" 'a["path"]')" "$work/paper.pdf" || fail "B's downloaded PDF differs from A's"
expect "$(call b POST "/api/share/$sid/pdf" '{"source_id":"local:nope"}')" \
    '404 {"status":404,"detail":"paper local:nope not in share"}' "a PDF of a paper not in the share"
expect "$(call b POST "/api/share/$sid/pdf" '{}')" '422 {"status":422,"detail":"missing `source_id` in body"}' \
    "a PDF without a source id"
expect "$(call a POST "/api/share/$sid/pdf" "{\"source_id\":\"$paper\"}")" \
    "404 {\"status\":404,\"detail\":\"shared project not found: $sid\"}" "the PDF route on the host"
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
a_member=$(pick "$r" 'a["self_member_id"]')
# What B reads reaches A once B syncs (B's settings publish it).
expect "$(ok b POST /api/share/presence "{\"reading\":\"$paper\"}")" '{"ok":true}' "presence update"
reading_on_a() {
    ok b POST "/api/share/$sid/sync" >/dev/null
    [ "$(pick "$(ok a GET "/api/share/$sid/presence")" "[m['reading'] for m in a['members'] if m['member_id'] == '$b_member']")" = "['$paper']" ]
}
until_ok 300 "B's reading shown on A" reading_on_a
r=$(call a POST /api/share/presence '{"reading":5}')
expect "${r%% *}" 422 "a presence body that does not fit: $r"

# THE ADMIN role moves to B, a co-admin, and back; meanwhile A may not unpublish.
expect "$(ok a POST "/api/share/$sid/member/$b_member/role" '{"role":"co-admin"}')" \
    "{\"member_id\":\"$b_member\",\"role\":\"co-admin\"}" "promote to co-admin"
expect "$(call a POST "/api/share/$sid/transfer_admin" "{\"member_id\":\"$a_member\"}")" \
    '409 {"status":409,"detail":"this device already holds THE ADMIN role"}' "transfer to itself"
expect "$(call a POST "/api/share/$sid/transfer_admin" '{"member_id":"xyz"}')" \
    '422 {"status":422,"detail":"malformed `member_id`"}' "transfer to a malformed id"
expect "$(ok a POST "/api/share/$sid/transfer_admin" "{\"member_id\":\"$b_member\"}")" \
    "{\"transferred\":true,\"admin\":\"$b_member\"}" "transfer the admin role"
expect "$(pick "$(ok a GET "/api/share/$sid/members")" 'a["self_role"]')" co-admin "A's role after the transfer"
expect "$(call a POST "/api/share/$sid/unpublish")" \
    '403 {"status":403,"detail":"only THE ADMIN can unpublish; transfer the admin role back first"}' \
    "unpublish by the former admin"
self_role_is() {  # self_role_is <name> <role>: after one sync
    ok "$1" POST "/api/share/$sid/sync" >/dev/null
    [ "$(pick "$(ok "$1" GET "/api/share/$sid/members")" 'a["self_role"]')" = "$2" ]
}
until_ok 300 "B sees itself as THE ADMIN" self_role_is b admin
expect "$(ok b POST "/api/share/$sid/transfer_admin" "{\"member_id\":\"$a_member\"}")" \
    "{\"transferred\":true,\"admin\":\"$a_member\"}" "B hands the admin role back"
until_ok 300 "A is THE ADMIN again" self_role_is a admin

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
expect "$(ok a POST "/api/share/$sid/member/$b_member/remove")" "{\"removed\":true,\"member_id\":\"$b_member\"}" \
    "remove the revoked member"
expect "$(call a POST "/api/share/$sid/member/$b_member/remove")" \
    '404 {"status":404,"detail":"member not found on this share"}' "remove it again"
expect "$(pick "$(ok a GET "/api/share/$sid/members")" "[m['member_id'] for m in a['members'] if m['member_id'] == '$b_member']")" \
    "[]" "the removed member is no longer listed"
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
