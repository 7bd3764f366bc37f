#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Builds the Debian package from a build folder and checks it: the changelog's
# top entry is the project's version; the package's files are there, the
# gzipped ones made with gzip -9n; a second build gives the same bytes; lintian
# reports no error and no warning. Then it unpacks the package into a temporary
# root and runs what it holds: the packaged torvanel's --version, then the demo
# update (B, then F with the packaged sample image) of the packaged
# marlisk-sim. Last, it installs the package with apt-get, runs the installed
# torvanel --version and man -w torvanel, and removes it again; where a
# torvanel package is already installed, that step is skipped.
#
# A lintian override goes in packaging/lintian-overrides, each override on the
# line after a comment line that gives its reason.
# Usage: tools/package-test.sh [BUILD_DIR]   (default build)
set -euo pipefail
cd "$(dirname "$0")/.."
tools/deps.sh dpkg-dev lintian man-db
build=$(cd "${1:-build}" && pwd)
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
work=$(mktemp -d)
sim=""
installed=""
apt=(apt-get -o DPkg::Lock::Timeout=600 -y -qq)
[ "$(id -u)" -eq 0 ] || apt=(sudo "${apt[@]}")
cleanup() {
    [ -z "$sim" ] || kill "$sim" 2>/dev/null || true
    [ -z "$installed" ] || "${apt[@]}" purge torvanel >/dev/null 2>&1 || true
    rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "package: $*"; exit 1; }

top=$(dpkg-parsechangelog -l packaging/changelog -S Version)
[ "$top" = "$version" ] || fail "packaging/changelog's top entry is $top, the project's version is $version"

if [ -f packaging/lintian-overrides ]; then
    awk '!/^#/ && NF && prev !~ /^# ./ { print "packaging/lintian-overrides:" NR ": an override without a reason above it"; bad = 1 }
         { prev = $0 } END { exit bad }' packaging/lintian-overrides || exit 1
fi

# As dpkg-buildpackage does, the package's times are the changelog's date, so
# the same sources give the same package.
SOURCE_DATE_EPOCH=$(dpkg-parsechangelog -l packaging/changelog -S Timestamp)
export SOURCE_DATE_EPOCH
deb=$build/torvanel_${version}_$(dpkg --print-architecture).deb
build_deb() {
    rm -f "$build"/torvanel_*.deb
    (cd "$build" && cpack -G DEB) >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log"; fail "cpack failed"; }
    [ -f "$deb" ] || fail "cpack made $(cd "$build" && echo torvanel_*.deb), not $(basename "$deb")"
}
build_deb
cp "$deb" "$work/first.deb"
# The compressed files made anew, as in a fresh build folder.
rm -f "$build"/gzip/*.gz
cmake --build "$build" --target gzipped_docs >/dev/null
build_deb
cmp -s "$deb" "$work/first.deb" || fail "a second build of the package gave other bytes"

[ "$(dpkg-deb -f "$deb" Section)" = hamradio ] || fail "section is not hamradio"
dpkg-deb -f "$deb" Depends | grep -q libc6 || fail "no dependencies found by dpkg-shlibdeps"
root=$work/root
dpkg-deb -x "$deb" "$root"
gzipped="usr/share/man/man1/torvanel.1.gz usr/share/man/man1/marlisk-sim.1.gz usr/share/doc/torvanel/changelog.gz"
for f in usr/bin/torvanel usr/bin/marlisk-sim $gzipped usr/share/doc/torvanel/copyright \
    usr/share/doc/torvanel/README.md usr/share/doc/torvanel/examples/sample.hex; do
    [ -e "$root/$f" ] || fail "$f is missing"
done
# The gzip header's flags (no file name), time (none) and extra flags (2, the
# slowest, best compression): what gzip -9n writes.
for f in $gzipped; do
    header=$(od -A n -t x1 -j 3 -N 6 "$root/$f" | tr -d ' \n')
    [ "$header" = 000000000002 ] || fail "$f was not made with gzip -9n (header bytes 3 to 8: $header)"
done

lintian_args=(--fail-on "error,warning")
[ "$(id -u)" -ne 0 ] || lintian_args+=(--allow-root)
lintian "${lintian_args[@]}" "$deb" || fail "lintian reports the errors or warnings above"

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

# The package as a user installs it. Runs of this script on one machine take
# turns here; a torvanel package already known to dpkg (installed, or removed
# with its configuration kept) is not ours to replace or remove.
lockdir=/run/lock
[ -w "$lockdir" ] || lockdir=$(dirname "$work")
exec {lock}>"$lockdir/torvanel-package-test.lock"
flock "$lock"
known=$(dpkg-query -W -f='${db:Status-Status} ${Version}' torvanel 2>/dev/null || true)
if [ -n "$known" ] && [ "${known%% *}" != not-installed ]; then
    echo "package: a torvanel package is already here ($known): not installing $(basename "$deb")"
    installs="install skipped"
else
    installed=1
    (cd "$build" && "${apt[@]}" --no-install-recommends install "./$(basename "$deb")") >"$work/apt.log" 2>&1 ||
        { cat "$work/apt.log"; fail "apt-get install ./$(basename "$deb") failed"; }
    got=$(/usr/bin/torvanel --version)
    [ "$got" = "torvanel $version" ] || fail "the installed torvanel --version printed '$got', not 'torvanel $version'"
    page=$(man -w torvanel) || fail "man -w torvanel finds no page"
    [ "$page" = /usr/share/man/man1/torvanel.1.gz ] || fail "man -w torvanel finds $page, not the package's page"
    "${apt[@]}" purge torvanel >"$work/apt.log" 2>&1 || { cat "$work/apt.log"; fail "apt-get purge torvanel failed"; }
    installed=""
    installs="installed and removed"
fi
echo "package $(basename "$deb"): torvanel $version, lintian clean, demo update complete, $installs"
