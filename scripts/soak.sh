#!/usr/bin/env bash
# Soak: the fault scenarios mixed at random against the library in both modes for
# the given minutes (default 2; fractions allowed, 0.5 is 30 s), printing the frames
# sent, received, lost and duplicated per connection and the heap, resident memory
# and descriptors over time. Fails on any loss without a fault, a torn packet, a
# slow teardown, or memory or descriptors that grow.
# Usage: scripts/soak.sh [minutes]
# Builds the release preset's canwire-soak unless CANWIRE_SOAK names a built one
# (the test suite passes its own); CANWIRE_SOAK_SEED picks the random sequence.
set -euo pipefail
cd "$(dirname "$0")/.."

minutes="${1:-2}"
if ! [[ "$minutes" =~ ^[0-9]+([.][0-9]+)?$ ]]; then
    echo "soak.sh: minutes must be a number, not '$minutes'" >&2
    exit 2
fi
seconds=$(awk -v m="$minutes" 'BEGIN { printf "%d", m * 60 }')
if [ "$seconds" -lt 1 ]; then
    echo "soak.sh: at least one second, please" >&2
    exit 2
fi

soak="${CANWIRE_SOAK:-}"
if [ -z "$soak" ]; then
    source scripts/deps.sh
    require_packages cmake ninja-build g++ libgtest-dev
    cmake --preset release >/dev/null
    cmake --build --preset release -j 8 --target canwire-soak
    soak=build/release/tests/soak/canwire-soak
fi
seed="${CANWIRE_SOAK_SEED:-$(date +%s)}"
echo "soak.sh: $seconds s, seed $seed"
exec "$soak" --seconds "$seconds" --seed "$seed"
