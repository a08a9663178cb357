"""The ctypes layer against the C header: every record's size and field offsets
(from a C probe compiled now), the constants, the exports' argument and result
types, and where the library is looked for, including the error when it is nowhere.
Threading: the test thread; subprocesses for the lookups that depend on the environment.
"""

import ctypes
import os
import re
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import can
import pytest

import canwire
from canwire import vci

from conftest import LIBRARY

RECORDS = [vci.CanFrame, vci.ErrInfo, vci.BoardInfo, vci.DeviceReport, vci.ClientInfo, vci.ReportBuffer,
           vci.LinkStatus, vci.ClockSync]


def _header_constants():
    """Every CANWIRE_ constant the header names (enum members and #defines but the
    include guard and the API macro), with its value in canwire.vci: CANWIRE_REF_CLOCK
    is vci.REF_CLOCK. A constant vci lacks fails here, so the binding follows the
    header."""
    text = (Path(os.environ.get("CANWIRE_SOURCE_DIR", Path(__file__).resolve().parents[2]))
            / "include" / "canwire" / "canwire.h").read_text()
    names = re.findall(r"^\s*(CANWIRE_[A-Z0-9_]+)\s*=", text, re.M)
    names += re.findall(r"^#define (CANWIRE_[A-Z0-9_]+) \d", text, re.M)
    assert "CANWIRE_REF_CLOCK" in names and "CANWIRE_DEVICE_TYPE_2CH" in names
    return {name: getattr(vci, name[len("CANWIRE_"):], None) for name in names}


CONSTANTS = _header_constants()


def test_every_header_constant_is_in_vci():
    assert [name for name, value in CONSTANTS.items() if value is None] == []


def header_path():
    """The public header of the source tree."""
    path = Path(os.environ["CANWIRE_SOURCE_DIR"]) / "include" / "canwire" / "canwire.h"
    if not path.is_file():
        pytest.fail(f"no public header at {path}")
    return path


def test_package_is_the_installed_plugin():
    # The suite must exercise what pip installed, found through the entry point.
    assert can.interfaces.BACKENDS["canwire"] == ("canwire.bus", "CanwireBus")
    assert "site-packages" in canwire.__file__


def test_records_match_the_c_layout(tmp_path):
    lines = []
    for record in RECORDS:
        name = record.__name__
        lines.append(f'printf("{name} * %zu %zu\\n", sizeof({name}), sizeof({name}));')
        for field, _ in record._fields_:
            lines.append(f'printf("{name} {field} %zu %zu\\n", offsetof({name}, {field}), '
                         f'sizeof((({name}*)0)->{field}));')
    for macro in CONSTANTS:
        lines.append(f'printf("{macro} = %lu 0\\n", (unsigned long){macro});')
    probe = tmp_path / "probe.c"
    probe.write_text(textwrap.dedent("""\
        #include <stdio.h>
        #include <stddef.h>
        #include "canwire.h"
        int main(void) {
        %s
            return 0;
        }
        """) % "\n".join("    " + line for line in lines))
    exe = tmp_path / "probe"
    cc = os.environ.get("CANWIRE_CC") or "cc"
    subprocess.run([cc, "-std=c99", "-I", str(header_path().parent), str(probe), "-o", str(exe)], check=True)
    c_side = {}
    for line in subprocess.run([str(exe)], check=True, capture_output=True, text=True).stdout.splitlines():
        owner, field, first, second = line.split()
        c_side[(owner, field)] = (int(first), int(second))

    py_side = {}
    for record in RECORDS:
        py_side[(record.__name__, "*")] = (ctypes.sizeof(record), ctypes.sizeof(record))
        for field, _ in record._fields_:
            descriptor = getattr(record, field)
            py_side[(record.__name__, field)] = (descriptor.offset, descriptor.size)
    for macro, value in CONSTANTS.items():
        py_side[(macro, "=")] = (value, 0)
    assert py_side == c_side


_C_TYPES = {"uint32_t": ctypes.c_uint32, "int32_t": ctypes.c_int32, "void*": ctypes.c_void_p}


def _ctype(text):
    """'const CanFrame* frames' -> ctypes.POINTER(vci.CanFrame); 'uint32_t count' -> c_uint32."""
    text = re.sub(r"\bconst\b", "", text)
    words = text.replace("*", "* ").split()
    base = " ".join(words[:-1]).replace(" *", "*").replace("* ", "*").strip()
    if base in _C_TYPES:
        return _C_TYPES[base]
    assert base.endswith("*"), f"unexpected C type {base!r}"
    return ctypes.POINTER(getattr(vci, base[:-1].strip()))


