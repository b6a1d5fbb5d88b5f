"""Terminal objects (moltera7.open) through the real library against the demo
terminal of moltera7-sim: every subsystem on the object's own line, the
result and reason of a failed opening or call, Escape from a Python
callable, a cancel and a close from another thread, and the read length
refused before any room is made for it."""

from __future__ import annotations

import os
import sys
import threading

import pytest

import moltera7
from moltera7 import ResultError, Terminal

from test_moltera7 import (
    DEMO_ATR,
    DEMO_MEMORY_AT_32,
    DEMO_PUBLIC_DATA,
    open_fds_on,
)


# SELECT of the PBOC directory 3F01, and READ BINARY of its file 21.
SELECT_3F01 = bytes.fromhex("00A40000023F01")
READ_21 = bytes.fromhex("00B095001E")


@pytest.fixture
def terminal(demo) -> Terminal:
    with moltera7.open(demo.device, "9600,n,8,1") as t:
        yield t


# Calls made first (each must succeed), then the call whose code, data and
# text are looked at.
@pytest.mark.parametrize(
    "before, call, expected",
    [
        ([("sele_card", 7)], ("rd_ic", 7, 32, 16), (1, DEMO_MEMORY_AT_32[:16], None)),
        ([("wr_ic", 7, 120, b"an object")], ("rd_ic", 7, 120, 9), (1, b"an object", None)),
        ([("chk_pwd", 7, "1234")], ("rd_pwd", 7), (1, b"\x12\x34", None)),
        ([], ("sele_area", 9), (-6, None, None)),
        ([("sele_cpu_card", 1)], ("restar_cpu_card",), (1, DEMO_ATR + b"\x90\x00", None)),
        ([("sele_cpu_card", 1), ("sele_pboc_app",)], ("r_pub_data",), (1, DEMO_PUBLIC_DATA + b"\x90\x00", None)),
        ([("set_cpu_timing", 0, 0)], ("cpu_reset", 1), (1, DEMO_ATR, None)),
        # SELECT 3F01, then READ BINARY of file 21: the public data.
        ([("cpu_transmit", 1, SELECT_3F01)], ("cpu_transmit", 1, READ_21), (1, DEMO_PUBLIC_DATA + b"\x90\x00", None)),
        ([("cpu_transmit", 1, SELECT_3F01)], ("cpu_transmit", 1, READ_21, 4), (-6, None, None)),  # past the room
        # What a read finds is what the last write left on the stripe.
        ([("wcard", "4711000000000000=2512a9999", 4)], ("rcard", 2), (1, None, "4711000000000000=2512")),
        ([], ("readkey",), (1, None, "1234")),
        # The pad and the port selector belong to the terminal: the card
        # commands after them find its own line again.
        ([("readkey", 1, "9,9600,n,8,1"), ("sele_exp_port", 2, "B")], ("sele_card", 7), (1, None, None)),
    ],
    ids=["memory", "write", "code", "refused", "reset", "public data", "whole reset", "exchange", "cut", "stripe",
         "pad", "own line"],
)
def test_a_terminal_object_serves_every_subsystem(terminal, before, call, expected) -> None:
    for name, *args in before:
        assert getattr(terminal, name)(*args).ok, name
    name, *args = call
    got = getattr(terminal, name)(*args)
    assert (got.code, got.data, got.text) == expected
    assert got.reason == ""  # the system failed nowhere


def test_leaving_the_block_closes_the_line_and_later_calls_raise(demo) -> None:
    with moltera7.open(demo.device) as t:
        assert t.sele_card(7).ok
        assert open_fds_on(demo.device) == 1
    assert open_fds_on(demo.device) == 0
    with pytest.raises(ValueError, match="closed"):
        t.sele_card(7)
    t.close()  # a second close does nothing
    t.cancel()  # nor does a cancel after it


@pytest.mark.parametrize(
    "device, settings, code, reason",
    [
        ("/nonexistent/moltera7-object", "9600,n,8,1", -1, "open /nonexistent/moltera7-object: No such file or directory"),
        (None, "9600,x,8,1", -3, "settings 9600,x,8,1: the parity must be n, o or e"),
        (None, "9600,n,7,1", -3, "settings 9600,n,7,1: 8 data bits and 1 stop bit must end it"),
        ("held", "9600,n,8,1", -1, "locked by another program"),
    ],
)
def test_a_failed_opening_raises_with_its_result_and_reason(demo, device, settings, code, reason) -> None:
    held = moltera7.open(demo.device) if device == "held" else None
    try:
        with pytest.raises(ResultError) as raised:
            moltera7.open(demo.device if device in (None, "held") else device, settings)
    finally:
        if held:
            held.close()
    error = raised.value
    assert (error.result.function, error.result.code) == ("moltera7_open", code)
    assert str(error) == f"moltera7_open: {code} {moltera7.result_text('Init_com', code)}"
    assert reason in error.reason and error.reason == error.result.reason
    if sys.version_info >= (3, 11):
        assert error.__notes__ == [error.reason]  # shown under the traceback


