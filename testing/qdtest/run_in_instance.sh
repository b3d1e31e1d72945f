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

# In a sanitizer build (QD_SANITIZER_REPORTS names a folder) every process
# of the test, the test program and every program it starts, writes its
# sanitizer reports into the node's folder instead of its standard error
# (a daemon's standard error is often a log file or nothing).  Any report
# fails the test, whatever the exit status; it is printed here and a copy
# kept in QD_SANITIZER_REPORTS.  The folder is writable by every user, as
# the tests' second users run programs too.
reports=""
if [ -n "${QD_SANITIZER_REPORTS:-}" ]; then
  reports=$d/sanitizer
  mkdir -p "$reports" && chmod 1777 "$reports"
  ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}log_path=$reports/asan:log_exe_name=1"
  UBSAN_OPTIONS="${UBSAN_OPTIONS:+$UBSAN_OPTIONS:}log_path=$reports/ubsan:log_exe_name=1"
  export ASAN_OPTIONS UBSAN_OPTIONS
fi

"$@"
rc=$?
reap "$d"
if [ -n "$reports" ]; then
  # A file that holds only notes (the leak check's "Suppressions used"
  # table, a thread that ended during the check) is no report.
  name=$(basename "$1")
  for f in "$reports"/*; do
    [ -f "$f" ] && grep -qE 'ERROR: |runtime error|SUMMARY: ' "$f" || continue
    echo "run_in_instance: sanitizer report of $name (exit $rc): $(basename "$f")" >&2
    cat "$f" >&2
    mkdir -p "$QD_SANITIZER_REPORTS"
    cp "$f" "$QD_SANITIZER_REPORTS/$name.$(basename "$f")" 2>/dev/null
    [ "$rc" -ne 0 ] || rc=1
  done
fi
if [ -e "$d/.keep" ]; then
  echo "run_in_instance.sh: the test's nodes and their logs stay in $d ($(cat "$d/.keep"))" >&2
else
  rm -rf "$d"
fi
exit $rc
