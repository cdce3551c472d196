#!/bin/sh
# Two harness nodes and a norvex-relay, each its own process, on 127.0.0.1. A node with direct
# paths off is reached through the relay; one with a direct address is reached directly; a wrong
# token is refused; a data directory keeps its node id; and the token shows up in no output.
set -u
harness="$1"
relay="$2"
dir=$(mktemp -d)
pids=""
cleanup() {
    for p in $pids; do kill "$p" 2>/dev/null; done
    wait 2>/dev/null
    rm -rf "$dir"
}
trap cleanup EXIT
fail() {
    echo "loopback_relay_test: $*" >&2
    for f in "$dir"/*.out "$dir"/*.err; do echo "--- $f" >&2; cat "$f" >&2; done
    exit 1
}
wait_for() {  # file pattern
    i=0
    while ! grep -q "$2" "$1" 2>/dev/null; do
        i=$((i + 1))
        [ "$i" -gt 300 ] && return 1
        sleep 0.05
    done
}

token="harness-token-$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')"
printf '%s\n' "$token" > "$dir/token"
printf 'not-it-%s\n' "$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')" > "$dir/wrong"
"$harness" dev-cert --out "$dir/cert" --name 127.0.0.1 || fail "dev-cert failed"

"$relay" --listen 127.0.0.1:0 --cert "$dir/cert/cert.pem" --key "$dir/cert/key.pem" \
    --token-file "$dir/token" > "$dir/relay.out" 2> "$dir/relay.err" &
pids="$pids $!"
wait_for "$dir/relay.out" "^listening on" || fail "the relay did not start"
port=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$dir/relay.out")
node="--relay https://127.0.0.1:$port/ --relay-ca $dir/cert/ca.pem --bind 127.0.0.1:0"

"$harness" serve --data "$dir/a" $node --token-file "$dir/token" --no-direct \
    > "$dir/a.out" 2> "$dir/a.err" &
pids="$pids $!"
"$harness" serve --data "$dir/c" $node --token-file "$dir/token" > "$dir/c.out" 2> "$dir/c.err" &
pids="$pids $!"
wait_for "$dir/a.out" "^relay connected" || fail "A did not register with the relay"
wait_for "$dir/c.out" "^relay connected" || fail "C did not register with the relay"
ticket_a=$(sed -n 's/^ticket //p' "$dir/a.out")
ticket_c=$(sed -n 's/^ticket //p' "$dir/c.out")

"$harness" dial --data "$dir/b" $node --token-file "$dir/token" --timeout-ms 10000 "$ticket_a" \
    > "$dir/b1.out" 2> "$dir/b1.err" || fail "the dial through the relay failed"
grep -q "^connected path=relayed" "$dir/b1.out" || fail "the dial to A was not relayed"
grep -q "^echo ok" "$dir/b1.out" || fail "no echo from A"
wait_for "$dir/a.out" "path=relayed" || fail "A did not see a relayed connection"

"$harness" dial --data "$dir/b" $node --token-file "$dir/token" --timeout-ms 10000 "$ticket_c" \
    > "$dir/b2.out" 2> "$dir/b2.err" || fail "the dial to C failed"
grep -q "^connected path=direct" "$dir/b2.out" || fail "the dial to C did not go direct"

if "$harness" dial --data "$dir/d" $node --token-file "$dir/wrong" --timeout-ms 10000 "$ticket_a" \
    > "$dir/d.out" 2> "$dir/d.err"; then
    fail "a node with the wrong token reached A"
fi
grep -q "relay refused: unauthorized" "$dir/d.err" || fail "the wrong token was not refused"

"$harness" addr --data "$dir/b" --bind 127.0.0.1:0 > "$dir/b3.out" 2> "$dir/b3.err" || fail "addr failed"
grep -q "^node " "$dir/b3.out" || fail "addr printed no node id"
"$harness" addr --data "$dir/b" --bind 127.0.0.1:0 > "$dir/b4.out" 2> "$dir/b4.err" || fail "addr failed"
[ "$(sed -n 's/^node //p' "$dir/b3.out")" = "$(sed -n 's/^node //p' "$dir/b4.out")" ] ||
    fail "the data directory did not keep its node id"

for p in $pids; do kill "$p" 2>/dev/null; done
wait 2>/dev/null
pids=""
if grep -F -l "$token" "$dir"/*.out "$dir"/*.err; then fail "the token appears in the output above"; fi
if grep -F -l "$(cat "$dir/wrong")" "$dir"/*.out "$dir"/*.err; then fail "the wrong token appears in the output"; fi
echo ok
