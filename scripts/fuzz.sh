#!/usr/bin/env bash
# Builds the "fuzz" preset (clang, libFuzzer, ASan + UBSan), writes the seed corpus
# and runs each fuzz target for a bounded time, then merges what the run found into
# the corpus kept in the tree (fuzz/corpus/<target>/) and prints one summary line
# per target (also written to build/fuzz/fuzz-summary.txt). Exits non-zero on any
# finding.
# Usage: scripts/fuzz.sh [seconds per target, default 60] [target ...]
#   targets: fuzz_on_data fuzz_peer_stream (default: both)
#   BUILD_DIR=dir overrides the preset's build/fuzz.
#   CANWIRE_FUZZ_JOBS=n fuzzing processes per target (default: half the cores, 1 to 4).
#   CANWIRE_FUZZ_MERGE=0 leaves the tree's corpus alone.
# Corpora: the run reads the tree's corpus and the seeds and writes what it finds to
# build/fuzz/fuzz-corpus/<target>/ (kept across runs); the merge then adds to the
# tree only inputs that reach something the tree's corpus does not. Past
# CORPUS_BUDGET_KB the tree's corpus is minimised again from scratch. New files in
# fuzz/corpus/ are for a developer to commit; a CI checkout just drops them.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
shift || true
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(fuzz_on_data fuzz_peer_stream)
build=${BUILD_DIR:-$root/build/fuzz}
# Inputs up to two reads of the largest size a service delivers: longer ones cost
# more per execution and reach nothing a few shorter records do not.
max_len=2048
corpus_budget_kb=160  # per target

cd "$root"
source scripts/deps.sh
require_packages cmake ninja-build clang libclang-rt-14-dev
cmake --preset fuzz -B "$build" >/dev/null
cmake --build "$build" -j "$(build_jobs)" --target fuzz_make_corpus "${targets[@]}"

jobs=${CANWIRE_FUZZ_JOBS:-$(( $(build_jobs) / 2 ))}
[ "$jobs" -lt 1 ] && jobs=1
[ -z "${CANWIRE_FUZZ_JOBS:-}" ] && [ "$jobs" -gt 4 ] && jobs=4

seeds="$build/fuzz-seeds"
mkdir -p "$seeds" "$build/fuzz-artifacts"
"$build/fuzz/fuzz_make_corpus" "$seeds"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
# Slow inputs (floods of packets) get less of the fuzzer's attention, not none.
common=(-timeout=10 -rss_limit_mb=2048 -max_len=$max_len -entropic_scale_per_exec_time=1)

corpus_units() { find "$1" -type f | wc -l; }
corpus_kb() { find "$1" -type f -printf '%s\n' | awk '{ n += $1 } END { print int((n + 1023) / 1024) }'; }

summaries=()
status=0
for target in "${targets[@]}"; do
  binary="$build/fuzz/$target"
  work="$build/fuzz-corpus/$target"
  tree="$root/fuzz/corpus/$target"
  log="$build/fuzz-$target.log"
  mkdir -p "$work" "$tree"
  units_before=$(corpus_units "$tree")
  echo "== $target for ${seconds}s, $jobs process(es); log in $log"
  parallel=()
  [ "$jobs" -gt 1 ] && parallel=(-fork="$jobs")
  start=$(date +%s)
  set +e
  "$binary" "${common[@]}" "${parallel[@]}" -max_total_time="$seconds" -print_final_stats=1 \
      -artifact_prefix="$build/fuzz-artifacts/$target-" "$work" "$tree" "$seeds" >"$log" 2>&1
  code=$?
  set -e
  elapsed=$(( $(date +%s) - start ))
  [ "$elapsed" -lt 1 ] && elapsed=1
  # One process prints its count in the final stats; with -fork the parent's last
  # status line (#count: cov: ...) holds the sum over its jobs.
  executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  if [ "$jobs" -gt 1 ] || [ -z "$executions" ]; then
    executions=$(sed -n 's/^#\([0-9][0-9]*\): cov:.*/\1/p' "$log" | tail -1)
  fi
  executions=${executions:-0}

  outcome="no crash"
  if [ "$code" -ne 0 ]; then
    tail -n 60 "$log" >&2
    reproducer=$(ls -t "$build/fuzz-artifacts/$target-"* 2>/dev/null | head -1)
    outcome="FAILED (exit $code), reproducer ${reproducer:-none written; see the log}"
    status=1
  elif [ "${CANWIRE_FUZZ_MERGE:-1}" != 0 ]; then
    fresh="$build/fuzz-minimised/$target"
    if ! "$binary" -merge=1 "${common[@]}" "$tree" "$work" >>"$log" 2>&1; then
      outcome="FAILED in the merge (an input of $work crashes; see the log)"
      status=1
    elif [ "$(corpus_kb "$tree")" -gt "$corpus_budget_kb" ]; then
      rm -rf "$fresh" && mkdir -p "$fresh"
      "$binary" -merge=1 "${common[@]}" "$fresh" "$tree" >>"$log" 2>&1
      find "$tree" -type f -delete
      cp "$fresh"/* "$tree"/
    fi
  fi
  units=$(corpus_units "$tree")
  summaries+=("$(printf '%-17s %11d executions in %3d s (%6d/s); tree corpus %4d inputs, %4d KB (%+d); %s' \
    "$target:" "$executions" "$elapsed" $(( executions / elapsed )) "$units" "$(corpus_kb "$tree")" \
    $(( units - units_before )) "$outcome")")
done

# Also kept for scripts/test-all.sh, which repeats it in its own summary.
printf '%s\n' "${summaries[@]}" >"$build/fuzz-summary.txt"
echo "== fuzz summary"
cat "$build/fuzz-summary.txt"
exit $status
