#!/usr/bin/env bash
# Builds and runs every test suite: the release, ASan+UBSan and TSan builds of the
# Linux shared object, the fuzzers for a bounded time, and the Windows DLL's suite
# under wine. Installs what it lacks (as root) or stops naming what is missing.
# Every suite runs even after one fails; the command fails at the end if any did,
# after a summary table (suite, tests passed and failed, build and test seconds) and
# each failed test with the lines of its output that say why. Full output of
# each suite is kept in build/logs/<suite>.log; the fuzzers' progress lines go only
# there.
# Usage: scripts/test-all.sh
#   CANWIRE_FUZZ_SECONDS  seconds per fuzz target (default 30)
set -uo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh

# dpkg-dev, pkg-config, lintian: the package and consumer tests; python3-*: the
# Python suite; tshark, text2pcap (wireshark-common), tcpdump and the Lua
# interpreters with BitOp (lua-bitop): the dissector tests; graphviz: the
# architecture picture.
require_packages cmake ninja-build g++ libgtest-dev libgmock-dev libbenchmark-dev binutils \
    dpkg-dev pkg-config lintian \
    python3-can python3-venv python3-setuptools python3-pip python3-wheel python3-pytest \
    tshark wireshark-common tcpdump lua5.1 lua5.2 lua5.3 lua5.4 lua-bitop graphviz

jobs=$(build_jobs)
logs=build/logs
mkdir -p "$logs"
start=$(date +%s)
rows=()
failed=0

# record NAME PASSED FAILED BUILD_SECONDS TEST_SECONDS STATUS
record() {
    rows+=("$(printf '%-10s %7s %7s %8s %8s  %s' "$1" "$2" "$3" "$4" "$5" "$6")")
    [ "$6" = ok ] || failed=1
}

# ctest_counts LOG: "passed failed" from ctest's closing line, or "- -".
ctest_counts() {
    local line total bad
    line=$(grep -E '[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$1" | tail -n 1)
    if [ -z "$line" ]; then echo "- -"; return; fi
    bad=$(sed -E 's/.* ([0-9]+) tests? failed.*/\1/' <<<"$line")
    total=$(sed -E 's/.*out of ([0-9]+).*/\1/' <<<"$line")
    echo "$((total - bad)) $bad"
}

run_preset() {
    local preset=$1 log=$logs/$1.log t0 t1 status=ok counts
    t0=$(date +%s)
    echo "== $preset: configure, build"
    {
        cmake --preset "$preset" >/dev/null &&
        cmake --build --preset "$preset" -j "$jobs"
    } 2>&1 | tee "$log"
    [ "${PIPESTATUS[0]}" -eq 0 ] || status=FAILED
    t1=$(date +%s)
    if [ "$status" = ok ]; then
        echo "== $preset: test"
        ctest --preset "$preset" -j "$jobs" 2>&1 | tee -a "$log"
        [ "${PIPESTATUS[0]}" -eq 0 ] || status=FAILED
    fi
    read -r -a counts <<<"$(ctest_counts "$log")"
    record "$preset" "${counts[0]}" "${counts[1]}" "$((t1 - t0))" "$(( $(date +%s) - t1 ))" "$status"
}

for preset in release asan tsan; do
    run_preset "$preset"
done

fuzz_summary=build/fuzz/fuzz-summary.txt
rm -f "$fuzz_summary"
if [ -x scripts/fuzz.sh ]; then
    echo "== fuzz (progress in $logs/fuzz.log)"
    t0=$(date +%s)
    status=ok
    # About a minute in all: the seconds are per target, and there are two.
    scripts/fuzz.sh "${CANWIRE_FUZZ_SECONDS:-30}" >"$logs/fuzz.log" 2>&1 || status=FAILED
    grep -E '^== ' "$logs/fuzz.log" || true
    [ -f "$fuzz_summary" ] && cat "$fuzz_summary"
    targets=0
    bad=0
    if [ -f "$fuzz_summary" ]; then
        targets=$(wc -l <"$fuzz_summary")
        bad=$(grep -c 'FAILED' "$fuzz_summary" || true)
    fi
    if [ "$status" != ok ] && [ "$bad" -eq 0 ]; then
        bad=1
        tail -n 20 "$logs/fuzz.log"
    fi
    record fuzz "$((targets - bad))" "$bad" - "$(( $(date +%s) - t0 ))" "$status"
fi

if [ -x scripts/windows-tests.sh ]; then
    echo "== windows"
    t0=$(date +%s)
    status=ok
    scripts/windows-tests.sh 2>&1 | tee "$logs/windows.log"
    [ "${PIPESTATUS[0]}" -eq 0 ] || status=FAILED
    read -r -a counts <<<"$(ctest_counts "$logs/windows.log")"
    record windows "${counts[0]}" "${counts[1]}" - "$(( $(date +%s) - t0 ))" "$status"
fi

echo
echo "== summary"
printf '%-10s %7s %7s %8s %8s  %s\n' suite passed failed build-s test-s status
for row in "${rows[@]}"; do echo "$row"; done
if [ -f "$fuzz_summary" ]; then
    echo "== fuzz targets"
    cat "$fuzz_summary"
fi
# failed_tests LOG: each test ctest reported failed, with the lines of its output that
# say why (gtest's failure lines, or the output's last lines when there are none), so
# that the end of a run, all a CI page may show, names what failed and how.
failed_tests() {
    awk '
        function flush() {
            if (name == "") return
            print "-- " name
            shown = 0
            block = 0
            for (i = 1; i <= n; i++) {
                # A gtest failure is shown whole: its file:line and every line of
                # its message up to the next [ ... ] marker.
                if (lines[i] ~ /: Failure$/) block = 1
                else if (lines[i] ~ /^\[ /) block = 0
                if ((block || lines[i] ~ /Failure|FAILED|Expected|Which is|Value of|Actual|error:|Error|\.(cpp|py|sh|lua):[0-9]+/) && shown < 60) {
                    print "   " lines[i]; shown++
                }
            }
            if (shown == 0)
                for (i = (n > 15 ? n - 14 : 1); i <= n; i++) print "   " lines[i]
            name = ""; n = 0
        }
        /^ *[0-9]+\/[0-9]+ Test +#[0-9]+: / {
            flush()
            if ($0 ~ /\*\*\*/ && $0 !~ /\*\*\*Skipped/) { name = $0; sub(/^ */, "", name); gsub(/ *\.\.\.+ */, " ", name) }
            next
        }
        /^ *Start +[0-9]+: / { flush(); next }
        /^[0-9]+% tests passed/ { flush(); exit }
        name != "" { lines[++n] = $0 }
        END { flush() }
    ' "$1"
}
for log in "$logs"/release.log "$logs"/asan.log "$logs"/tsan.log "$logs"/windows.log; do
    [ -f "$log" ] || continue
    grep -qE '[0-9]+ tests? failed out of' "$log" || continue
    grep -qE ' 0 tests failed out of' "$log" && continue
    echo "== failed in $(basename "$log" .log)"
    failed_tests "$log"
done

total=$(( $(date +%s) - start ))
if [ "$failed" -ne 0 ]; then
    echo "== some suites FAILED (${total} s in all); logs in $logs/"
    exit 1
fi
echo "== all suites passed in ${total} s"
