#!/usr/bin/env bash
# Builds the "fuzz" preset (clang, libFuzzer, ASan + UBSan), writes the seed corpus
# and runs each fuzz target for a bounded time. Exits non-zero on any finding.
# Usage: scripts/fuzz.sh [seconds per target, default 60] [target ...]
#   targets: fuzz_on_data fuzz_peer_stream (default: both)
#   BUILD_DIR=dir overrides the preset's build/fuzz.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
shift || true
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(fuzz_on_data fuzz_peer_stream)
build=${BUILD_DIR:-$root/build/fuzz}

cd "$root"
source scripts/deps.sh
require_packages cmake ninja-build clang libclang-rt-14-dev
cmake --preset fuzz -B "$build" >/dev/null
cmake --build "$build" -j "$(build_jobs)" --target fuzz_make_corpus "${targets[@]}"

seeds="$build/fuzz-seeds"
mkdir -p "$seeds" "$build/fuzz-artifacts"
"$build/fuzz/fuzz_make_corpus" "$seeds"

status=0
for target in "${targets[@]}"; do
  corpus="$build/fuzz-corpus/$target"   # grows across runs; the seeds stay apart
  mkdir -p "$corpus"
  echo "== $target for ${seconds}s"
  if ! ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
      "$build/fuzz/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=16384 -print_final_stats=1 \
      -artifact_prefix="$build/fuzz-artifacts/$target-" "$corpus" "$seeds"; then
    echo "!! $target found a problem; reproducer in $build/fuzz-artifacts/" >&2
    status=1
  fi
done
exit $status
