#!/usr/bin/env bash
# Packs the Windows zip (cpack in the windows build tree) and checks what a
# Windows user gets from it: the licence; canwire.lib, an import library in MSVC's
# format naming exactly the fourteen exports of the .def, by name; canwire.dll with
# its fourteen exports and a version resource of the project's version; the Python
# package with the same __version__ and a copy of the DLL inside; every program
# stamped with the release's time, so that packing a tree twice gives the same files.
# Usage: check_zip.sh BUILD_DIR SOURCE_DIR VERSION OBJDUMP READOBJ SOURCE_DATE_EPOCH
# Threading: one shell.
set -euo pipefail
build_dir=$1 source_dir=$2 version=$3 objdump=$4 readobj=$5 epoch=$6
work=$(mktemp -d "${TMPDIR:-/tmp}/canwire-zip.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL (zip): $*" >&2; exit 1; }
command -v unzip >/dev/null || fail "unzip missing (apt-get install unzip)"
[ -x "$readobj" ] || fail "llvm-readobj missing (apt-get install llvm)"

(cd "$build_dir" && env -u SOURCE_DATE_EPOCH cpack -G ZIP -B "$work/packages" >/dev/null) || fail "cpack failed"
unzip -q "$work"/packages/canwire-"$version"-win64.zip -d "$work/unpacked"
root=$work/unpacked/canwire-$version-win64
[ -d "$root" ] || fail "no folder canwire-$version-win64 in the zip"

head -n 1 "$root/LICENSE" | grep -qx "MIT License" || fail "no MIT LICENSE at the top of the zip"

# canwire.lib: one short import member per export, imported by name.
want=$(sed -nE 's/^ +(VCI_[A-Za-z]+) +@[0-9]+$/\1/p' "$source_dir/api/canwire.def" | sort)
[ "$(echo "$want" | wc -l)" -eq 14 ] || fail "the .def names $(echo "$want" | wc -l) exports, not 14"
"$readobj" "$root/lib/canwire.lib" >"$work/lib.txt" || fail "llvm-readobj cannot read canwire.lib"
got=$(sed -nE 's/^Symbol: (VCI_[A-Za-z]+)$/\1/p' "$work/lib.txt" | sort)
[ "$got" = "$want" ] || fail "canwire.lib imports differ from the .def: $(diff <(echo "$want") <(echo "$got") || true)"
members=$(grep -c '^Format: COFF-import-file' "$work/lib.txt" || true)
by_name=$(grep -c '^Name type: name$' "$work/lib.txt" || true)
[ "$members" -eq 14 ] && [ "$by_name" -eq 14 ] || fail "canwire.lib: $members import members, $by_name by name; want 14 and 14"
"$objdump" -a "$root/lib/canwire.lib" >"$work/archive.txt"
grep -q 'file format pe-x86-64' "$work/archive.txt" || fail "canwire.lib is not for x86-64"

# canwire.dll: the exports, and a version resource saying the project's version.
cmake -DOBJDUMP="$objdump" -DLIBRARY="$root/bin/canwire.dll" -P "$source_dir/tests/windows/check_dll_tables.cmake" \
    >/dev/null || fail "the zip's canwire.dll fails the export and import checks"
# (Outputs go to files first: grep -q stopping early would fail the pipe.)
"$readobj" --coff-resources "$root/bin/canwire.dll" >"$work/resources.txt"
grep -q 'Type: VERSIONINFO' "$work/resources.txt" || fail "canwire.dll has no VERSIONINFO"
strings -a -el "$root/bin/canwire.dll" >"$work/strings.txt"
grep -qx "$version" "$work/strings.txt" || fail "canwire.dll's version resource does not say $version"

# The Python package, ready for pip install python/ and finding the DLL beside it.
grep -qx "__version__ = \"$version\"" "$root/python/canwire/__init__.py" || fail "python package __version__ is not $version"
grep -q '^license = {text = "MIT"}' "$root/python/pyproject.toml" || fail "python package metadata has no MIT licence"
cmp -s "$root/python/canwire/canwire.dll" "$root/bin/canwire.dll" || fail "python/canwire/canwire.dll is not the zip's DLL"

# The programs beside the DLL: the command-line tool (with its hub) and the
# simulated device, each needing no DLL but the system's and canwire.dll.
for program in canwire.exe canwire-sim.exe; do
    [ -f "$root/bin/$program" ] || fail "bin/$program is not in the zip"
    cmake -DOBJDUMP="$objdump" -DLIBRARY="$root/bin/$program" -DPROGRAM=ON \
        -P "$source_dir/tests/windows/check_dll_tables.cmake" >/dev/null || fail "bin/$program imports more than it may"
done

# The time in each PE header (a 32-bit count of seconds 8 bytes into the PE
# header, whose offset is at byte 60): the release's, not the second strip ran.
pe_time() {
    local at
    at=$(od -An -tu4 -j60 -N4 "$1" | tr -d ' ')
    od -An -tu4 -j$((at + 8)) -N4 "$1" | tr -d ' '
}
for program in "$root"/bin/*.dll "$root"/bin/*.exe "$root"/python/canwire/canwire.dll; do
    [ -f "$program" ] || continue
    stamp=$(pe_time "$program")
    [ "$stamp" = "$epoch" ] || fail "${program#"$root"/} is stamped $stamp, not the release's $epoch"
done
echo "ok (zip): licence, canwire.lib (14 imports), canwire.dll $version, canwire.exe and canwire-sim.exe, python package, release time stamps"
