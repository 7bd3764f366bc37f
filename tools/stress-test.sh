#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Runs the whole test suite STRESS_RUNS times in a row (20), six tests at a
# time, beside one CPU burner per core, and counts the runs and the failures:
# a test that passes alone but fails on a busy machine shows here. Run by
# hand, not in CI: it keeps every core busy for as long as it runs.
#   tools/stress-test.sh [BUILD_DIR]     (default: build)
# The output of each failed run is kept in BUILD_DIR/stress-logs/. Exit
# status 0 only when every run passed.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
runs=${STRESS_RUNS:-20}
cores=$(nproc)
cmake -S . -B "$build" -DTORVANEL_WERROR=ON >/dev/null
cmake --build "$build" -j"$((cores < 8 ? cores : 8))" >/dev/null
logs=$build/stress-logs
rm -rf "$logs"
mkdir -p "$logs"

burners=()
stop_burners() {
    for pid in "${burners[@]}"; do
        kill "$pid" 2>/dev/null || true
    done
    for pid in "${burners[@]}"; do
        wait "$pid" 2>/dev/null || true
    done
    burners=()
}
trap stop_burners EXIT
for ((i = 0; i < cores; ++i)); do
    (while :; do :; done) &
    burners+=($!)
done
echo "stress: $runs runs of the suite at -j6 beside $cores CPU burners"

failed_runs=0
declare -A failures=()
for ((run = 1; run <= runs; ++run)); do
    log=$logs/run-$run.log
    start=$SECONDS
    if ctest --test-dir "$build" -j6 --output-on-failure >"$log" 2>&1; then
        echo "run $run: passed ($((SECONDS - start)) s)"
        rm -f "$log"
        continue
    fi
    failed_runs=$((failed_runs + 1))
    # ctest's closing list: "  26 - suite.Test (Failed)", one line each.
    names=$(sed -n '/The following tests FAILED:/,$p' "$log" | sed -n 's/^[[:space:]]*[0-9]* - \([^ ]*\) .*/\1/p')
    echo "run $run: FAILED ($((SECONDS - start)) s): $(echo "$names" | tr '\n' ' ')"
    for name in $names; do
        failures[$name]=$((${failures[$name]:-0} + 1))
    done
done
stop_burners

echo "stress: $runs runs, $((runs - failed_runs)) passed, $failed_runs failed"
for name in "${!failures[@]}"; do
    echo "  ${failures[$name]} x $name"
done | sort -rn
[ "$failed_runs" -eq 0 ]
