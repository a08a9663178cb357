#!/usr/bin/env bash
# Builds the release preset and runs the user-level benchmarks (not part of the
# tests): latency, round trips, the ISO-TP transfer, throughput, CPU and callgrind's
# instructions per packet, each beside a raw baseline measured in the same run.
# Writes bench/results/LABEL.txt, LABEL-latency.dat and LABEL-scale.dat, then plots
# every labelled run's latency into bench/results/latency.png and its server CPU
# against the number of devices into bench/results/scale.png. Takes about seven minutes.
# Usage: scripts/bench.sh [LABEL] [canwire_user_bench options...]
#   e.g. scripts/bench.sh after
#        scripts/bench.sh big --only isotp --isotp-bytes 1048576 --slow-rounds 1
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh

label=${1:-local}
[ $# -gt 0 ] && shift
if ! [[ "$label" =~ ^[A-Za-z0-9._-]+$ ]]; then
    echo "error: the label \"$label\" may hold only letters, digits, '.', '_' and '-'" >&2
    exit 2
fi

require_packages cmake ninja-build g++ libgtest-dev libgmock-dev libbenchmark-dev valgrind gnuplot-nox

jobs=$(build_jobs)
[ "$jobs" -gt 8 ] && jobs=8
cmake --preset release >/dev/null
cmake --build --preset release -j "$jobs" --target canwire_user_bench canwire_rx_count

mkdir -p bench/results
results=bench/results/$label.txt
samples=bench/results/$label-latency.dat
scale=bench/results/$label-scale.dat
build/release/bench/canwire_user_bench --label "$label" --samples "$samples" --plot "$scale" "$@" | tee "$results"

# Draws every run's bench/results/<label>-KIND.dat into bench/results/KIND.png with
# bench/plot_KIND.gp, one line a run, and says so with TEXT; nothing without data.
plot() {
    local kind=$1 text=$2 data files=() labels=()
    for data in bench/results/*-"$kind".dat; do
        [ -s "$data" ] || continue
        files+=("$data")
        labels+=("$(basename "$data" -"$kind".dat)")
    done
    [ ${#files[@]} -gt 0 ] || return 0
    gnuplot -e "files='${files[*]}'; labels='${labels[*]}'; out='bench/results/$kind.png'" bench/plot_"$kind".gp
    echo "== $text: bench/results/$kind.png"
}
plot latency "results: $results, plot"
plot scale "server CPU against devices"
