#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Builds the libFuzzer targets with clang, replays the committed regression
# inputs, then runs each target for FUZZ_SECONDS (60) from its seed corpus.
# A crash fails; its input is copied to tests/fuzz/regressions/<target>/ to be
# committed as a regression case, and printed in hex.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/deps.sh clang libclang-rt-14-dev
seconds=${FUZZ_SECONDS:-60}
cmake -S . -B build-fuzz -DCMAKE_CXX_COMPILER=clang++ -DTORVANEL_FUZZ=ON -DTORVANEL_TESTS=OFF \
    -DTORVANEL_WERROR=ON >/dev/null
cmake --build build-fuzz -j"$(nproc)" >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for t in hex_loader replies prompt unit_output_reader; do
    bin=build-fuzz/tests/fuzz/${t}_fuzz
    if [ -d tests/fuzz/regressions/$t ] && [ -n "$(ls -A tests/fuzz/regressions/$t)" ]; then
        "$bin" -runs=1 tests/fuzz/regressions/$t/* >/dev/null 2>&1 || { echo "$t: a regression input fails"; exit 1; }
    fi
    mkdir -p "$work/$t"
    set +e
    "$bin" -max_total_time="$seconds" -max_len=4096 -timeout=20 -rss_limit_mb=2048 -print_final_stats=1 \
        -artifact_prefix="$work/$t-" "$work/$t" tests/fuzz/corpus/$t >"$work/$t.log" 2>&1
    rc=$?
    set -e
    runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$work/$t.log" | grep -o '[0-9]*$' || echo 0)
    echo "fuzz $t: $runs executions in ${seconds} s"
    if [ $rc -ne 0 ]; then
        tail -40 "$work/$t.log"
        mkdir -p tests/fuzz/regressions/$t
        for a in "$work/$t"-*; do
            [ -e "$a" ] || continue
            cp "$a" tests/fuzz/regressions/$t/
            echo "input $(basename "$a"): $(od -An -tx1 -v "$a" | tr -d ' \n' | head -c 4000)"
        done
        exit 1
    fi
done
