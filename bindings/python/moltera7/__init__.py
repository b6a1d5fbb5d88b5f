"""The MOLTERA7 card terminal from Python, through libmoltera7 and ctypes.

A :class:`Terminal` has a method per export of the library, taking and
returning Python types. Each returns a :class:`Result`: the code the library
gave, its words from the library's own table, whether it succeeded, the
operating system's reason behind a failure, and what was read (``data`` as
``bytes`` of the length the terminal handed over, ``text`` as ``str``).

``moltera7.open(device, settings)`` opens a terminal object: a terminal on
the line it names, with a link, a lock and an Escape test of its own, so a
program drives as many terminals as it likes, each from its own thread, and
may cancel a waiting call from another thread. ``with moltera7.open(...)``
closes it on leaving.

The module's functions (``init_com``, ``rd_ic``, ...) serve the library's
one terminal of the process, on the port the settings text names, as
``Terminal(settings)`` does: calls from several threads run one after
another inside the library, and a waiting call (a swipe, up to 15 s) holds
the others up.
"""

from __future__ import annotations

import ctypes
import threading
import os
from contextlib import contextmanager
from dataclasses import dataclass
from typing import Callable, Iterator, Optional, Union

from . import _library
from ._library import LibraryNotFound

# open() is left out, so that "from moltera7 import *" never hides the
# built-in open: it is moltera7.open.
__all__ = [
    "DEFAULT_LINE_SETTINGS",
    "DEFAULT_SETTINGS",
    "LARGEST_CARD",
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
# A terminal object's line: RATE,PARITY,8,1 (no port digit: it names its device).
DEFAULT_LINE_SETTINGS = "9600,n,8,1"

# Bytes of the largest memory card (type 6): no read asks for more, so a
# larger length is refused before any room is made for it.
LARGEST_CARD = 8192

# Destination sizes the library writes up to (moltera7.h).
CODE_SIZE = 3
RESET_ANSWER_SIZE = 21
SELECT_ANSWER_SIZE = 301
PUBLIC_DATA_SIZE = 34
TRACK_TEXT_SIZE = 299
KEY_ENTRY_SIZE = 128
ATR_SIZE = 33
# A short APDU's whole response: 256 data bytes and the status word.
CPU_RESPONSE_SIZE = 258

# Functions of terminal objects alone, whose results the library's table of
# words does not cover.
_WORDLESS = ("cpu_transmit", "cpu_reset", "set_cpu_timing")

# Card types whose security code has two bytes; 9 and 11 have three.
_TWO_BYTE_CODES = (7, 8, 10)

Text = Union[str, bytes]


@dataclass(frozen=True)
class Result:
    """What one call gave: ``code`` as the library returned it and its
    ``words``; ``data`` or ``text`` for the calls that read; ``reason``,
    for a call that did not give 1, what the operating system said behind
    it ("open /dev/ttyUSB0: Permission denied ..."), or "" when it said
    nothing."""

    function: str
    code: int
    words: str
    data: Optional[bytes] = None
    text: Optional[str] = None
    reason: str = ""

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
        if not self.words and self.function in _WORDLESS:
            return f"{self.function}: {self.code}"
        words = self.words or f"a result {self.function} does not give"
        return f"{self.function}: {self.code} {words}"


class ResultError(Exception):
    """Raised by :meth:`Result.check`, by :func:`open` and on entering a
    :class:`Terminal` for a call that did not succeed: ``result`` is what
    the call gave, ``reason`` the operating system's words behind it (also
    shown under the traceback)."""

    def __init__(self, result: Result) -> None:
        super().__init__(str(result))
        self.result = result
        self.reason = result.reason
        if result.reason and hasattr(self, "add_note"):  # Python 3.11 on
            self.add_note(result.reason)


def _lib() -> ctypes.CDLL:
    return _library.library()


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
    """The version of the loaded library, "0.2.0"."""
    return _library.c_text(_lib().moltera7_version()) or ""


def result_text(function: str, code: int) -> Optional[str]:
    """The words of a result of a function, as the CLI prints them; None
    when the function never gives that result."""
    pointer = _lib().moltera7_result_text(function.encode("ascii"), _i32("code", code))
    return _library.c_text(pointer)


def _result(function: str, code: int, reason: str = "", **read: object) -> Result:
    return Result(function, code, result_text(function, code) or "", reason=reason, **read)  # type: ignore[arg-type]


# ---- Escape from Python ----------------------------------------------------------------

_waiting = threading.local()


def _ask(query: Optional[Callable[[], object]]) -> int:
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


def _wait(call: Callable[[], int]) -> int:
    _waiting.error = None
    code = call()
    error, _waiting.error = _waiting.error, None
    if error is not None:
        raise error
    return code


class _Escape:
    """The query in force and the one callback the library holds for it: the
    library may still call it in a wait on another thread when the query
    changes, so the callback lives as long as its owner (for the process's
    terminal, the process)."""

    def __init__(self, make: Callable[..., object]) -> None:
        self.query: Optional[Callable[[], object]] = None
        self.hook = make(lambda *user: _ask(self.query))


_process_escape = _Escape(_library.EscapeQuery)


def set_escape_query(query: Optional[Callable[[], object]]) -> None:
    """Installs the function the swipe and PIN waits of the process's
    terminal ask for the Escape key: true when Escape was pressed since its
    previous call. None: never pressed. An exception in it (Ctrl-C among
    them) ends the wait as Escape does and is raised once the library call
    has returned. Linux only: the Windows library reads the keyboard itself.
    A terminal object asks its own test instead (:meth:`Terminal.set_escape`)."""
    lib = _lib()
    if not hasattr(lib, "moltera7_set_escape_query"):
        raise NotImplementedError("this library asks the keyboard for Escape itself")
    _process_escape.query = query
    # EscapeQuery() is the NULL function pointer: "never pressed".
    lib.moltera7_set_escape_query(_library.EscapeQuery() if query is None else _process_escape.hook)


# ---- terminals ----------------------------------------------------------------------------------


class Terminal:
    """A card terminal: a method per export of the library.

    :func:`open` gives a terminal object, on the line it names, open until
    :meth:`close` (or the end of its ``with`` block): a link, a lock and an
    Escape test of its own, its calls serialised with one another and run
    beside those of other terminals, :meth:`cancel` from any thread.

    ``Terminal(settings)`` is the process's one terminal, on the port the
    settings text names (com1 for "1,9600,n,8,1"), which the module's
    functions serve too: opened with ``Init_com`` on entering a ``with``
    block (raising :class:`ResultError` when it fails) and closed with
    ``close_com`` on leaving it. Two such objects share that one link.
    """

    def __init__(self, settings: Text = DEFAULT_SETTINGS) -> None:
        self.settings = settings
        self.device: Optional[str] = None
        # What a terminal object has besides: its handle while it is open,
        # the calls that hold the handle (close waits for them), and its
        # Escape test.
        self._object = False
        self._handle: Optional[_library.terminal] = None
        self._state = threading.Condition()
        self._users = 0
        self._escape: Optional[_Escape] = None

    @classmethod
    def _opened(cls, handle: "_library.terminal", device: str, settings: Text) -> "Terminal":
        t = cls(settings)
        t.device = device
        t._object = True
        t._handle = handle
        t._escape = _Escape(_library.EscapeTest)
        return t

    def __repr__(self) -> str:
        if not self._object:
            return f"<moltera7.Terminal of the process, {self.settings!r}>"
        state = "open" if self._handle is not None else "closed"
        return f"<moltera7.Terminal {state} on {self.device!r}, {self.settings!r}>"

    # ---- opening and closing

    def open(self) -> Result:
        """Init_com on the process's terminal. A terminal object is open
        from :func:`open` until :meth:`close`."""
        if self._object:
            raise ValueError("a terminal object opens with moltera7.open")
        return init_com(self.settings)

    def close(self) -> None:
        """close_com for the process's terminal. A terminal object: ends a
        wait that runs on it (as Escape does), waits for the calls on it to
        return, closes its line and frees it; calls after that raise
        ValueError. Closing twice does nothing. Not from its Escape test."""
        if not self._object:
            _lib().close_com()
            return
        lib = _lib()
        with self._state:
            handle, self._handle = self._handle, None
            if handle is None:
                return
            # A cancel is dropped when no wait runs, and a wait queued behind
            # the running call starts only later: cancel until none is left.
            while self._users:
                lib.moltera7_cancel(handle)
                self._state.wait(0.01)
        lib.moltera7_close(handle)

    def __enter__(self) -> "Terminal":
        if not self._object:
            self.open().check()
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __del__(self) -> None:
        # A terminal object left open holds its device locked: let it go.
        try:
            if self._object and self._handle is not None:
                self.close()
        except Exception:  # noqa: BLE001 - the interpreter may be shutting down
            pass

    @contextmanager
    def _holding(self) -> Iterator["_library.terminal"]:
        with self._state:
            if self._handle is None:
                raise ValueError("the terminal is closed")
            self._users += 1
            handle = self._handle
        try:
            yield handle
        finally:
            with self._state:
                self._users -= 1
                self._state.notify_all()

    def _call(self, export: str, *args: object) -> "tuple[int, str]":
        """The export on this terminal, and the reason behind its result
        when that is not 1."""
        lib = _lib()
        if not self._object:
            code = getattr(lib, export)(*args)
            return code, "" if code == 1 else _library.failure_text(lib.moltera7_last_error)
        with self._holding() as handle:
            code = getattr(lib, "moltera7_" + export.lower())(handle, *args)
            return code, "" if code == 1 else _library.failure_text(lib.moltera7_terminal_error, handle)

    def _plain(self, export: str, *args: object) -> Result:
        return _result(export, *self._call(export, *args))

    # ---- Escape and cancel

    def set_escape(self, query: Optional[Callable[[], object]]) -> None:
        """The function the swipe and PIN waits ask for Escape: true when
        Escape was pressed since its previous call; None: never pressed. An
        exception in it ends the wait as Escape does and is raised once the
        call has returned. A terminal object asks only its own; the
        process's terminal asks :func:`set_escape_query`'s (Linux only)."""
        if not self._object:
            set_escape_query(query)
            return
        assert self._escape is not None
        with self._holding() as handle:
            self._escape.query = query
            hook = self._escape.hook if query is not None else _library.EscapeTest()
            _lib().moltera7_set_escape(handle, hook, None)

    def cancel(self) -> None:
        """From any thread: ends the swipe or PIN wait running on this
        terminal object as Escape does (-5); dropped when none runs or the
        terminal is closed. The process's terminal has no cancel."""
        self._object_only("cancel")
        with self._state:  # close frees the handle under this lock
            if self._handle is not None:
                _lib().moltera7_cancel(self._handle)

    # ---- serial link

    def sele_exp_port(self, port: int, selector: Union[str, int]) -> Result:
        """Tells the terminal which external port to use: ``selector`` is
        ``"A"``, ``"B"``, ``"C"`` or ``"K"`` (or its byte)."""
        if isinstance(selector, str):
            if len(selector) != 1:
                raise ValueError("selector is one letter: A, B, C or K")
            selector = ord(selector)
        return self._plain("sele_exp_port", _i32("port", port), _i32("selector", selector))

    # ---- contact cards

    def sele_card(self, card_type: int) -> Result:
        return self._plain("sele_card", _i32("card_type", card_type))

    def power_on_off(self, mode: int) -> Result:
        """Mode 1 powers the card on, 2 off."""
        return self._plain("power_on_off", _i32("mode", mode))

    def sele_area(self, area: int) -> Result:
        return self._plain("sele_area", _i32("area", area))

    def rd_ic(self, card_type: int, start: int, length: int) -> Result:
        """Reads ``length`` bytes of memory from ``start``: ``data`` holds them
        when the read succeeded, else it is None. More than
        :data:`LARGEST_CARD` bytes is no read of any card: ValueError."""
        if _i32("length", length) > LARGEST_CARD:
            raise ValueError(f"length = {length}: no card holds more than {LARGEST_CARD} bytes")
        area = _area(max(length, 1))
        code, reason = self._call("rd_ic", _i32("card_type", card_type), _i32("start", start), length, area)
        return _result("rd_ic", code, reason, data=bytes(area)[:length] if code == 1 else None)

    def wr_ic(self, card_type: int, start: int, data: bytes) -> Result:
        """Writes ``data`` from ``start``. A 00 byte cannot be written (-6)."""
        raw = _bytes_of("data", data)
        return self._plain("wr_ic", _i32("card_type", card_type), _i32("start", start), _i32("length", len(raw)), raw)

    def chk_pwd(self, card_type: int, code: Text) -> Result:
        """Presents the security code, as hexadecimal text ("1234")."""
        return self._plain("chk_pwd", _i32("card_type", card_type), _bytes_of("code", code))

    def era_cmd(self, card_type: int, start: int, count: int) -> Result:
        return self._plain("era_cmd", _i32("card_type", card_type), _i32("start", start), _i32("count", count))

    def rd_pwd(self, card_type: Optional[int] = None) -> Result:
        """Reads the card's security code. The library does not say how many
        bytes came: types 7, 8 and 10 have 2, types 9 and 11 have 3; without a
        type all 3 bytes of room come back (a 2-byte code then ends with 00)."""
        area = _area(CODE_SIZE)
        code, reason = self._call("rd_pwd", area)
        length = CODE_SIZE if card_type is None else (2 if card_type in _TWO_BYTE_CODES else 3)
        return _result("rd_pwd", code, reason, data=bytes(area)[:length] if code == 1 else None)

    def wr_pwd(self, card_type: int, code: Text) -> Result:
        """Writes a new security code, as hexadecimal text."""
        return self._plain("wr_pwd", _i32("card_type", card_type), _bytes_of("code", code))

    # ---- CPU cards

    def sele_cpu_card(self, slot: int) -> Result:
        return self._plain("sele_cpu_card", _i32("slot", slot))

    def _cpu_command(self, export: str, size: int) -> Result:
        area = _area(size)
        code, reason = self._call(export, area)
        return _result(export, code, reason, data=_cpu_answer(area) if code == 1 else None)

    def restar_cpu_card(self) -> Result:
        """Resets the CPU card: ``data`` is its answer to reset, ending 90 00."""
        return self._cpu_command("restar_cpu_card", RESET_ANSWER_SIZE)

    def sele_pboc_app(self) -> Result:
        """Selects the PBOC application directory: ``data`` is the card's answer."""
        return self._cpu_command("sele_pboc_app", SELECT_ANSWER_SIZE)

    def r_pub_data(self) -> Result:
        """Reads the public-data file: ``data`` is the card's answer, ending 90 00."""
        return self._cpu_command("r_pub_data", PUBLIC_DATA_SIZE)

    def _object_only(self, what: str) -> None:
        if not self._object:
            raise NotImplementedError(f"{what} is a terminal object's (moltera7.open)")

    def cpu_transmit(self, slot: int, apdu: bytes, capacity: int = CPU_RESPONSE_SIZE) -> Result:
        """Sends the command APDU (4 to 261 bytes) to the CPU card in ``slot``
        (1 to 6): ``data`` is its whole response, data and status word,
        when the result is 1. A response longer than ``capacity`` is -6.
        Terminal objects only."""
        self._object_only("cpu_transmit")
        raw = _bytes_of("apdu", apdu)
        response = _area(max(_i32("capacity", capacity), 1))
        length = ctypes.c_int32(0)
        code, reason = self._call(
            "cpu_transmit", _i32("slot", slot), raw, len(raw), response, capacity, ctypes.byref(length)
        )
        return _result("cpu_transmit", code, reason, data=bytes(response)[: length.value] if code == 1 else None)

    def cpu_reset(self, slot: int) -> Result:
        """Resets the CPU card in ``slot``: ``data`` is its whole answer to
        reset (without the status word) when the result is 1. Terminal
        objects only."""
        self._object_only("cpu_reset")
        atr = _area(ATR_SIZE)
        length = ctypes.c_int32(0)
        code, reason = self._call("cpu_reset", _i32("slot", slot), atr, ATR_SIZE, ctypes.byref(length))
        return _result("cpu_reset", code, reason, data=bytes(atr)[: length.value] if code == 1 else None)

    def set_cpu_timing(self, answer_gap_ms: int = 0, first_byte_ms: int = 0) -> Result:
        """The quiet gap that ends a CPU card's answer and the limit for its
        first bytes, in ms, for the later exchanges and resets (0: the
        library's own). Terminal objects only."""
        self._object_only("set_cpu_timing")
        return self._plain("set_cpu_timing", _i32("answer_gap_ms", answer_gap_ms), _i32("first_byte_ms", first_byte_ms))

    # ---- magnetic stripe and PIN pad: the waits

    def rcard(self, read_type: int) -> Result:
        """Waits up to 15 s for a swipe and reads the tracks of ``read_type``:
        ``text`` is the track text (two tracks joined by ``a``), or None when
        the terminal handed back none."""
        area = _area(TRACK_TEXT_SIZE)
        read_type = _i32("read_type", read_type)
        code, reason = _wait(lambda: self._call("Rcard", area, read_type))
        tracks = _zero_terminated(area)
        return _result("Rcard", code, reason, text=tracks.decode("latin-1") if tracks else None)

    def wcard(self, tracks: Text, write_type: int) -> Result:
        """Writes the track text (two tracks joined by ``a``) while the card is
        swiped. The library changes its text in place, so it is given a copy:
        ``tracks`` stays as it was."""
        raw = _bytes_of("tracks", tracks)
        copy = _area(len(raw) + 1)
        ctypes.memmove(copy, raw, len(raw))
        write_type = _i32("write_type", write_type)
        return _result("Wcard", *_wait(lambda: self._call("Wcard", copy, write_type)))

    def readkey(self, mode: int = 1, settings: Optional[Text] = None) -> Result:
        """Reads an entry from the PIN pad: ``text`` holds the keys without
        the final Enter. ``settings`` sets the pad's line; by default the
        terminal's own (a terminal object's pad is on its own line, whatever
        port digit the text begins with)."""
        if settings is None:
            settings = self.settings if not self._object else "1," + _text_of(self.settings)
        area = _area(KEY_ENTRY_SIZE)
        raw = _bytes_of("settings", settings)
        mode = _i32("mode", mode)
        code, reason = _wait(lambda: self._call("Readkey", raw, area, mode))
        keys = _zero_terminated(area)
        return _result("Readkey", code, reason, text=keys.decode("latin-1") if code == 1 else None)


def _text_of(value: Text) -> str:
    return value if isinstance(value, str) else bytes(value).decode("latin-1")


def open(device: Union[str, bytes, "os.PathLike[str]"], settings: Text = DEFAULT_LINE_SETTINGS) -> Terminal:
    """Opens a terminal object on ``device`` (/dev/ttyUSB0, a
    /dev/serial/by-id/... link, rfc2217://HOST:PORT or socket://HOST:PORT on
    Linux; COM12 on Windows) with ``settings`` "RATE,PARITY,8,1" and shakes
    hands with the terminal. Raises :class:`ResultError` with the result
    (-1 the line cannot be opened, 0 no handshake answer, -3 settings it
    cannot take) and the reason when that fails."""
    handle = _library.terminal()
    lib = _lib()
    code = lib.moltera7_open(os.fsencode(device), _bytes_of("settings", settings), ctypes.byref(handle))
    if code != 1:
        reason = _library.failure_text(lib.moltera7_last_error)
        raise ResultError(Result("moltera7_open", code, result_text("Init_com", code) or "", reason=reason))
    return Terminal._opened(handle, os.fsdecode(device), settings)


# ---- the process's terminal, as functions ----------------------------------------------------

_PROCESS = Terminal()


def init_com(settings: Text = DEFAULT_SETTINGS) -> Result:
    """Opens the port the settings text names and shakes hands with the terminal."""
    return _PROCESS._plain("Init_com", _bytes_of("settings", settings))


def close_com() -> None:
    """Closes the link; does nothing when none is open."""
    _lib().close_com()


def readkey(settings: Text = DEFAULT_SETTINGS, mode: int = 1) -> Result:
    """Reads an entry from the PIN pad on the port of its own settings text:
    ``text`` holds the keys without the final Enter."""
    return _PROCESS.readkey(mode, settings)


# The rest take the same arguments as the methods of the same names.
sele_exp_port = _PROCESS.sele_exp_port
sele_card = _PROCESS.sele_card
power_on_off = _PROCESS.power_on_off
sele_area = _PROCESS.sele_area
rd_ic = _PROCESS.rd_ic
wr_ic = _PROCESS.wr_ic
chk_pwd = _PROCESS.chk_pwd
era_cmd = _PROCESS.era_cmd
rd_pwd = _PROCESS.rd_pwd
wr_pwd = _PROCESS.wr_pwd
sele_cpu_card = _PROCESS.sele_cpu_card
restar_cpu_card = _PROCESS.restar_cpu_card
sele_pboc_app = _PROCESS.sele_pboc_app
r_pub_data = _PROCESS.r_pub_data
rcard = _PROCESS.rcard
wcard = _PROCESS.wcard
