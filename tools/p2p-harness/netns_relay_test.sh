#!/bin/sh
# Three network namespaces: A and B each linked to R only, with the relay in R and no route
# between A and B (R does not forward). A dial from B to A's ticket, which lists A's direct
# address and the relay, must go through the relay; once A and B get a link of their own the
# same kind of ticket must connect directly. Needs root; exits 77 (skipped) where namespaces
# cannot be made. Everything it creates is removed on the way out.
set -u
harness="$1"
relay="$2"

if [ "$(id -u)" != 0 ]; then
    echo "skipped: network namespaces need root"
    exit 77
fi
if ! command -v ip >/dev/null 2>&1; then
    echo "skipped: iproute2 (ip) is not installed"
    exit 77
fi

tag=$$
ns_a="nvxA$tag"
ns_b="nvxB$tag"
ns_r="nvxR$tag"
dir=$(mktemp -d)
pids=""
made=""
cleanup() {
    for p in $pids; do kill "$p" 2>/dev/null; done
    wait 2>/dev/null
    pids=""
    # Deleting a namespace takes its veth ends with it.
    for ns in $made; do ip netns del "$ns" 2>/dev/null; done
    made=""
    rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 1' INT TERM
fail() {
    echo "netns_relay_test: $*" >&2
    for f in "$dir"/*.out "$dir"/*.err; do echo "--- $f" >&2; cat "$f" >&2; done
    exit 1
}
wait_for() {  # file pattern
    i=0
    while ! grep -q "$2" "$1" 2>/dev/null; do
        i=$((i + 1))
        [ "$i" -gt 400 ] && return 1
        sleep 0.05
    done
}
in_ns() { ns=$1; shift; ip netns exec "$ns" "$@"; }
# Programs left running are started with `ip netns exec` itself, which becomes the program, so
# $! is the program and the kill reaches it; through in_ns, $! would be a subshell and the kill
# would orphan the program instead.

if ! ip netns add "$ns_a" 2>"$dir/netns.err"; then
    echo "skipped: cannot create network namespaces here: $(cat "$dir/netns.err")"
    exit 77
fi
made="$ns_a"
ip netns add "$ns_b" || fail "ip netns add $ns_b"
made="$made $ns_b"
ip netns add "$ns_r" || fail "ip netns add $ns_r"
made="$made $ns_r"

# A <-> R and B <-> R, 198.18.0.0/15 (benchmarking space, never routed outside).
ip link add "va$tag" netns "$ns_a" type veth peer name "ra$tag" netns "$ns_r" || fail "veth A-R"
ip link add "vb$tag" netns "$ns_b" type veth peer name "rb$tag" netns "$ns_r" || fail "veth B-R"
in_ns "$ns_a" ip addr add 198.18.1.2/24 dev "va$tag"
in_ns "$ns_r" ip addr add 198.18.1.1/24 dev "ra$tag"
in_ns "$ns_b" ip addr add 198.18.2.2/24 dev "vb$tag"
in_ns "$ns_r" ip addr add 198.18.2.1/24 dev "rb$tag"
in_ns "$ns_r" ip addr add 198.18.0.1/32 dev lo
for ns in "$ns_a" "$ns_b" "$ns_r"; do in_ns "$ns" ip link set lo up; done
in_ns "$ns_a" ip link set "va$tag" up
in_ns "$ns_b" ip link set "vb$tag" up
in_ns "$ns_r" ip link set "ra$tag" up
in_ns "$ns_r" ip link set "rb$tag" up
in_ns "$ns_a" ip route add 198.18.0.1/32 via 198.18.1.1
in_ns "$ns_b" ip route add 198.18.0.1/32 via 198.18.2.1
in_ns "$ns_r" sysctl -qw net.ipv4.ip_forward=0 || fail "cannot turn forwarding off in R"

token="netns-token-$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')"
printf '%s\n' "$token" > "$dir/token"
"$harness" dev-cert --out "$dir/cert" --name 198.18.0.1 || fail "dev-cert failed"
ip netns exec "$ns_r" "$relay" --listen 198.18.0.1:0 --cert "$dir/cert/cert.pem" --key "$dir/cert/key.pem" \
    --token-file "$dir/token" > "$dir/relay.out" 2> "$dir/relay.err" &
pids="$pids $!"
wait_for "$dir/relay.out" "^listening on" || fail "the relay did not start"
port=$(sed -n 's/^listening on 198\.18\.0\.1:\([0-9]*\)$/\1/p' "$dir/relay.out")
node="--relay https://198.18.0.1:$port/ --token-file $dir/token --relay-ca $dir/cert/ca.pem --bind 0.0.0.0:0"

# No A-B link: the direct address in the ticket leads nowhere.
ip netns exec "$ns_a" "$harness" serve --data "$dir/a" $node > "$dir/a1.out" 2> "$dir/a1.err" &
pid_a=$!
pids="$pids $pid_a"
wait_for "$dir/a1.out" "^relay connected" || fail "A did not register with the relay"
ticket=$(sed -n 's/^ticket //p' "$dir/a1.out")
in_ns "$ns_b" "$harness" dial --data "$dir/b" $node --timeout-ms 15000 "$ticket" \
    > "$dir/b1.out" 2> "$dir/b1.err" || fail "the dial without an A-B link failed"
grep -q "^connected path=relayed" "$dir/b1.out" || fail "the dial without an A-B link was not relayed"
grep -q "^echo ok" "$dir/b1.out" || fail "no echo through the relay"
kill "$pid_a" 2>/dev/null
wait "$pid_a" 2>/dev/null

# With an A-B link, A's new ticket lists an address B can reach, and the dial goes direct.
ip link add "vab$tag" netns "$ns_a" type veth peer name "vba$tag" netns "$ns_b" || fail "veth A-B"
in_ns "$ns_a" ip addr add 198.18.3.1/24 dev "vab$tag"
in_ns "$ns_b" ip addr add 198.18.3.2/24 dev "vba$tag"
in_ns "$ns_a" ip link set "vab$tag" up
in_ns "$ns_b" ip link set "vba$tag" up
ip netns exec "$ns_a" "$harness" serve --data "$dir/a" $node > "$dir/a2.out" 2> "$dir/a2.err" &
pids="$pids $!"
wait_for "$dir/a2.out" "^relay connected" || fail "A did not register again"
ticket=$(sed -n 's/^ticket //p' "$dir/a2.out")
in_ns "$ns_b" "$harness" dial --data "$dir/b" $node --timeout-ms 15000 "$ticket" \
    > "$dir/b2.out" 2> "$dir/b2.err" || fail "the dial with an A-B link failed"
grep -q "^connected path=direct" "$dir/b2.out" || fail "the dial with an A-B link did not go direct"
grep -q "^echo ok" "$dir/b2.out" || fail "no echo over the direct link"

for p in $pids; do kill "$p" 2>/dev/null; done
wait 2>/dev/null
pids=""
if grep -F -l "$token" "$dir"/*.out "$dir"/*.err; then fail "the token appears in the output above"; fi
cleanup
for ns in "$ns_a" "$ns_b" "$ns_r"; do
    if ip netns list | grep -q "^$ns\b"; then echo "netns_relay_test: $ns is still there" >&2; exit 1; fi
done
echo ok
