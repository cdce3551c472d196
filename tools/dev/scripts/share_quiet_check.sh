#!/usr/bin/env bash
# An encrypted share between two `norvex-dev serve` instances, A hosting a project of two papers
# with a note and an annotation each, B its editor:
# - B's rename reaches A's library within 10 s of B's sync, with nothing done on A (A's own
#   loop takes it in, woken by B's session);
# - then 20 rounds of "B syncs, A syncs" with nothing edited anywhere add no change to A's
#   document or B's copy (so nothing to the share's history and no actor), and the notes and
#   annotations keep on both sides the times they were made at;
# - B's edits reach A's document under B's one device actor, not an actor per push.
#   share_quiet_check.sh <norvex-dev> <norvex-p2p-harness> <norvex-relay> <automerge-dump>
tool="$(realpath "$1")"
harness="$(realpath "$2")"
relay_exe="$(realpath "$3")"
dump="$(realpath "$4")"
name=share_quiet_check
. "$(dirname "$0")/two_serve_lib.sh"

start a
start b

p=$(project a '{"name":"Quiet","description":"two papers","project_tags":["q"]}')
bib='@article{one, title={First Paper}, author={Ada Lovelace and Alan Turing}, year={2021}, journal={J}}
@article{two, title={Second Paper}, author={Grace Hopper}, year={2022}, journal={J}}'
ok a POST /api/papers/import/bibtex "{\"file_b64\":\"$(printf '%s' "$bib" | base64 -w0)\",\"project_id\":$p}" >/dev/null
papers=$(pick "$(ok a GET "/api/papers?project=$p")" '" ".join(x["source_id"] for x in a["papers"])')
[ "$(wc -w <<<"$papers")" = 2 ] || fail "the project holds two papers: '$papers'"
for s in $papers; do
    ok a POST /api/notes "{\"source_id\":\"$s\",\"project_id\":$p,\"title\":\"on $s\",\"content\":\"read it\"}" >/dev/null
    ok a POST /api/annotations "{\"source_id\":\"$s\",\"project_id\":$p,\"anchor\":\"{\\\"page\\\":1}\",\"comment\":\"mark\"}" \
        >/dev/null
done
read -r sid pb <<<"$(edited_by a b "$p")"

# --- B's rename is in A's library within 10 s, A untouched -------------------------------------
ok b PATCH "/api/projects/$pb" '{"name":"Quiet by B"}' >/dev/null
ok b POST "/api/share/$sid/sync" >/dev/null
a_named() { [ "$(project_name a "$p")" = "$1" ]; }
until_ok 10 "B's rename did not reach A's library without A's sync" a_named "Quiet by B"

# --- nothing edited: nothing written -----------------------------------------------------------
items() {  # items <name> <project>: notes and annotations with their times, as the library keeps them
    local s all=""
    for s in $papers; do
        all+="$(ok "$1" GET "/api/notes?source_id=$s&project_id=$2")"$'\n'
        all+="$(ok "$1" GET "/api/annotations?source_id=$s&project_id=$2")"$'\n'
    done
    printf '%s' "$all" | python3 -c 'import json,sys
rows=[]
for line in sys.stdin:
    if not line.strip(): continue
    a=json.loads(line)
    for x in a.get("notes", []) + a.get("annotations", []):
        rows.append((x["uuid"], x["created_at"], x["updated_at"]))
print(sorted(rows))'
}
# doc_state <file>: the document's change count, and its content without the presence list (a
# heartbeat refreshes that one every 300 s, edited or not) resolved into plain values.
doc_state() {
    "$dump" "$1" | python3 -c 'import json,sys
d=json.load(sys.stdin); objs=d["objects"]
def val(v):
    if isinstance(v, dict) and "kind" in v and "id" in v: return obj(v["id"])
    return v
def obj(i):
    o=objs[i]
    if "entries" in o: return {k: [val(x) for x in vs] for k, vs in o["entries"].items()}
    return [[val(x) for x in vs] for vs in o.get("items", [])]
root=obj("_root")
root.pop("presence", None)
print(len(d["changes"]), json.dumps(root, sort_keys=True))'
}
hosted="$work/a/share/e2ee/$sid.automerge"
copy="$work/b/share/e2ee/received/$sid.automerge"
round() {
    ok b POST "/api/share/$sid/sync" >/dev/null
    ok a POST "/api/share/$sid/sync" >/dev/null
}
round
round
items_a=$(items a "$p")
expect "$(items b "$pb")" "$items_a" "B's notes and annotations carry A's times"
read -r changes_a view_a <<<"$(doc_state "$hosted")"
read -r changes_b view_b <<<"$(doc_state "$copy")"
history_a=$(pick "$(ok a GET "/api/history/share/$sid")" 'len(a["changes"])')
started=$SECONDS
for _ in $(seq 20); do round; done
elapsed=$((SECONDS - started))
read -r after_a now_a <<<"$(doc_state "$hosted")"
read -r after_b now_b <<<"$(doc_state "$copy")"
expect "$now_a" "$view_a" "A's document after 20 quiet rounds"
expect "$now_b" "$view_b" "B's copy after 20 quiet rounds"
# Each side's heartbeat may fall due once in 300 s, and it is the only change allowed.
allowed=$((2 * (elapsed / 300)))
[ $((after_a - changes_a)) -le "$allowed" ] || fail "A's document gained $((after_a - changes_a)) changes in ${elapsed}s of quiet rounds"
[ $((after_b - changes_b)) -le "$allowed" ] || fail "B's copy gained $((after_b - changes_b)) changes in ${elapsed}s of quiet rounds"
[ $(($(pick "$(ok a GET "/api/history/share/$sid")" 'len(a["changes"])') - history_a)) -le "$allowed" ] ||
    fail "the share's history grew in quiet rounds"
expect "$(items a "$p")" "$items_a" "A's notes and annotations after the quiet rounds"
expect "$(items b "$pb")" "$items_a" "B's notes and annotations after the quiet rounds"

# --- edits travel under each device's one actor ------------------------------------------------
actors() { "$dump" "$1" | python3 -c 'import json,sys; print(" ".join(sorted({c["actor"] for c in json.load(sys.stdin)["changes"]})))'; }
known=$(actors "$hosted")
for n in 1 2 3; do
    ok b PATCH "/api/projects/$pb" "{\"name\":\"Edit $n by B\"}" >/dev/null
    round
done
expect "$(project_name a "$p")" "Edit 3 by B" "B's last edit on A"
devices="$(tr -d ' \n' <"$work/a/device_actor") $(tr -d ' \n' <"$work/b/device_actor")"
for actor in $(actors "$hosted"); do
    case " $known $devices " in *" $actor "*) ;; *) fail "a change of actor $actor, neither device's, came with B's edits" ;; esac
done
say "ok"
