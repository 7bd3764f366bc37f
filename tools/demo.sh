#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Builds both programs and updates the simulated unit with the sample image:
# starts marlisk-sim, runs torvanel on its port and types B, then F.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/deps.sh cmake g++ make libgtest-dev
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target torvanel marlisk-sim >/dev/null
work=$(mktemp -d)
trap 'kill "$sim" 2>/dev/null || true; rm -rf "$work"' EXIT
# The unit is switched on a second after start, as a user would once asked.
build/marlisk-sim --power-on-ms 1000 --gps-delay-ms 700 --version 105 --model 9 \
    --dump-flash "$work/flash.bin" >"$work/sim.out" &
sim=$!
until [ -s "$work/sim.out" ]; do sleep 0.05; done
port=$(awk '/^port /{print $2}' "$work/sim.out")
set +e
printf 'B\nF\n' | build/torvanel "$port" examples/sample.hex
status=$?
set -e
echo
echo "torvanel ended with status $status"
