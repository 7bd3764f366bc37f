#!/usr/bin/env bash
# Builds the Debian package from a build folder, unpacks it into a temporary
# root and runs what it holds: the packaged torvanel's --version, then the demo
# update (B, then F with the packaged sample image) of the packaged marlisk-sim.
# Usage: tools/package-test.sh [BUILD_DIR]   (default build)
set -euo pipefail
cd "$(dirname "$0")/.."
tools/deps.sh dpkg-dev
build=$(cd "${1:-build}" && pwd)
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
work=$(mktemp -d)
sim=""
trap '[ -z "$sim" ] || kill "$sim" 2>/dev/null || true; rm -rf "$work"' EXIT
fail() { echo "package: $*"; exit 1; }

rm -f "$build"/torvanel_*.deb
(cd "$build" && cpack -G DEB) >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log"; fail "cpack failed"; }
deb=$(ls "$build"/torvanel_*.deb)

[ "$(dpkg-deb -f "$deb" Section)" = hamradio ] || fail "section is not hamradio"
dpkg-deb -f "$deb" Depends | grep -q libc6 || fail "no dependencies found by dpkg-shlibdeps"
root=$work/root
dpkg-deb -x "$deb" "$root"
for f in usr/bin/torvanel usr/bin/marlisk-sim usr/share/man/man1/torvanel.1 usr/share/man/man1/marlisk-sim.1 \
    usr/share/doc/torvanel/README.md usr/share/doc/torvanel/examples/sample.hex; do
    [ -e "$root/$f" ] || fail "$f is missing"
done
got=$("$root/usr/bin/torvanel" --version)
[ "$got" = "torvanel $version" ] || fail "torvanel --version printed '$got', not 'torvanel $version'"

# The unit is switched on when torvanel asks for power, as a user would.
"$root/usr/bin/marlisk-sim" --gps-delay-ms 100 --version 105 --model 9 >"$work/sim.out" &
sim=$!
until [ -s "$work/sim.out" ]; do sleep 0.05; done
port=$(awk '/^port /{print $2}' "$work/sim.out")
printf 'B\nF\n' | timeout 60 "$root/usr/bin/torvanel" "$port" "$root/usr/share/doc/torvanel/examples/sample.hex" \
    >"$work/out" 2>&1 &
run=$!
until grep -q "apply power" "$work/out" || ! kill -0 "$run" 2>/dev/null; do sleep 0.05; done
kill -USR1 "$sim"
set +e
wait "$run"
status=$?
set -e
[ $status -eq 0 ] && grep -q "^Update complete$" "$work/out" ||
    { tail -20 "$work/out"; fail "the packaged demo update ended with status $status"; }
echo "package $(basename "$deb"): torvanel $version, demo update complete"
