#!/usr/bin/env bash
# Builds everything with warnings as errors and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/deps.sh cmake g++ make libgtest-dev srecord gpsbabel gdal-bin
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTORVANEL_WERROR=ON >/dev/null
cmake --build build -j"$(nproc)"
ctest --test-dir build --output-on-failure -j2
