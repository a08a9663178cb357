#!/usr/bin/env bash
# Instructions per received CAN packet, counted by callgrind: the library's receive
# path and a plain receiver doing the same work, each as (Ir with N packets - Ir
# with 0) / N, then their ratio. Usage: receive_instructions.sh [PROGRAM] [N]
# (default build/release/bench/canwire_receive_instructions, N 200000).
set -euo pipefail
program=${1:-build/release/bench/canwire_receive_instructions}
n=${2:-200000}
command -v valgrind >/dev/null || { echo "valgrind is not installed (Debian package valgrind)" >&2; exit 1; }
[ -x "$program" ] || { echo "no program at $program: build the release preset first" >&2; exit 1; }
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

# Total instructions of one run, from callgrind's closing "Collected" line.
instructions() {
    valgrind --tool=callgrind --callgrind-out-file="$out/cg.%p" "$@" 2>"$out/log" >/dev/null ||
        { cat "$out/log" >&2; exit 1; }
    sed -n 's/.*Collected : \([0-9]*\).*/\1/p' "$out/log"
}

per_packet() {
    local with without
    with=$(instructions "$program" "$n" "$@")
    without=$(instructions "$program" 0 "$@")
    echo $(( (with - without) / n ))
}

library=$(per_packet)
plain=$(per_packet --baseline)
printf 'instructions per received packet (N = %d):\n' "$n"
printf '  canwire receive path  %6d\n' "$library"
printf '  plain receiver        %6d\n' "$plain"
awk -v a="$library" -v b="$plain" 'BEGIN { printf "  ratio                 %6.2fx\n", a / b }'
