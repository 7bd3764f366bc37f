#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Checks the formatting, layers and licences, builds everything with warnings as
# errors and runs every test: the suite in a normal and in a sanitizer
# (ASan+UBSan) build, the manual pages and the Debian
# package, the fuzz targets for a bounded time, a short fault soak, the real
# serial drivers in an emulated machine where this machine can run one, and the
# Windows build and its zip under wine. Installs what it needs that is missing.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/deps.sh cmake g++ make libgtest-dev srecord gpsbabel gdal-bin python3 strace clang-format-14 acl \
    zlib1g-dev libxml2-utils chromium
jobs=$(nproc)
# Most tests wait on a pseudo-terminal, not on a core: up to six at a time,
# and two even on a machine of two cores.
ctest_jobs=$((jobs < 6 ? (jobs < 2 ? 2 : jobs) : 6))

echo "== formatting, layers and licences"
# Every C++ file as .clang-format has it, so that the file stays the
# description of the code.
git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format-14 --dry-run --Werror
tools/layer-check.sh
tools/licence-check.sh

echo "== tests"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTORVANEL_WERROR=ON >/dev/null
cmake --build build -j"$jobs" >/dev/null
ctest --test-dir build --output-on-failure -j"$ctest_jobs"

echo "== manual pages and the Debian package"
tools/man-check.sh build
tools/package-test.sh build

echo "== tests, sanitizer build"
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DTORVANEL_WERROR=ON -DTORVANEL_SANITIZE=ON >/dev/null
cmake --build build-asan -j"$jobs" >/dev/null
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir build-asan --output-on-failure -j"$ctest_jobs"

echo "== fuzzing"
# 45 s a target, for the whole run's time (about 20 minutes on a machine
# of 15 cores); tools/fuzz.sh alone runs each for 60.
FUZZ_SECONDS="${FUZZ_SECONDS:-45}" tools/fuzz.sh

echo "== fault soak"
python3 bench/soak.py --count "${SOAK_COUNT:-30}" --build build

echo "== real serial drivers in an emulated machine"
why_not=$(tools/driver-test.sh --why-not)
if [ -z "$why_not" ]; then
    tools/driver-test.sh build
else
    echo "driver test skipped: $why_not"
fi

echo "== Windows build under wine"
tools/wine-test.sh
