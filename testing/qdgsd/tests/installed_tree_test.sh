#!/bin/sh
# The installed tree: `cmake --install` of the build folder into a fresh
# prefix, then from a plain shell (no QD_ variable set) the prefix's
# gscluster lays and starts 3 nodes of group services under daemon control
# (--gs-only: the tree holds no test programs, the time service's stand-in
# among them); every daemon the status names runs a program of the prefix;
# a node's qdccmgr without QD_INSTALL_DIR says so by name; down leaves no
# process of the prefix.
#   installed_tree_test.sh BUILD_DIR
set -eu
build=$1
prefix=$(mktemp -d "${TMPDIR:-/tmp}/qd_installed.XXXXXX")
dir=$prefix/cluster
plain() { env -i PATH=/usr/bin:/bin HOME="$prefix" "$@"; }
trap 'plain "$prefix/bin/gscluster" down "$dir" >/dev/null 2>&1 || true; rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >"$prefix/install.log"
plain "$prefix/bin/gscluster" up 3 "$dir" --gs-only >"$prefix/up.log" 2>&1 || { cat "$prefix/up.log"; exit 1; }
status=$(plain "$prefix/bin/gscluster" status "$dir")
[ "$(echo "$status" | grep -c ' up: qdgsd [0-9]* qdtsd [0-9]* qdqld [0-9]*')" = 3 ] ||
  { echo "status: $status"; exit 1; }
for pid in $(echo "$status" | grep ' up: ' | sed 's/.* up: //; s/;.*//' | tr ' ' '\n' | grep '^[0-9]*$'); do
  exe=$(readlink "/proc/$pid/exe")
  case "$exe" in "$prefix/bin/"*) ;; *) echo "pid $pid runs $exe, not the prefix's"; exit 1 ;; esac
done
out=$(plain QD_INSTANCE_DIR="$dir/node3" "$prefix/bin/qdccmgr" stop 2>&1) && { echo "qdccmgr stop: $out"; exit 1; }
case "$out" in *"Failed to retrieve configuration name"*"QD_INSTALL_DIR is not set"*) ;;
  *) echo "qdccmgr stop without QD_INSTALL_DIR: $out"; exit 1 ;; esac
plain "$prefix/bin/gscluster" down "$dir" >/dev/null
for _ in $(seq 50); do
  left=$(for p in /proc/[0-9]*; do readlink "$p/exe" 2>/dev/null; done | grep -c "^$prefix/" || true)
  [ "$left" = 0 ] && break
  sleep 0.1
done
[ "$left" = 0 ] || { echo "$left processes of the prefix left after down"; exit 1; }
echo "3 nodes ran from $prefix"
