"""Finding libmoltera7 and declaring its exports for ctypes.

Every parameter the library writes into is declared as a pointer to
unsigned bytes, so ctypes itself refuses a ``bytes`` or ``str`` there: only
the ctypes arrays this package makes for each call can reach those
parameters, never memory Python owns and treats as immutable.
"""

from __future__ import annotations

import ctypes
import ctypes.util
import os
import sys
import threading
from typing import Callable, List, Optional

_WINDOWS = sys.platform == "win32"

# The library's own names for it, in the order they are tried by the
# system's loader.
_SYSTEM_NAMES = ["MOLTERA7.dll"] if _WINDOWS else ["libmoltera7.so.0", "libmoltera7.so"]

u8p = ctypes.POINTER(ctypes.c_ubyte)
i32 = ctypes.c_int32
size = ctypes.c_size_t
text = ctypes.c_char_p  # const char*: read only, never written
# A terminal object: the library's own pointer, never looked into.
terminal = ctypes.c_void_p

# Returns nonzero when Escape was pressed; the library calls it in its waits.
# Only the Linux library asks; the Windows DLL reads the keyboard itself.
EscapeQuery = ctypes.CFUNCTYPE(ctypes.c_int)
# A terminal object's Escape test, given the pointer it was set with. It is
# called as the library's own functions are: __stdcall on Windows.
EscapeTest = (ctypes.WINFUNCTYPE if _WINDOWS else ctypes.CFUNCTYPE)(ctypes.c_int, ctypes.c_void_p)  # type: ignore[attr-defined]

_PROTOTYPES = {
    "Init_com": (i32, [text]),
    "close_com": (None, []),
    "sele_exp_port": (i32, [i32, i32]),
    "sele_card": (i32, [i32]),
    "power_on_off": (i32, [i32]),
    "sele_area": (i32, [i32]),
    "rd_ic": (i32, [i32, i32, i32, u8p]),
    "wr_ic": (i32, [i32, i32, i32, text]),
    "chk_pwd": (i32, [i32, text]),
    "era_cmd": (i32, [i32, i32, i32]),
    "rd_pwd": (i32, [u8p]),
    "wr_pwd": (i32, [i32, text]),
    "sele_cpu_card": (i32, [i32]),
    "restar_cpu_card": (i32, [u8p]),
    "sele_pboc_app": (i32, [u8p]),
    "r_pub_data": (i32, [u8p]),
    "Rcard": (i32, [u8p, i32]),
    "Wcard": (i32, [u8p, i32]),
    "Readkey": (i32, [text, u8p, i32]),
    # Constant texts of the library: returned as pointers, never freed.
    "moltera7_version": (ctypes.c_void_p, []),
    "moltera7_result_text": (ctypes.c_void_p, [text, i32]),
    "moltera7_last_error": (size, [u8p, size]),
    # Terminal objects: the exports above, each on a terminal of its own.
    "moltera7_open": (i32, [text, text, ctypes.POINTER(terminal)]),
    "moltera7_close": (None, [terminal]),
    "moltera7_sele_card": (i32, [terminal, i32]),
    "moltera7_power_on_off": (i32, [terminal, i32]),
    "moltera7_sele_area": (i32, [terminal, i32]),
    "moltera7_rd_ic": (i32, [terminal, i32, i32, i32, u8p]),
    "moltera7_wr_ic": (i32, [terminal, i32, i32, i32, text]),
    "moltera7_chk_pwd": (i32, [terminal, i32, text]),
    "moltera7_rd_pwd": (i32, [terminal, u8p]),
    "moltera7_wr_pwd": (i32, [terminal, i32, text]),
    "moltera7_era_cmd": (i32, [terminal, i32, i32, i32]),
    "moltera7_sele_cpu_card": (i32, [terminal, i32]),
    "moltera7_restar_cpu_card": (i32, [terminal, u8p]),
    "moltera7_sele_pboc_app": (i32, [terminal, u8p]),
    "moltera7_r_pub_data": (i32, [terminal, u8p]),
    "moltera7_rcard": (i32, [terminal, u8p, i32]),
    "moltera7_wcard": (i32, [terminal, u8p, i32]),
    "moltera7_readkey": (i32, [terminal, text, u8p, i32]),
    "moltera7_sele_exp_port": (i32, [terminal, i32, i32]),
    "moltera7_terminal_error": (size, [terminal, u8p, size]),
    "moltera7_set_escape": (None, [terminal, EscapeTest, ctypes.c_void_p]),
    "moltera7_cancel": (None, [terminal]),
    "moltera7_cpu_transmit": (i32, [terminal, i32, text, i32, u8p, i32, ctypes.POINTER(i32)]),
    "moltera7_cpu_reset": (i32, [terminal, i32, u8p, i32, ctypes.POINTER(i32)]),
    "moltera7_set_cpu_timing": (i32, [terminal, i32, i32]),
}
_LINUX_ONLY = {"moltera7_set_escape_query": (None, [EscapeQuery])}