def test_exports_have_the_header_types():
    text = header_path().read_text()
    prototypes = re.findall(r"CANWIRE_API\s+(\w+)\s+(VCI_\w+)\s*\(([^)]*)\)\s*;", text)
    assert len(prototypes) == 14
    declared = {name: (_C_TYPES[result], [_ctype(arg) for arg in args.split(",")])
                for result, name, args in prototypes}
    assert declared == vci.EXPORTS
    lib = vci.load_library(LIBRARY)
    for name, (restype, argtypes) in vci.EXPORTS.items():
        function = getattr(lib, name)
        assert (function.restype, function.argtypes) == (restype, argtypes), name
    assert vci.load_library(LIBRARY) is lib  # loaded once per path


def test_a_frame_crosses_the_boundary_byte_for_byte():
    frame = vci.CanFrame(id=0x123, length=2)
    frame.data[0], frame.data[1] = 0x11, 0x22
    assert bytes(frame).hex(" ") == ("23 01 00 00 00 00 00 00 00 00 00 00 02 "
                                      "11 22 00 00 00 00 00 00 00 00 00")


def _lookup(env, code="import canwire.vci as v; print(v.load_library().path)", path=None):
    """Runs `code` in a fresh interpreter with exactly `env` for the canwire settings."""
    full = {k: v for k, v in os.environ.items() if k not in ("CANWIRE_LIBRARY", "LD_LIBRARY_PATH")}
    full.update(env)
    if path:
        full["PYTHONPATH"] = str(path)
    return subprocess.run([sys.executable, "-c", code], env=full, capture_output=True, text=True, timeout=60)


def test_lookup_order(tmp_path):
    # A copy of the package with the library beside it: found with no setting at all.
    package = tmp_path / "pkg" / "canwire"
    shutil.copytree(Path(canwire.__file__).parent, package, ignore=shutil.ignore_patterns("__pycache__"))
    beside = package / vci.library_file_name()
    shutil.copy(LIBRARY, beside)
    other = tmp_path / "other" / vci.library_file_name()
    other.parent.mkdir()
    shutil.copy(LIBRARY, other)

    found = _lookup({}, path=package.parent)
    assert found.stdout.strip() == str(beside), found.stderr
    found = _lookup({"CANWIRE_LIBRARY": str(other)}, path=package.parent)
    assert found.stdout.strip() == str(other), found.stderr
    code = f"import canwire.vci as v; print(v.load_library({str(beside)!r}).path)"
    found = _lookup({"CANWIRE_LIBRARY": str(other)}, code=code, path=package.parent)
    assert found.stdout.strip() == str(beside), found.stderr
    # Nothing set and no copy beside the installed package: the system loader,
    # here taught a folder laid out as an install is (the file named by its
    # SONAME, the development link beside it) through LD_LIBRARY_PATH.
    system = tmp_path / "system"
    system.mkdir()
    shutil.copy(LIBRARY, system / "libcanwire.so.0")
    (system / "libcanwire.so").symlink_to("libcanwire.so.0")
    found = _lookup({"LD_LIBRARY_PATH": str(system)})
    assert found.returncode == 0 and "libcanwire.so" in found.stdout.strip(), found.stderr


def test_library_not_found_says_where_it_looked(tmp_path):
    code = ("import can\n"
            "try:\n"
            "    can.Bus(interface='canwire', channel=0, host='127.0.0.1', port=9)\n"
            "except can.CanInterfaceNotImplementedError as e:\n"
            "    print(e)\n")
    result = _lookup({}, code=code)
    message = result.stdout.strip()
    assert "not found" in message, result.stderr
    for place in ("library= argument", "CANWIRE_LIBRARY", str(Path(canwire.__file__).parent), "find_library"):
        assert place in message


@pytest.mark.parametrize("setting, expected", [
    ("missing", "no such file"),
    ("not a library", "cannot load"),
])
def test_a_named_library_that_cannot_be_used_is_one_clear_error(tmp_path, setting, expected):
    path = tmp_path / "libcanwire.so"
    if setting == "not a library":
        path.write_text("not an ELF file\n")
    with pytest.raises(can.CanInterfaceNotImplementedError, match=expected):
        can.Bus(interface="canwire", channel=0, host="127.0.0.1", port=9, library=str(path))
    with pytest.raises(vci.LibraryNotFoundError, match=expected):
        vci.load_library(str(path))
