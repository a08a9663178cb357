#!/bin/sh
# Inside the VM of scripts/bridge-bench.sh: the bridge benchmark on vcan0.
# Usage: bridge_bench_vm.sh BENCH CANWIRE [bench options...]
bench=$1
canwire=$2
shift 2
exec "$bench" --canwire "$canwire" --interface vcan0 "$@"
