# Sourced by the project scripts: makes sure the Debian packages a step needs are
# installed. As root it installs what is missing with apt-get; otherwise it stops
# and names what is missing.
# Usage: require_packages pkg...   (package names as Debian spells them)

require_packages() {
    local missing=()
    local pkg
    for pkg in "$@"; do
        if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
            missing+=("$pkg")
        fi
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    if [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null 2>&1; then
        echo "== installing: ${missing[*]}"
        export DEBIAN_FRONTEND=noninteractive
        apt-get update -qq >/dev/null || true
        if ! apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null; then
            echo "error: could not install: ${missing[*]}" >&2
            exit 1
        fi
        return 0
    fi
    echo "error: missing packages: ${missing[*]} (install them, e.g. sudo apt-get install ${missing[*]})" >&2
    exit 1
}

# Parallel build jobs: CANWIRE_JOBS when set, else every core, at least 2.
build_jobs() {
    local n
    if [ -n "${CANWIRE_JOBS:-}" ]; then echo "$CANWIRE_JOBS"; return; fi
    n=$(nproc 2>/dev/null || echo 2)
    [ "$n" -lt 2 ] && n=2
    echo "$n"
}
