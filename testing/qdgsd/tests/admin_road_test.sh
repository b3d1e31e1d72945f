#!/bin/sh
# The README's road from a plain shell: gscluster up 3 --wyrs installs the
# product (wyconfig -install) and starts every node under daemon control;
# status shows every node up with each component running, the cluster's
# nodes and group G1 (laid in the registry before the start: PersistentState
# 1, preferred owner node 1) online on NODE1; qddg on a node says its start
# mode is cluster; a stopped qdgsd is named stopped; kill -9 of node 1,
# status shows node 1 down and G1 online on NODE2 within the failover wait;
# node 1 back and up; down leaves no process of the cluster and no run
# directory.  Fixed waits of the resource services divided by 10.
#   admin_road_test.sh BUILD_DIR
set -eu
build=$1
top=$(mktemp -d "${TMPDIR:-/tmp}/qd_road.XXXXXX")
dir=$top/c
gsc() { env -i PATH=/usr/bin:/bin HOME="$top" QD_WYRS_TIME_DIVISOR=10 QD_WYRS_SEED="$top/seed" \
  "$build/bin/gscluster" "$@"; }
trap 'gsc down "$dir" >/dev/null 2>&1 || true; rm -rf "$top"' EXIT
fail() { echo "$1"; echo "$status"; exit 1; }
# Waits up to $1 s until the status holds the line $2 (a fixed string).
until_status() {
  end=$(($(date +%s) + $1))
  while :; do
    status=$(gsc status "$dir" 2>&1) || true
    echo "$status" | grep -qxF -- "$2" && return 0
    [ "$(date +%s)" -lt "$end" ] || return 1
    sleep 0.5
  done
}
cat >"$top/seed" <<'EOF'
resource R1 R1
group G1 G1 R1
value Resources\R1 Type sz Time Service
value Tallowmere\Property\Resources\R1 PersistentState dword 1
value Tallowmere\Property\Groups\G1 PreferredOwners multi 1
value Tallowmere\Property\Groups\G1 PersistentState dword 1
EOF
status=
gsc up 3 "$dir" --wyrs >"$top/up.log" 2>&1 || { cat "$top/up.log"; exit 1; }
until_status 60 "  group G1 online on NODE1" || fail "G1 not online on NODE1"
[ "$(echo "$status" | grep -c '^node [123] 127.0.0.[123] up: ')" = 3 ] || fail "not every node up"
[ "$(echo "$status" | grep -c '^  daemon control: qdccd [1-9][0-9]* running; qdqld [0-9]* running, qdqlced [0-9]* running, qdtsd [0-9]* running, qdgsd [0-9]* running, wyqdd [0-9]* running, wyrsd [0-9]* running$')" = 3 ] ||
  fail "not every component running"
for n in 1 2 3; do echo "$status" | grep -qxF "  node NODE$n up" || fail "NODE$n not up"; done
echo "$status" | grep -qxF "partition: none" || fail "a partition named"
qddg=$(env QD_INSTANCE_DIR="$dir/node2" QD_NODE_ADDRESS=127.0.0.2 QD_SERVICES_FILE="$dir/node2/services" \
  QD_INSTALL_DIR="$build" "$build/bin/qddg" all 2>&1) || true
case "$qddg" in *"Start mode:		cluster"*"Computer ID:		2"*) ;; *) echo "qddg all: $qddg"; exit 1 ;; esac

# A stopped process is named; cont undoes it.
gsc stop "$dir" 3 >/dev/null
status=$(gsc status "$dir")
echo "$status" | grep -q '^node 3 127.0.0.3 stopped: ' || fail "node 3 not stopped"
echo "$status" | grep -A1 '^node 3 ' | grep -q ' qdgsd [0-9]* stopped,' || fail "node 3's qdgsd not named stopped"
gsc cont "$dir" 3 >/dev/null
until_status 20 "  group G1 online on NODE1" || fail "G1 not online after cont"

# Node 1 dies: G1 online on NODE2, said by the status.
t0=$(date +%s)
gsc kill "$dir" 1 --node >/dev/null
until_status 60 "  group G1 online on NODE2" || fail "G1 not online on NODE2 within 60 s of the kill"
echo "failover: G1 online on NODE2 $(($(date +%s) - t0)) s after the kill"
echo "$status" | grep -q '^node 1 127.0.0.1 down: ' || fail "node 1 not down"
echo "$status" | grep -qxF "  node NODE1 down" || fail "NODE1 not down in the cluster's view"
echo "$status" | grep -qF "qdccd 0 not running; qdqld 0 not running" || fail "node 1's components not gone"

# Node 1 back.
gsc restart "$dir" 1 >/dev/null
until_status 60 "  node NODE1 up" || fail "NODE1 not back"
[ "$(echo "$status" | grep -c '^node [123] 127.0.0.[123] up: ')" = 3 ] || fail "not every node up again"

gsc down "$dir" >/dev/null
for _ in $(seq 50); do
  left=$(grep -l "QD_INSTANCE_DIR=$dir/" /proc/[0-9]*/environ 2>/dev/null | wc -l)
  [ "$left" = 0 ] && break
  sleep 0.1
done
[ "$left" = 0 ] || { echo "$left processes of the cluster left after down"; exit 1; }
for n in 1 2 3; do [ ! -e "$dir/node$n/run" ] || { echo "node $n's run directory left"; exit 1; }; done
[ ! -e "$dir/gscluster.fifo" ] || { echo "the supervisor's FIFO left"; exit 1; }
echo "ok"
