#!/bin/sh
# The README's road from a plain shell: gscluster up 3 (by default the
# product installed by wyconfig -install and every node started under daemon
# control with wyqdd and wyrsd); status shows every node up with each
# component running and the cluster's nodes; clusapi_shell on node 1 makes a
# group G1 with a resource of the installed type "Time Service" and brings
# it online on NODE1; qddg on a node says its start mode is cluster; a
# stopped qdgsd is named stopped; kill -9 of node 1, status shows node 1
# down and G1 online on NODE2 within the failover wait; node 1 back and up;
# down leaves no process of the cluster and no run directory.  Fixed waits
# of the resource services divided by 10.
#   admin_road_test.sh BUILD_DIR
set -eu
build=$1
top=$(mktemp -d "${TMPDIR:-/tmp}/qd_road.XXXXXX")
dir=$top/c
gsc() { env -i PATH=/usr/bin:/bin HOME="$top" QD_WYRS_TIME_DIVISOR=10 "$build/bin/gscluster" "$@"; }
# The cluster API's client on node 1, one call an argument, as the README runs it.
shell1() { env -i PATH=/usr/bin:/bin HOME="$top" QD_INSTANCE_DIR="$dir/node1" QD_NODE_ADDRESS=127.0.0.1 \
  QD_SERVICES_FILE="$dir/node1/services" QD_HOSTS_FILE="$dir/hosts" SystemRoot='C:\WINNT' \
  timeout 60 "$build/tests/clusapi_shell" open "$@" 2>&1; }
trap 'gsc down "$dir" >/dev/null 2>&1 || true; rm -rf "$top"' EXIT
fail() { echo "$1"; echo "$status"; exit 1; }
# Waits up to $1 s until the status holds the line $2 (a fixed string), or
# with $3 until $3 lines match the pattern $2.
until_status() {
  end=$(($(date +%s) + $1))
  while :; do
    status=$(gsc status "$dir" 2>&1) || true
    if [ $# -gt 2 ]; then
      [ "$(echo "$status" | grep -c -- "$2")" = "$3" ] && return 0
    else
      echo "$status" | grep -qxF -- "$2" && return 0
    fi
    [ "$(date +%s)" -lt "$end" ] || return 1
    sleep 0.5
  done
}
running='^  daemon control: qdccd [1-9][0-9]* running; qdqld [0-9]* running, qdqlced [0-9]* running, qdtsd [0-9]* running, qdgsd [0-9]* running, wyqdd [0-9]* running, wyrsd [0-9]* running$'
status=
gsc up 3 "$dir" >"$top/up.log" 2>&1 || { cat "$top/up.log"; exit 1; }
until_status 60 "  group WYClusterGroup online on NODE1" || fail "the product's group not online on NODE1"
status=$(shell1 "group create G1" 'resource create R1 G1 "Time Service"' "online G1 NODE1") ||
  fail "clusapi_shell failed"
for call in CreateClusterGroup CreateClusterResource OnlineClusterGroup; do
  echo "$status" | grep -Eq "^$call: result=(0|997) " || fail "$call failed"
done
until_status 60 "  group G1 online on NODE1" || fail "G1 not online on NODE1"
echo "$status" | grep -qxF "  resource R1 online in G1 on NODE1" || fail "R1 not online on NODE1"
until_status 60 "$running" 3 || fail "not every component running"
[ "$(echo "$status" | grep -c '^node [123] 127.0.0.[123] up: ')" = 3 ] || fail "not every node up"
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
