"""The Python binding through the real library against the demo terminal of
moltera7-sim: a main path per subsystem, the result words, the copy Wcard
writes into, and Escape from a Python callable."""

from __future__ import annotations

import ctypes
import os
import re
import time

import pytest

import moltera7
from moltera7 import Result, ResultError, Terminal, _library

# What the demo scenario holds (sim/scenarios/demo.json).
DEMO_MEMORY_AT_32 = b"MOLTERA7 demo card: user memory"
DEMO_ATR = bytes.fromhex("3B 68 00 00 4D 4F 4C 54 45 52 41 37")
DEMO_PUBLIC_DATA = b"MOLTERA7 PUBLIC DATA 2024-0001"
DEMO_TRACK_2 = "0000111122223333=30121010000000000"
DEMO_TRACK_3 = "010000111122223333=0000000000000000000030000000000000"


def open_fds_on(device: str) -> int:
    real = os.path.realpath(device)
    count = 0
    for fd in os.listdir("/proc/self/fd"):
        try:
            if os.path.realpath(os.readlink(f"/proc/self/fd/{fd}")) == real:
                count += 1
        except OSError:
            pass
    return count


# ---- the library itself -------------------------------------------------------------


def test_version_is_the_project_version() -> None:
    assert re.fullmatch(r"[0-9]+\.[0-9]+\.[0-9]+", moltera7.version())
    expected = os.environ.get("MOLTERA7_EXPECTED_VERSION")
    if expected:
        assert moltera7.version() == expected
    try:
        from importlib.metadata import PackageNotFoundError, version
    except ImportError:  # pragma: no cover - Python 3.7
        return
    try:
        assert version("moltera7") == moltera7.version()  # the installed package's own
    except PackageNotFoundError:
        pass  # run from the source tree


@pytest.mark.parametrize(
    "function, code, words",
    [
        ("rd_ic", -4, "no card in the reader"),
        ("Init_com", 0, "the terminal did not answer the handshake"),
        ("chk_pwd", -7, "the security code is blocked: no attempts left"),
        ("Rcard", -41, "track 2 read, track 1 empty"),
        ("Readkey", 1, "entry complete"),
        ("rd_ic", 2, None),
        ("Rcard", 0, None),
        ("close_com", 1, None),
        ("rd-ic", -4, None),
    ],
)
def test_result_words_are_the_library_s(function: str, code: int, words: str) -> None:
    assert moltera7.result_text(function, code) == words


# ---- serial link ----------------------------------------------------------------------


def test_terminal_opens_the_link_and_closes_it_on_leaving(demo) -> None:
    with Terminal() as t:
        assert t.sele_card(7).ok
        assert open_fds_on(demo.device) == 1
    assert open_fds_on(demo.device) == 0


def test_terminal_that_cannot_open_raises_with_the_result() -> None:
    with pytest.raises(ResultError) as raised:
        with Terminal("3,9600,n,8,1"):
            pass  # pragma: no cover
    result = raised.value.result
    assert (result.function, result.code, result.ok) == ("Init_com", -1, False)
    assert result.words == "the serial port cannot be opened"
    assert str(raised.value) == "Init_com: -1 the serial port cannot be opened"


def test_external_port_is_selected() -> None:
    assert moltera7.sele_exp_port(2, "B").ok
    assert moltera7.init_com().ok  # the port selection closed the link


# ---- contact cards ------------------------------------------------------------------------


def test_memory_card_reads_exactly_what_was_asked_and_writes() -> None:
    assert moltera7.init_com().ok
    assert moltera7.sele_card(7).ok
    read = moltera7.rd_ic(7, 32, 16)
    assert read == Result("rd_ic", 1, "every chunk read", data=DEMO_MEMORY_AT_32[:16])
    assert moltera7.wr_ic(7, 100, b"from python").ok
    assert moltera7.rd_ic(7, 100, 11).data == b"from python"


def test_security_code_is_taken_and_read_back_at_its_length() -> None:
    assert moltera7.init_com().ok
    assert moltera7.chk_pwd(7, "1234").ok
    assert moltera7.rd_pwd(7).data == b"\x12\x34"
    assert moltera7.rd_pwd().data == b"\x12\x34\x00"  # no type: all the room


