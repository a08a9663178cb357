#!/usr/bin/env bash
# Cross-builds canwire.dll and the test programs with mingw-w64 (CMake preset
# "windows", build tree build/windows) and runs the suite under wine64 in a
# private prefix inside that tree. Installs what it lacks (as root) or stops
# naming what is missing. A cold run (install, build, tests) takes a minute or two.
# Threading: one run per build tree at a time; ctest runs the programs in parallel.
# Usage: scripts/windows-tests.sh [extra ctest arguments]
#   CANWIRE_JOBS   parallel build and test jobs (default: every core, at least 2)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh

start=$(date +%s)
require_packages cmake ninja-build googletest binutils-mingw-w64-x86-64 g++-mingw-w64-x86-64-posix wine wine64 llvm unzip

jobs=${CANWIRE_JOBS:-$(build_jobs)}
build_dir=build/windows
prefix=$PWD/$build_dir/wineprefix

# Every suite runs under wine. The leak checks that count this process's
# descriptors and threads skip themselves on Windows: under wine, /proc describes
# the emulator's own process. CANWIRE_WINDOWS_EXCLUDE: a ctest -E regex of tests
# to leave out.
exclude=${CANWIRE_WINDOWS_EXCLUDE:-}

wineserver_bin=$(command -v wineserver || echo /usr/lib/wine/wineserver64)
stop_wineserver() { WINEPREFIX=$prefix "$wineserver_bin" -k >/dev/null 2>&1 || true; }
trap stop_wineserver EXIT

echo "== windows: configure"
cmake --preset windows >/dev/null
echo "== windows: build"
cmake --build --preset windows -j "$jobs"

echo "== windows: test (wine64)"
ctest_args=(--preset windows -j "$jobs")
if [ -n "$exclude" ]; then
    ctest_args+=(-E "$exclude")
fi
ctest "${ctest_args[@]}" "$@"

echo "== windows: passed in $(( $(date +%s) - start )) s"