class LibraryNotFound(OSError):
    """No libmoltera7 could be loaded from any of the places looked in."""


def candidates() -> List[str]:
    """Where the library is looked for, in order: the file MOLTERA7_LIBRARY
    names, a copy beside this package, then the system's loader."""
    found: List[str] = []
    named = os.environ.get("MOLTERA7_LIBRARY", "")
    if named:
        found.append(named)
    here = os.path.dirname(os.path.abspath(__file__))
    for name in _SYSTEM_NAMES:
        path = os.path.join(here, name)
        if os.path.exists(path):
            found.append(path)
    found.extend(_SYSTEM_NAMES)
    located = ctypes.util.find_library("moltera7")
    if located and located not in found:
        found.append(located)
    return found


def _load(path: str) -> ctypes.CDLL:
    # The DLL's exports are __stdcall; ctypes.WinDLL calls them so.
    loader = ctypes.WinDLL if _WINDOWS else ctypes.CDLL  # type: ignore[attr-defined]
    lib = loader(path)
    for name, (restype, argtypes) in _PROTOTYPES.items():
        fn = getattr(lib, name)
        fn.restype = restype
        fn.argtypes = argtypes
    for name, (restype, argtypes) in _LINUX_ONLY.items():
        if hasattr(lib, name):
            fn = getattr(lib, name)
            fn.restype = restype
            fn.argtypes = argtypes
    return lib


_lib: Optional[ctypes.CDLL] = None
_lib_lock = threading.Lock()


def library() -> ctypes.CDLL:
    """The loaded library, loaded on first use."""
    global _lib
    if _lib is not None:
        return _lib
    with _lib_lock:
        if _lib is None:
            if os.environ.get("MOLTERA7_LIBRARY"):
                # A named file is the only one tried: a wrong name is an
                # error, not a reason to load some other copy.
                _lib = _load(os.environ["MOLTERA7_LIBRARY"])
            else:
                errors = []
                for path in candidates():
                    try:
                        _lib = _load(path)
                        break
                    except (OSError, AttributeError) as e:
                        errors.append(f"{path}: {e}")
                if _lib is None:
                    raise LibraryNotFound(
                        "libmoltera7 not found (set MOLTERA7_LIBRARY to its path): " + "; ".join(errors)
                    )
    return _lib


def c_text(pointer: Optional[int]) -> Optional[str]:
    """A constant text the library handed back, or None for NULL."""
    if not pointer:
        return None
    raw = ctypes.string_at(pointer)
    return raw.decode("latin-1")


def failure_text(call: Callable[..., int], *before: object) -> str:
    """The line a failure record holds (moltera7_last_error, or
    moltera7_terminal_error with the terminal in ``before``), whole however
    long it is."""
    room = 256
    while True:
        area = (ctypes.c_ubyte * room)()
        length = call(*before, area, room)
        if length < room:
            return bytes(area)[:length].decode("latin-1")
        room = length + 1
