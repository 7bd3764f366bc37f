#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# The 32-bit Windows build: cross-compiles torvanel.exe, checks that it imports
# only system DLLs, and runs the end-to-end tests against it under wine, with
# the simulated unit's pseudo-terminal as COM7. Installs what it needs.
set -euo pipefail
cd "$(dirname "$0")/.."
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
dpkg --print-foreign-architectures | grep -qx i386 || $sudo dpkg --add-architecture i386
tools/deps.sh g++-mingw-w64-i686 wine wine32:i386 binutils-mingw-w64-i686

cmake -S . -B build-win32 -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake -DCMAKE_BUILD_TYPE=Release \
    -DTORVANEL_WERROR=ON >/dev/null
cmake --build build-win32 -j"$(nproc)" >/dev/null
exe=$(pwd)/build-win32/torvanel.exe
imports=$(i686-w64-mingw32-objdump -p "$exe" | awk '/DLL Name:/{print $3}' | sort | tr '\n' ' ')
if [ "$imports" != "KERNEL32.dll msvcrt.dll " ]; then
    echo "torvanel.exe imports $imports; only KERNEL32.dll and msvcrt.dll are expected"
    exit 1
fi
echo "torvanel.exe imports: $imports"

# The exchange tests of the Windows build: the link against the simulated
# unit's logic in process, no pseudo-terminal and no COM link. Their own
# build: GoogleTest needs the toolchain's POSIX thread model.
tools/deps.sh googletest
cmake -S . -B build-win32-tests -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686-posix.cmake -DCMAKE_BUILD_TYPE=Release \
    -DTORVANEL_WERROR=ON -DTORVANEL_WIN32_TESTS=ON >/dev/null
cmake --build build-win32-tests -j"$(nproc)" --target exchange_tests >/dev/null

[ -x build/tests/torvanel_tests ] || { echo "build the native tests first (tools/test.sh)"; exit 1; }
prefix=$(mktemp -d)
export WINEPREFIX=$prefix WINEARCH=win32 WINEDEBUG=-all
cleanup() { wineserver -k </dev/null >/dev/null 2>&1 || true; rm -rf "$prefix"; }
trap cleanup EXIT
# Detached from our standard streams: a captured run would otherwise hang on them.
wineserver -p </dev/null >/dev/null 2>&1
timeout 300 wineboot -i </dev/null >/dev/null 2>&1
# The exchange tests first: the link in process, on the Win32 build's code.
timeout 300 wine build-win32-tests/exchange_tests.exe --gtest_brief=1 </dev/null
# COM1 to COM4 are reset by wine at every start; COM7 keeps its link.
# Every test runs: a test is portable unless it says otherwise, by skipping
# itself when windows_build() (tests/support/e2e.h) is true, so a new
# portable test runs here without anyone adding it to a list. The tests that
# never start the program run natively and show nothing of the Windows build.
# The tests that type at a console run the program through console_run.exe:
# code page 850 (not the ANSI 1252) and Ctrl-C handed on. Wine's console
# raises no event for a typed Ctrl-C: the test's SIGINT raises one in the
# helper, which sends it to group 0 (every process of the console, as a
# typed Ctrl-C on Windows, where an event to another group is documented as
# never received) and to the program's group, the one wine delivers (it takes
# group 0 for the sender's own). A Windows runner would have the typed Ctrl-C
# reach the program by itself. Wine's console takes each typed line some 10 s
# late: the Ctrl-C tests of a running command give it through a pipe.
# pipe_server.exe reads a named pipe the program writes to; file_helper.exe
# holds, hides and tells the attributes of a file +NAME writes.
# A power-on signal that came before B was taken by the device check, under
# wine one run in three: the program's doing (its one discard was at the
# open); a signal sent at the prompt was taken on both builds every time, and
# one sent before the start is dropped by wine's PurgeComm in every run
# (BytesFromBeforeTheStartAnswerNothing holds both).
# The rows of the stray-byte and track tests that vary only what the reader
# reads, not how the port reads it, run in the native suite alone: under wine
# each takes a minute or more, on one core.
wine_left_out="Strays/StrayBytes.ShiftNoReply/3:Strays/StrayBytes.ShiftNoReply/4:Strays/StrayBytes.ShiftNoReply/5:\
Strays/StrayBytes.ShiftNoReply/6:Receivers/TrackOnATalkativeUnit.EqualsTheQuietUnitsFile/7"
TORVANEL_PROGRAM="wine $exe" TORVANEL_COM_LINK="$prefix/dosdevices/com7" \
    TORVANEL_CONSOLE_PROGRAM="wine $(pwd)/build-win32/console_run.exe 850 Z:$exe" \
    TORVANEL_PIPE_SERVER="wine $(pwd)/build-win32/pipe_server.exe" \
    TORVANEL_FILE_HELPER="wine $(pwd)/build-win32/file_helper.exe" \
    timeout 1200 build/tests/torvanel_tests --gtest_brief=1 --gtest_filter="-$wine_left_out"

# The zip: torvanel.exe beside a README and the licence (COPYING, line for
# line) with CR LF line ends; the unpacked program runs and tells its version.
(cd build-win32 && rm -f torvanel-*-win32.zip && cpack -G ZIP >/dev/null)
zip=$(echo "$(pwd)"/build-win32/torvanel-*-win32.zip)
mkdir "$prefix/zip"
(cd "$prefix/zip" && cmake -E tar xf "$zip")
unpacked=$(echo "$prefix"/zip/torvanel-*-win32)
if [ ! -f "$unpacked/torvanel.exe" ] || [ ! -s "$unpacked/README.txt" ] || grep -qv $'\r$' "$unpacked/README.txt"; then
    echo "the zip does not hold torvanel.exe and a README.txt with CR LF line ends"
    exit 1
fi
if [ "$(head -n 1 "$unpacked/README.txt")" != $'# Torvanel on Windows\r' ]; then
    echo "the zip's README.txt does not begin with its Windows section"
    exit 1
fi
if [ ! -f "$unpacked/COPYING.txt" ] || grep -qv $'\r$' "$unpacked/COPYING.txt" ||
    ! tr -d '\r' <"$unpacked/COPYING.txt" | cmp -s - COPYING; then
    echo "the zip does not hold COPYING.txt, the licence with CR LF line ends"
    exit 1
fi
version=$(timeout 60 wine "$unpacked/torvanel.exe" --version </dev/null | tr -d '\r')
expected="torvanel $(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build-win32/CMakeCache.txt)"
[ "$version" = "$expected" ] || { echo "unpacked torvanel.exe --version printed '$version', not '$expected'"; exit 1; }
echo "$(basename "$zip"): $version"
