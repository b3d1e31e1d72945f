#!/bin/sh
# Runs one test program in a fresh instance directory of its own, so that
# every test process is a node apart (kernel objects, files, logs), and
# removes the directory afterwards -- unless the test left the file .keep
# in it (a cluster whose start failed, gsd_cluster.h), which then stays and
# is named on standard error.
#
# Whatever the test left running in its directory (a node's daemons that a
# killed or failed test never stopped) is ended with it: every process whose
# QD_INSTANCE_DIR lies in the directory is killed.  A watcher detached from
# this script does the same once the script is gone, so that a test killed
# on its time-out (the script with it) leaves no cluster behind either.
#
#   run_in_instance.sh PROGRAM ARG...          the test
#   run_in_instance.sh --reap-after PID DIR    the watcher (started by the
#                                              first form)

# reap DIR: kill -9 every process of ours that runs in DIR's nodes.  grep
# runs without the variable, so that it never names itself.
reap() {
  for f in $(env -u QD_INSTANCE_DIR grep -lsFz "QD_INSTANCE_DIR=$1" /proc/[0-9]*/environ); do
    pid=${f#/proc/}
    kill -9 "${pid%/environ}" 2>/dev/null
  done
}

if [ "$1" = --reap-after ]; then
  # Once a second, at most for a day, until the test's script has ended.
  i=0
  while [ "$i" -lt 86400 ] && kill -0 "$2" 2>/dev/null; do
    sleep 1
    i=$((i + 1))
  done
  reap "$3"
  [ -e "$3/.keep" ] || rm -rf "$3"
  exit 0
fi

d=$(mktemp -d "${TMPDIR:-/tmp}/qdnode.XXXXXX") || exit 1
# The watcher holds none of the test's output streams (CTest never waits
# for it) and is nobody's child here (a kill of this script's process tree
# misses it).
(setsid sh "$0" --reap-after $$ "$d" </dev/null >/dev/null 2>&1 &)

QD_INSTANCE_DIR=$d
export QD_INSTANCE_DIR
"$@"
rc=$?
reap "$d"
if [ -e "$d/.keep" ]; then
  echo "run_in_instance.sh: the test's nodes and their logs stay in $d ($(cat "$d/.keep"))" >&2
else
  rm -rf "$d"
fi
exit $rc
