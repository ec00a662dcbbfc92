#!/bin/sh
# make install as a program outside this tree sees it: installs the build
# into a temporary DESTDIR, checks that libvesko exports only the client
# interface, then builds client/example with nothing but the installed tree
# (pkg-config --cflags --libs vesko) and runs it.
#   install_tree_test.sh <build dir> <source dir> [extra compiler flags]
set -eu
build=$1
source=$2
extra=${3:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM
prefix=/opt/vesko-test

start=$(date +%s)
DESTDIR="$work/root" cmake --install "$build" --prefix "$prefix" > "$work/install.log"
root="$work/root$prefix"
for f in bin/vesko bin/vesko-station include/vesko/vesko.h; do
  [ -e "$root/$f" ] || { echo "not installed: $f"; exit 1; }
done
pc=$(find "$root" -name vesko.pc)
lib=$(find "$root" -name 'libvesko.so.*.*')
[ -n "$pc" ] && [ -n "$lib" ] || { echo "no vesko.pc or libvesko.so"; cat "$work/install.log"; exit 1; }

# Only the interface: CVesko's operations, IVeskoListener's and the
# listener's vtable and type information.
nm -D --defined-only -C "$lib" | sed 's/^[0-9a-f]* [A-Za-z] //' > "$work/exported"
others=$(grep -v -E '^(CVesko::|IVeskoListener::|vtable for IVeskoListener$|typeinfo for IVeskoListener$|typeinfo name for IVeskoListener$)' "$work/exported" || true)
if [ -n "$others" ]; then
  echo "libvesko exports more than the interface:"
  echo "$others" | head -20
  exit 1
fi
for want in 'CVesko::CVesko()' 'CVesko::run()' 'vtable for IVeskoListener' 'typeinfo for IVeskoListener'; do
  grep -qxF "$want" "$work/exported" || { echo "libvesko does not export $want"; exit 1; }
done
echo "libvesko exports $(wc -l < "$work/exported") symbols, all of the interface"

# The example against the installed tree alone.
export PKG_CONFIG_PATH="$(dirname "$pc")"
flags=$(pkg-config --cflags --libs vesko)
case "$flags" in *"$source"*) echo "pkg-config points into the source tree: $flags"; exit 1;; esac
# shellcheck disable=SC2086
c++ -std=c++17 $extra "$source/client/example/vesko_example.cpp" -o "$work/example" $flags \
  -Wl,-rpath,"$(dirname "$lib")"
# A channel whose broker is not there: the example inits, tries it and quits
# after a second; its first line names the interface and its version.
out=$(cd "$work" && timeout 60 ./example vskp://127.0.0.1:1/1 1 < /dev/null 2>&1) || true
first=$(printf '%s\n' "$out" | head -1)
[ "$first" = "CVesko 655.200602" ] || { echo "example output:"; printf '%s\n' "$out" | head -20; exit 1; }
printf '%s\n' "$out" | grep -q '^event inited ' || { echo "no inited event:"; printf '%s\n' "$out" | head; exit 1; }
printf '%s\n' "$out" | grep -q '^event quit ' || { echo "no quit event:"; printf '%s\n' "$out" | head; exit 1; }
# An address that start() does not take: the example says so and fails
# instead of reporting a run that played nothing.
if out=$(cd "$work" && timeout 60 ./example http://127.0.0.1:1/1 1 < /dev/null 2>&1); then
  echo "the example took an http:// address:"; printf '%s\n' "$out" | head; exit 1
fi
printf '%s\n' "$out" | grep -q 'the address must begin with vskp:// or vesko://' ||
  { echo "no address message:"; printf '%s\n' "$out" | head; exit 1; }
printf '%s\n' "$out" | grep -q '^run: ' && { echo "the example ran:"; printf '%s\n' "$out" | head; exit 1; }
echo "example built and run against the installed tree in $(( $(date +%s) - start )) s"