def test_failed_calls_carry_their_code_and_words() -> None:
    assert moltera7.init_com().ok
    area = moltera7.sele_area(9)
    assert (area.code, area.ok, area.words) == (-6, False, "area outside 0 to 8")
    with pytest.raises(ResultError, match="^sele_area: -6 area outside 0 to 8$"):
        area.check()
    zero = moltera7.wr_ic(7, 100, b"ab\0cd")  # a 00 byte cannot go
    assert zero.code == -6 and zero.data is None
    assert moltera7.rd_ic(7, 170, 16).code == -6  # past the type's read limit
    assert moltera7.rd_ic(7, 170, 16).data is None


def test_numbers_that_do_not_fit_32_bits_are_refused_before_the_call() -> None:
    with pytest.raises(OverflowError):
        moltera7.rd_ic(7, 2**32 + 32, 1)
    with pytest.raises(TypeError):
        moltera7.sele_card("7")  # type: ignore[arg-type]


# ---- CPU cards ------------------------------------------------------------------------------


def test_cpu_card_answers_come_back_at_their_length() -> None:
    assert moltera7.init_com().ok
    assert moltera7.sele_cpu_card(1).ok
    assert moltera7.restar_cpu_card().data == DEMO_ATR + b"\x90\x00"
    select = moltera7.sele_pboc_app()
    assert select.ok and select.data is not None and select.data.endswith(b"\x90\x00")
    assert moltera7.r_pub_data().data == DEMO_PUBLIC_DATA + b"\x90\x00"


# ---- magnetic stripe ------------------------------------------------------------------------


def test_stripe_reads_one_track_and_two_as_text() -> None:
    assert moltera7.init_com().ok
    assert moltera7.rcard(2) == Result("Rcard", 1, "the card was read", text=DEMO_TRACK_2)
    assert moltera7.rcard(5).text == DEMO_TRACK_2 + "a" + DEMO_TRACK_3


@pytest.mark.parametrize("tracks", [b"4711000000000000=2512a9999", "4711000000000000=2512a9999"])
def test_wcard_writes_a_copy_and_leaves_the_caller_s_text(tracks) -> None:
    before = tracks[:]
    assert moltera7.init_com().ok
    assert moltera7.wcard(tracks, 4).ok
    assert tracks == before  # the library changed its copy's 'a', not this


def test_the_library_s_written_parameters_take_no_python_owned_memory() -> None:
    lib = _library.library()
    with pytest.raises(ctypes.ArgumentError):
        lib.Wcard(b"4711=2512a9999", 4)
    with pytest.raises(ctypes.ArgumentError):
        lib.Rcard(ctypes.create_string_buffer(299), 2)  # not even a char buffer: bytes areas only


# ---- PIN pad and Escape ------------------------------------------------------------------------


def test_pin_pad_hands_back_the_entry() -> None:
    assert moltera7.readkey(mode=1) == Result("Readkey", 1, "entry complete", text="1234")


def test_escape_from_a_python_callable_ends_the_waits() -> None:
    calls = []

    def escape() -> bool:
        calls.append(1)
        return len(calls) >= 2  # the wait's first question discards an earlier press

    moltera7.set_escape_query(escape)
    begun = time.monotonic()
    keys = moltera7.readkey(mode=1)
    assert (keys.code, keys.words, keys.text) == (-5, "Escape was pressed during the wait", None)
    calls.clear()
    assert moltera7.init_com().ok
    assert moltera7.rcard(2).code == -5
    assert time.monotonic() - begun < 1.0  # before the pad's first key and the swipe


def test_an_exception_in_the_escape_query_ends_the_wait_and_is_raised_after_it() -> None:
    def broken() -> bool:
        raise KeyboardInterrupt

    moltera7.set_escape_query(broken)
    begun = time.monotonic()
    with pytest.raises(KeyboardInterrupt):
        moltera7.readkey(mode=1)
    assert time.monotonic() - begun < 1.0
    moltera7.set_escape_query(None)
    assert moltera7.readkey(mode=1).text == "1234"  # the library is none the worse
