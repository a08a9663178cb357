#!/usr/bin/env bash
# Builds the release preset and runs canwire_bridge_bench inside the SocketCAN VM of
# scripts/vm-test.sh: the latency of a frame through `canwire bridge` beside a host
# that reads the same frame with VCI_Receive, and both directions at a fully loaded
# 1 Mbit/s bus's rate (8,000 frames/s each way) with every frame counted and its
# order checked. Writes bench/results/bridge.txt. Takes about a minute.
# Usage: scripts/bridge-bench.sh [canwire_bridge_bench options...]
#   e.g. scripts/bridge-bench.sh --samples 1000 --rate 10000
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh
require_packages cmake ninja-build g++ libgtest-dev libgmock-dev libbenchmark-dev

cmake --preset release >/dev/null
cmake --build --preset release -j "$(build_jobs)" --target canwire-cli canwire_bridge_bench
build=$PWD/build/release
mkdir -p bench/results
scripts/vm-test.sh bench/bridge_bench_vm.sh "$build/bench/canwire_bridge_bench" "$build/tools/cli/canwire" "$@" |
    tee bench/results/bridge.txt
