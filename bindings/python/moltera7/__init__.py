"""The MOLTERA7 card terminal from Python, through libmoltera7 and ctypes.

One function per export of the library, taking and returning Python types.
Each returns a :class:`Result`: the code the library gave, its words from the
library's own table, whether it succeeded, and what was read (``data`` as
``bytes`` of the length the terminal handed over, ``text`` as ``str``).

The library keeps one link per process: :class:`Terminal` is a thin handle
on it whose context manager opens it with ``Init_com`` and closes it with
``close_com``. Calls from several threads run one after another inside the
library; a waiting call (a swipe, up to 15 s) holds the others up.
"""

from __future__ import annotations

import ctypes
import threading
from dataclasses import dataclass
from typing import Callable, Optional, Union

from . import _library
from ._library import LibraryNotFound

__all__ = [
    "DEFAULT_SETTINGS",
    "LibraryNotFound",
    "Result",
    "ResultError",
    "Terminal",
    "chk_pwd",
    "close_com",
    "era_cmd",
    "init_com",
    "power_on_off",
    "r_pub_data",
    "rcard",
    "rd_ic",
    "rd_pwd",
    "readkey",
    "restar_cpu_card",
    "result_text",
    "sele_area",
    "sele_card",
    "sele_cpu_card",
    "sele_exp_port",
    "sele_pboc_app",
    "set_escape_query",
    "version",
    "wcard",
    "wr_ic",
    "wr_pwd",
]

DEFAULT_SETTINGS = "1,9600,n,8,1"

# Destination sizes the library writes up to (moltera7.h).
CODE_SIZE = 3
RESET_ANSWER_SIZE = 21
SELECT_ANSWER_SIZE = 301
PUBLIC_DATA_SIZE = 34
TRACK_TEXT_SIZE = 299
KEY_ENTRY_SIZE = 128

# Card types whose security code has two bytes; 9 and 11 have three.
_TWO_BYTE_CODES = (7, 8, 10)

Text = Union[str, bytes]


@dataclass(frozen=True)
class Result:
    """What one call gave: ``code`` as the library returned it and its
    ``words``; ``data`` or ``text`` for the calls that read."""

    function: str
    code: int
    words: str
    data: Optional[bytes] = None
    text: Optional[str] = None

    @property
    def ok(self) -> bool:
        """Whether the call succeeded (the library returned 1)."""
        return self.code == 1

    def check(self) -> "Result":
        """This result when it succeeded; raises :class:`ResultError` otherwise."""
        if not self.ok:
            raise ResultError(self)
        return self

    def __str__(self) -> str:
        words = self.words or f"a result {self.function} does not give"
        return f"{self.function}: {self.code} {words}"


class ResultError(Exception):
    """Raised by :meth:`Result.check` (and on entering a :class:`Terminal`)
    for a call that did not succeed."""

    def __init__(self, result: Result) -> None:
        super().__init__(str(result))
        self.result = result


def _lib() -> ctypes.CDLL:
    return _library.library()


def _result(function: str, code: int, **read: object) -> Result:
    return Result(function, code, result_text(function, code) or "", **read)  # type: ignore[arg-type]


def _i32(name: str, value: int) -> int:
    # ctypes would cut a larger number to its low 32 bits and call with that.
    if not isinstance(value, int) or isinstance(value, bool):
        raise TypeError(f"{name} must be an int, not {type(value).__name__}")
    if not -(2**31) <= value < 2**31:
        raise OverflowError(f"{name} = {value} does not fit a signed 32-bit integer")
    return value


def _bytes_of(name: str, value: Text) -> bytes:
    if isinstance(value, str):
        return value.encode("latin-1")
    if isinstance(value, (bytes, bytearray, memoryview)):
        return bytes(value)
    raise TypeError(f"{name} must be str or bytes, not {type(value).__name__}")


def _area(size: int) -> "ctypes.Array[ctypes.c_ubyte]":
    return (ctypes.c_ubyte * size)()


def _zero_terminated(area: "ctypes.Array[ctypes.c_ubyte]") -> bytes:
    raw = bytes(area)
    end = raw.find(b"\0")
    return raw if end < 0 else raw[:end]


def _cpu_answer(area: "ctypes.Array[ctypes.c_ubyte]") -> bytes:
    # The library hands over the answer up to the first 90 after its first
    # byte, then 90 00, into a cleared area: so the answer ends where that
    # 90 stands, or it is the bare status word 90 00.
    raw = bytes(area)
    end = raw.find(b"\x90", 1)
    if 0 < end < len(raw) - 1:
        return raw[: end + 2]
    return raw[:2] if raw[:2] == b"\x90\x00" else b""


# ---- the library itself ----------------------------------------------------------


