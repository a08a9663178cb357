"""canwire.options: the checks of CanwireBus's keyword arguments, the receive
filters as one compiled test, and the defaults taken from the environment.
Threading: pure functions (they read os.environ), any thread.

Every check raises ValueError with a message naming the keyword and the value,
before anything is opened, so that a wrong setting never becomes a wrong address
(host=12345 is not resolved to 0.0.48.57) or a failure in every later recv.
"""

from __future__ import annotations

import os
from typing import Any, Callable, Dict, List, Mapping, Optional, Sequence, Tuple

import can

__all__ = ["whole", "channel_number", "host_text", "check_filters", "filter_test", "device_from_environment",
           "DEVICE_VARIABLE"]

# The device the tools and the bus use when none is given: "HOST:PORT", client mode.
DEVICE_VARIABLE = "CANWIRE_DEVICE"

_MAX_FILTER_WORD = 0xFFFFFFFF


def whole(name: str, value: Any, low: int, high: int) -> int:
    """`value` as an int in [low, high]: an int or a string of digits (the CLI
    tools pass "-c 0" as "0"); anything else raises ValueError."""
    if isinstance(value, str) and value.strip().isdigit():
        value = int(value.strip())
    if isinstance(value, bool) or not isinstance(value, int) or not low <= value <= high:
        raise ValueError(f"canwire: {name} must be a whole number from {low} to {high}, not {value!r}")
    return value


def channel_number(value: Any, channel_count: int) -> int:
    """The channel number of `value`: 0..count-1 as a number, a string of digits
    or the interface name "can0".."can3" (as the canwire tool takes it)."""
    if value is None:
        return 0
    if isinstance(value, str):
        text = value.strip()
        if text.lower().startswith("can") and text[3:].isdigit():
            text = text[3:]
        if text.isdigit():
            value = int(text)
    if isinstance(value, bool) or not isinstance(value, int) or not 0 <= value < channel_count:
        names = ", ".join(f"can{n}" for n in range(channel_count))
        raise ValueError(f"canwire: channel must be 0 to {channel_count - 1} or {names} "
                         f"(the device has {channel_count} channels), not {value!r}")
    return value


def host_text(value: Any) -> str:
    """The host name or dotted address `value`, which must be non-empty text: a
    number (what python-can's tools make of --host=10) is refused."""
    if not isinstance(value, str) or not value.strip():
        raise ValueError(f"canwire: host must be a host name or a dotted address such as '192.168.1.10', "
                         f"not {value!r}")
    return value.strip()


_FILTER_KEYS = ("can_id", "can_mask", "extended")


def check_filters(filters: Any) -> Optional[List[Dict[str, Any]]]:
    """`filters` as python-can defines them (None, or a sequence of dicts with
    int can_id and can_mask, 0 to 0xFFFFFFFF, and an optional bool extended),
    checked; raises ValueError naming the first fault. Example:
    [{"can_id": 0x100, "can_mask": 0x7F0, "extended": False}] passes the
    standard ids 0x100..0x10F."""
    if filters is None:
        return None
    if isinstance(filters, (str, bytes, Mapping)) or not isinstance(filters, Sequence):
        raise ValueError(f"canwire: can_filters must be a list of dicts such as "
                         f"[{{'can_id': 0x100, 'can_mask': 0x7F0}}], not {filters!r}")
    checked = []
    for number, rule in enumerate(filters):
        where = f"canwire: can_filters[{number}]"
        if not isinstance(rule, Mapping):
            raise ValueError(f"{where} must be a dict with can_id and can_mask, not {rule!r}")
        unknown = sorted(str(key) for key in rule if key not in _FILTER_KEYS)
        if unknown:
            raise ValueError(f"{where} has unknown keys {', '.join(unknown)} (can_id, can_mask, extended)")
        for key in ("can_id", "can_mask"):
            if key not in rule:
                raise ValueError(f"{where} lacks {key}")
            word = rule[key]
            if isinstance(word, bool) or not isinstance(word, int) or not 0 <= word <= _MAX_FILTER_WORD:
                raise ValueError(f"{where}[{key!r}] must be a whole number from 0 to 0x{_MAX_FILTER_WORD:X}, "
                                 f"not {word!r}")
        if "extended" in rule and not isinstance(rule["extended"], bool):
            raise ValueError(f"{where}['extended'] must be True or False, not {rule['extended']!r}")
        checked.append(dict(rule))
    return checked


def filter_test(filters: Optional[Sequence[Mapping[str, Any]]]) -> Optional[Callable[[can.Message], bool]]:
    """One function that tells whether a message passes checked `filters`, as
    python-can's own matching does (at least one rule passes:
    id & can_mask == can_id & can_mask, and extended, when given, equals
    is_extended_id); None when every message passes."""
    if not filters:
        return None
    rules: Tuple[Tuple[int, int, Optional[bool]], ...] = tuple(
        (rule["can_id"] & rule["can_mask"], rule["can_mask"], rule.get("extended")) for rule in filters)

    def passes(msg: can.Message) -> bool:
        arbitration_id = msg.arbitration_id
        extended = msg.is_extended_id
        for can_id, mask, wanted in rules:
            if wanted is not None and wanted != extended:
                continue
            if arbitration_id & mask == can_id:
                return True
        return False
    return passes


def device_from_environment() -> Optional[Tuple[str, int]]:
    """(host, port) of CANWIRE_DEVICE ("HOST:PORT"), or None when it is not set;
    raises ValueError when it is malformed. Example: "192.168.1.10:4001"."""
    text = os.environ.get(DEVICE_VARIABLE, "").strip()
    if not text:
        return None
    host, colon, port = text.rpartition(":")
    if not colon or not host:
        raise ValueError(f"canwire: {DEVICE_VARIABLE}={text!r} must be HOST:PORT, e.g. 192.168.1.10:4001")
    return host_text(host), whole(f"the port of {DEVICE_VARIABLE}", port, 1, 65535)
