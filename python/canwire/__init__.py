"""canwire: python-can interface and ctypes binding of the canwire library.
Threading: see canwire.bus (CanwireBus) and canwire.vci (the raw exports).

    import can
    bus = can.Bus(interface="canwire", channel=0, host="192.168.1.10", port=4001)
"""

# Before the imports: canwire.vci reads it.
__version__ = "0.1.0"

from .bus import CanwireBus
from .vci import LibraryNotFoundError, load_library

__all__ = ["CanwireBus", "LibraryNotFoundError", "load_library"]