def version() -> str:
    """The version of the loaded library, "0.1.0"."""
    return _library.c_text(_lib().moltera7_version()) or ""


def result_text(function: str, code: int) -> Optional[str]:
    """The words of a result of a function, as the CLI prints them; None
    when the function never gives that result."""
    pointer = _lib().moltera7_result_text(function.encode("ascii"), _i32("code", code))
    return _library.c_text(pointer)


# ---- serial link ---------------------------------------------------------------------


def init_com(settings: Text = DEFAULT_SETTINGS) -> Result:
    """Opens the port the settings text names and shakes hands with the terminal."""
    return _result("Init_com", _lib().Init_com(_bytes_of("settings", settings)))


def close_com() -> None:
    """Closes the link; does nothing when none is open."""
    _lib().close_com()


def sele_exp_port(port: int, selector: Union[str, int]) -> Result:
    """Tells the terminal which external port to use: ``selector`` is
    ``"A"``, ``"B"``, ``"C"`` or ``"K"`` (or its byte)."""
    if isinstance(selector, str):
        if len(selector) != 1:
            raise ValueError("selector is one letter: A, B, C or K")
        selector = ord(selector)
    return _result("sele_exp_port", _lib().sele_exp_port(_i32("port", port), _i32("selector", selector)))


# ---- contact cards --------------------------------------------------------------------


def sele_card(card_type: int) -> Result:
    return _result("sele_card", _lib().sele_card(_i32("card_type", card_type)))


def power_on_off(mode: int) -> Result:
    """Mode 1 powers the card on, 2 off."""
    return _result("power_on_off", _lib().power_on_off(_i32("mode", mode)))


def sele_area(area: int) -> Result:
    return _result("sele_area", _lib().sele_area(_i32("area", area)))


def rd_ic(card_type: int, start: int, length: int) -> Result:
    """Reads ``length`` bytes of memory from ``start``: ``data`` holds them
    when the read succeeded, else it is None."""
    _i32("length", length)
    area = _area(max(length, 1))
    code = _lib().rd_ic(_i32("card_type", card_type), _i32("start", start), length, area)
    return _result("rd_ic", code, data=bytes(area)[:length] if code == 1 else None)


def wr_ic(card_type: int, start: int, data: bytes) -> Result:
    """Writes ``data`` from ``start``. A 00 byte cannot be written (-6)."""
    raw = _bytes_of("data", data)
    code = _lib().wr_ic(_i32("card_type", card_type), _i32("start", start), _i32("length", len(raw)), raw)
    return _result("wr_ic", code)


def chk_pwd(card_type: int, code: Text) -> Result:
    """Presents the security code, as hexadecimal text ("1234")."""
    return _result("chk_pwd", _lib().chk_pwd(_i32("card_type", card_type), _bytes_of("code", code)))


def era_cmd(card_type: int, start: int, count: int) -> Result:
    return _result("era_cmd", _lib().era_cmd(_i32("card_type", card_type), _i32("start", start), _i32("count", count)))


def rd_pwd(card_type: Optional[int] = None) -> Result:
    """Reads the card's security code. The library does not say how many
    bytes came: types 7, 8 and 10 have 2, types 9 and 11 have 3; without a
    type all 3 bytes of room come back (a 2-byte code then ends with 00)."""
    area = _area(CODE_SIZE)
    code = _lib().rd_pwd(area)
    length = CODE_SIZE if card_type is None else (2 if card_type in _TWO_BYTE_CODES else 3)
    return _result("rd_pwd", code, data=bytes(area)[:length] if code == 1 else None)


def wr_pwd(card_type: int, code: Text) -> Result:
    """Writes a new security code, as hexadecimal text."""
    return _result("wr_pwd", _lib().wr_pwd(_i32("card_type", card_type), _bytes_of("code", code)))


# ---- CPU cards --------------------------------------------------------------------------


def sele_cpu_card(slot: int) -> Result:
    return _result("sele_cpu_card", _lib().sele_cpu_card(_i32("slot", slot)))


def _cpu_command(function: str, size: int) -> Result:
    area = _area(size)
    code = getattr(_lib(), function)(area)
    return _result(function, code, data=_cpu_answer(area) if code == 1 else None)


def restar_cpu_card() -> Result:
    """Resets the CPU card: ``data`` is its answer to reset, ending 90 00."""
    return _cpu_command("restar_cpu_card", RESET_ANSWER_SIZE)


def sele_pboc_app() -> Result:
    """Selects the PBOC application directory: ``data`` is the card's answer."""
    return _cpu_command("sele_pboc_app", SELECT_ANSWER_SIZE)


def r_pub_data() -> Result:
    """Reads the public-data file: ``data`` is the card's answer, ending 90 00."""
    return _cpu_command("r_pub_data", PUBLIC_DATA_SIZE)


