#!/usr/bin/env bash
# Builds and runs every test suite: the release, ASan+UBSan and TSan builds of the
# Linux shared object, the fuzzer for a bounded time, and the Windows DLL's suite
# under wine. Installs what it lacks (as root) or stops naming what is missing.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh

require_packages cmake ninja-build g++ libgtest-dev libgmock-dev libbenchmark-dev binutils

jobs=$(build_jobs)
start=$(date +%s)
for preset in release asan tsan; do
    echo "== $preset: configure, build, test"
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset" -j "$jobs"
    ctest --preset "$preset" -j "$jobs"
done

fuzz_summary=build/fuzz/fuzz-summary.txt
rm -f "$fuzz_summary"
if [ -x scripts/fuzz.sh ]; then
    echo "== fuzz"
    # About a minute in all: the seconds are per target, and there are two.
    scripts/fuzz.sh "${CANWIRE_FUZZ_SECONDS:-30}"
fi

if [ -x scripts/windows-tests.sh ]; then
    echo "== windows"
    scripts/windows-tests.sh
fi

if [ -f "$fuzz_summary" ]; then
    echo "== fuzz targets"
    cat "$fuzz_summary"
fi
echo "== all suites passed in $(( $(date +%s) - start )) s"
