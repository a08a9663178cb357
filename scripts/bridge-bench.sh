#!/usr/bin/env bash
# Builds the release preset and runs canwire_bridge_bench inside the SocketCAN VM of
# scripts/vm-test.sh: the latency of a frame through `canwire bridge` beside a host
# that reads the same frame with VCI_Receive, and both directions at a fully loaded
# 1 Mbit/s bus's rate (8,000 frames/s each way) with every frame counted and its
# order checked. Writes bench/results/bridge-LABEL.txt. Takes about a minute.
# Usage: scripts/bridge-bench.sh [LABEL] [canwire_bridge_bench options...]
#   e.g. scripts/bridge-bench.sh after --samples 1000 --rate 10000
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh

label=${1:-local}
[ $# -gt 0 ] && shift
if ! [[ "$label" =~ ^[A-Za-z0-9._-]+$ ]]; then
    echo "error: the label \"$label\" may hold only letters, digits, '.', '_' and '-'" >&2
    exit 2
fi
require_packages cmake ninja-build g++ libgtest-dev libgmock-dev libbenchmark-dev

jobs=$(build_jobs)
[ "$jobs" -gt 8 ] && jobs=8
cmake --preset release >/dev/null
cmake --build --preset release -j "$jobs" --target canwire-cli canwire_bridge_bench
build=$PWD/build/release
mkdir -p bench/results
scripts/vm-test.sh bench/bridge_bench_vm.sh "$build/bench/canwire_bridge_bench" "$build/tools/cli/canwire" "$@" |
    tee "bench/results/bridge-$label.txt"
