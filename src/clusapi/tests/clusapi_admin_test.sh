#!/bin/sh
# An administrator's calls through clusapi_shell on a one-node simulated
# Microsoft cluster (gscluster up 1 --mscs): nodes, groups and resources
# with their states in words, the resource types installed, a group and a
# resource made and deleted, the group online, offline and moved, list ends
# that are no failures and a failure with the system's text.
#   clusapi_admin_test.sh BUILD_DIR
set -eu
build=$1
dir=$(mktemp -d "${TMPDIR:-/tmp}/clusapi_admin.XXXXXX")
trap '"$build/bin/gscluster" down "$dir/c" >/dev/null 2>&1 || true; rm -rf "$dir"' EXIT
"$build/bin/gscluster" up 1 "$dir/c" --mscs >"$dir/up.log" 2>&1 || { cat "$dir/up.log"; exit 1; }
n=$dir/c/node1
out=$(QD_INSTALL_DIR=$build QD_INSTANCE_DIR=$n QD_NODE_ADDRESS=127.0.0.1 QD_SERVICES_FILE=$n/services \
      QD_HOSTS_FILE=$dir/c/hosts SystemRoot='C:\WINNT' "$build/tests/clusapi_shell" open nodes types \
      "group create G1" 'resource create R1 G1 "Time Service"' resources "online G1" groups \
      "move G1" "offline G1" "state group G1" "resource delete R1" "group delete G1" \
      "state group G1" groups 2>&1) || { echo "exit status $?: $out"; exit 1; }
expect() {
  case "$out" in *"$1"*) ;; *) echo "lacks: $1"; echo "$out"; exit 1 ;; esac
}
nl='
'
expect "> nodes${nl}  NODE1 up${nl}ClusterEnum: end of the list, 1 item${nl}"
expect "  Time Service${nl}"
expect "CreateClusterGroup: result=0 error=0${nl}"
expect "CreateClusterResource: result=0 error=0${nl}"
expect "  R1 offline in G1 on NODE1${nl}"
expect "OnlineClusterGroup: result=0 error=0${nl}"
expect "  G1 online on NODE1${nl}"
expect "MoveClusterGroup: result=0 error=0${nl}"
expect "GetClusterGroupState: result=1 error=0${nl}  node=NODE1${nl}  state=offline${nl}"
expect "DeleteClusterResource: result=0 error=0${nl}"
expect "DeleteClusterGroup: result=0 error=0${nl}"
expect "OpenClusterGroup: result=5013 error=5013 (The cluster group could not be found.)${nl}"
expect "> groups${nl}  Cluster Group online on NODE1${nl}ClusterEnum: end of the list, 1 item"
case "$out" in *"result=259"*) echo "a list end printed as a failure: $out"; exit 1 ;; esac
echo "ok"