# ---- magnetic stripe and PIN pad: the waits ----------------------------------------------------

_waiting = threading.local()
_escape: Optional[Callable[[], object]] = None


def _ask_escape() -> int:
    query = _escape
    if query is None:
        return 0
    try:
        return 1 if query() else 0
    except BaseException as e:  # noqa: BLE001 - held and raised once the wait is over
        # The wait cannot carry an exception out through C: it ends as if
        # Escape had been pressed, and the exception is raised afterwards.
        if getattr(_waiting, "error", None) is None:
            _waiting.error = e
        return 1


# One callback for the life of the process, asking whatever query is set:
# the library may still hold it in a wait on another thread when the query
# changes, so it must never be freed.
_escape_hook = _library.EscapeQuery(_ask_escape)


def _wait(call: Callable[[], int]) -> int:
    _waiting.error = None
    code = call()
    error, _waiting.error = _waiting.error, None
    if error is not None:
        raise error
    return code


def set_escape_query(query: Optional[Callable[[], object]]) -> None:
    """Installs the function the swipe and PIN waits ask for the Escape key:
    true when Escape was pressed since its previous call. None: never pressed.
    An exception in it (Ctrl-C among them) ends the wait as Escape does and
    is raised once the library call has returned. Linux only: the Windows
    library reads the keyboard itself."""
    global _escape
    lib = _lib()
    if not hasattr(lib, "moltera7_set_escape_query"):
        raise NotImplementedError("this library asks the keyboard for Escape itself")
    _escape = query
    # EscapeQuery() is the NULL function pointer: "never pressed".
    lib.moltera7_set_escape_query(_library.EscapeQuery() if query is None else _escape_hook)


def rcard(read_type: int) -> Result:
    """Waits up to 15 s for a swipe and reads the tracks of ``read_type``:
    ``text`` is the track text (two tracks joined by ``a``), or None when
    the terminal handed back none."""
    area = _area(TRACK_TEXT_SIZE)
    code = _wait(lambda: _lib().Rcard(area, _i32("read_type", read_type)))
    tracks = _zero_terminated(area)
    return _result("Rcard", code, text=tracks.decode("latin-1") if tracks else None)


def wcard(tracks: Text, write_type: int) -> Result:
    """Writes the track text (two tracks joined by ``a``) while the card is
    swiped. The library changes its text in place, so it is given a copy:
    ``tracks`` stays as it was."""
    raw = _bytes_of("tracks", tracks)
    copy = _area(len(raw) + 1)
    ctypes.memmove(copy, raw, len(raw))
    code = _wait(lambda: _lib().Wcard(copy, _i32("write_type", write_type)))
    return _result("Wcard", code)


def readkey(settings: Text = DEFAULT_SETTINGS, mode: int = 1) -> Result:
    """Reads an entry from the PIN pad on the port of its own settings text:
    ``text`` holds the keys without the final Enter."""
    area = _area(KEY_ENTRY_SIZE)
    raw = _bytes_of("settings", settings)
    code = _wait(lambda: _lib().Readkey(raw, area, _i32("mode", mode)))
    keys = _zero_terminated(area)
    return _result("Readkey", code, text=keys.decode("latin-1") if code == 1 else None)


class Terminal:
    """The process's one link to the terminal, opened on entering a ``with``
    block (raising :class:`ResultError` when ``Init_com`` fails) and closed
    on leaving it. Two Terminal objects share that one link."""

    def __init__(self, settings: Text = DEFAULT_SETTINGS) -> None:
        self.settings = settings

    def open(self) -> Result:
        return init_com(self.settings)

    def close(self) -> None:
        close_com()

    def __enter__(self) -> "Terminal":
        self.open().check()
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def readkey(self, mode: int = 1, settings: Optional[Text] = None) -> Result:
        """The PIN pad on the port of ``settings``, by default the link's own."""
        return readkey(self.settings if settings is None else settings, mode)

    sele_exp_port = staticmethod(sele_exp_port)
    sele_card = staticmethod(sele_card)
    power_on_off = staticmethod(power_on_off)
    sele_area = staticmethod(sele_area)
    rd_ic = staticmethod(rd_ic)
    wr_ic = staticmethod(wr_ic)
    chk_pwd = staticmethod(chk_pwd)
    era_cmd = staticmethod(era_cmd)
    rd_pwd = staticmethod(rd_pwd)
    wr_pwd = staticmethod(wr_pwd)
    sele_cpu_card = staticmethod(sele_cpu_card)
    restar_cpu_card = staticmethod(restar_cpu_card)
    sele_pboc_app = staticmethod(sele_pboc_app)
    r_pub_data = staticmethod(r_pub_data)
    rcard = staticmethod(rcard)
    wcard = staticmethod(wcard)

