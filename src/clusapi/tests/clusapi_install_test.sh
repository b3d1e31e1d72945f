#!/bin/sh
# The example client built from an installation alone: `cmake --install`
# of the build folder into a fresh prefix, then the C compiler with that
# prefix's include/ and lib/ and nothing else, as C11 with every warning an
# error; the program starts and refuses an unknown call.  A sanitizer
# build's library needs its runtime in the program too: FLAGS (optional)
# are the build's -fsanitize option.
#   clusapi_install_test.sh BUILD_DIR SHELL_SOURCE C_COMPILER [FLAGS]
set -eu
build=$1 source=$2 cc=$3 flags=${4:-}
prefix=$(mktemp -d "${TMPDIR:-/tmp}/clusapi_install.XXXXXX")
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >"$prefix/install.log"
headers=$(cd "$prefix/include" && find . -type f | sort | tr '\n' ' ')
[ "$headers" = "./clusapi.h ./qdwin/wincluster.h ./qdwin/wintypes.h " ] ||
  { echo "installed headers: $headers"; exit 1; }
# shellcheck disable=SC2086
"$cc" -std=c11 -pedantic -Wall -Wextra -Werror $flags -I"$prefix/include" "$source" \
  -L"$prefix/lib" -lclusapi -o "$prefix/clusapi_shell"
# Every library the program needs is in the installation.
if LD_LIBRARY_PATH="$prefix/lib" ldd "$prefix/clusapi_shell" | grep "not found"; then exit 1; fi
# Under a sanitizer the library's reference to itself, taken in its
# constructor's DllMain when a program links it, is still held at exit and
# LeakSanitizer counts it: leaks are not what this test looks at.
if [ -n "$flags" ]; then ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0; export ASAN_OPTIONS; fi
# The Microsoft cluster library (its stand-in, installed with the rest of
# the tree) beside it, so that the installation is the program's
# QD_INSTALL_DIR and "clusapi.dll" names the very file the program linked.
[ -f "$prefix/lib/libmsclusapi.so" ] || { echo "libmsclusapi.so not installed"; exit 1; }
status=0
out=$(echo "no_such_call" | LD_LIBRARY_PATH="$prefix/lib" QD_INSTALL_DIR="$prefix" \
      "$prefix/clusapi_shell" 2>&1) || status=$?
[ "$status" = 2 ] || { echo "exit status $status: $out"; exit 1; }
case "$out" in *"unknown command: no_such_call"*) ;; *) echo "$out"; exit 1 ;; esac
# The library attaches once: its start-up writes no exception text.
case "$out" in *exc_*) echo "start-up wrote: $out"; exit 1 ;; esac
# Its help names every command with its arguments, as an argument and as a call.
help=$(LD_LIBRARY_PATH="$prefix/lib" QD_INSTALL_DIR="$prefix" "$prefix/clusapi_shell" --help 2>&1 </dev/null) ||
  { echo "--help: exit status $?: $help"; exit 1; }
for c in "group create|delete NAME" "resource create NAME GROUP TYPE" "nodes" "groups" \
         "online GROUP [NODE]" "move GROUP [NODE]" "set PATH NAME sz|dword|binary DATA"; do
  case "$help" in *"$c"*) ;; *) echo "--help lacks $c: $help"; exit 1 ;; esac
done
out=$(echo help | LD_LIBRARY_PATH="$prefix/lib" QD_INSTALL_DIR="$prefix" "$prefix/clusapi_shell" 2>&1) ||
  { echo "help: exit status $?: $out"; exit 1; }
case "$out" in *"state group|resource|node NAME"*) ;; *) echo "help: $out"; exit 1 ;; esac
# Without the installation's variable a program outside its bin/ cannot find
# the Microsoft library: the refusal names the variable.
status=0
out=$(LD_LIBRARY_PATH="$prefix/lib" env -u QD_INSTALL_DIR "$prefix/clusapi_shell" --help 2>&1) || status=$?
[ "$status" = 1 ] || { echo "without QD_INSTALL_DIR: exit status $status: $out"; exit 1; }
case "$out" in *"(QD_INSTALL_DIR names the installation)"*) ;; *) echo "without QD_INSTALL_DIR: $out"; exit 1 ;; esac
echo "built and ran from $prefix"