def test_a_call_whose_line_went_away_carries_the_terminal_s_reason(own_simulator) -> None:
    with moltera7.open(own_simulator.device) as t:
        assert t.sele_card(7).ok
        own_simulator.stop()
        gone = t.sele_card(7)
        assert gone.code == -1
        assert gone.reason.startswith(f"open {own_simulator.device}: No such file or directory")
        with pytest.raises(ResultError) as raised:
            gone.check()
        assert raised.value.reason == gone.reason


def test_a_failed_call_of_the_process_s_terminal_carries_the_thread_s_reason() -> None:
    failed = moltera7.init_com("3,9600,n,8,1")
    assert failed.code == -1
    assert failed.reason.startswith("open /nonexistent/moltera7-com3: No such file or directory")
    with pytest.raises(ResultError) as raised:
        with Terminal("3,9600,n,8,1"):
            pass  # pragma: no cover
    assert raised.value.reason == failed.reason
    assert moltera7.init_com().reason == ""  # a call that succeeds has none


def test_escape_from_a_python_callable_ends_the_object_s_waits(terminal) -> None:
    calls = []

    def escape() -> bool:
        calls.append(1)
        return len(calls) >= 2  # the wait's first question discards an earlier press

    terminal.set_escape(escape)
    assert terminal.readkey().code == -5
    calls.clear()
    assert terminal.rcard(2).code == -5
    terminal.set_escape(None)
    assert terminal.rcard(2).ok


def test_an_exception_in_the_object_s_escape_test_is_raised_after_the_wait(terminal) -> None:
    def broken() -> bool:
        raise KeyboardInterrupt

    terminal.set_escape(broken)
    with pytest.raises(KeyboardInterrupt):
        terminal.rcard(2)
    terminal.set_escape(None)
    assert terminal.readkey().text == "1234"


def waiting(terminal: Terminal) -> threading.Event:
    """An event set once the terminal's next wait has asked its Escape test:
    what another thread does after it lands inside that wait."""
    asked = threading.Event()
    terminal.set_escape(lambda: asked.set())
    return asked


@pytest.mark.parametrize("call", [("rcard", 2), ("readkey",)])
def test_a_cancel_from_another_thread_ends_the_wait_as_escape_does(terminal, call) -> None:
    asked = waiting(terminal)
    canceller = threading.Thread(target=lambda: asked.wait(10) and terminal.cancel())
    canceller.start()
    name, *args = call
    ended = getattr(terminal, name)(*args)
    canceller.join()
    assert (ended.code, ended.text) == (-5, None)


def test_a_cancel_while_no_wait_runs_is_dropped(terminal) -> None:
    terminal.cancel()
    assert terminal.rcard(2).ok


def test_a_close_from_another_thread_ends_the_wait_and_frees_the_terminal(demo) -> None:
    t = moltera7.open(demo.device)
    asked = waiting(t)
    closer = threading.Thread(target=lambda: asked.wait(10) and t.close())
    closer.start()
    assert t.rcard(2).code == -5
    closer.join()
    assert open_fds_on(demo.device) == 0
    with pytest.raises(ValueError):
        t.rcard(2)


@pytest.mark.parametrize("call", [("cancel",), ("cpu_reset", 1), ("set_cpu_timing", 0, 0)])
def test_what_only_a_terminal_object_has_is_refused_on_the_process_s(call) -> None:
    name, *args = call
    with pytest.raises(NotImplementedError):
        getattr(Terminal(), name)(*args)


@pytest.mark.parametrize("on", ["process", "object"])
def test_a_read_longer_than_the_largest_card_is_refused_before_room_is_made(demo, monkeypatch, on) -> None:
    made = []
    real_area = moltera7._area
    monkeypatch.setattr(moltera7, "_area", lambda size: made.append(size) or real_area(size))
    t = moltera7.open(demo.device) if on == "object" else moltera7._PROCESS
    try:
        with pytest.raises(ValueError, match="no card holds more than 8192 bytes"):
            t.rd_ic(12, 0, 2**31 - 1)
        assert made == []
        # The largest card's length goes to the library, which judges it
        # against the card type: past type 7's limit.
        assert t.rd_ic(7, 0, moltera7.LARGEST_CARD).code == -6
        assert made == [moltera7.LARGEST_CARD]
    finally:
        if on == "object":
            t.close()
