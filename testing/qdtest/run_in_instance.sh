#!/bin/sh
# Runs one test program in a fresh instance directory of its own, so that
# every test process is a node apart (kernel objects, files, logs), and
# removes the directory afterwards.
d=$(mktemp -d "${TMPDIR:-/tmp}/qdnode.XXXXXX") || exit 1
QD_INSTANCE_DIR=$d
export QD_INSTANCE_DIR
"$@"
rc=$?
rm -rf "$d"
exit $rc
