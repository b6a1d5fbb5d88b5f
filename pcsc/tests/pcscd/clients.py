"""pyscard against the private pcscd, for the pcsc stage.

    /usr/bin/python3 clients.py SCENARIO.json READER_NAME
    /usr/bin/python3 clients.py --pulled SCENARIO.json READER_NAME

Takes what each slot holds from the simulator's scenario (iso7816.json) and
checks it through PC/SC: six readers READER_NAME 00 00 to 00 05, each
card's ATR whole, a protocol its ATR offers, the FCI of its first directory
whole (bytes 90 inside and all: under T=0 behind 61 xx and the
application's own GET RESPONSE, which pcscd never sends), a READ BINARY
with a wrong Le (T=0: 6C xx, T=1: 62 82), 6A 82 for a file that is absent,
no card in an empty slot, and two threads on two slots at once.

--pulled: slot 1's card leaves after the second command to a card, and is
back by the driver's next reset (the pcsc stage's scenario): the third
command fails, pcscd shows the slot empty, then the card again, and a new
connection works. Prints a PASS or FAIL line per check; the exit status is
the number of failures.
"""

import json
import sys
import threading
import time

from smartcard.CardConnection import CardConnection
from smartcard.Exceptions import CardConnectionException, NoCardException
from smartcard.System import readers
from smartcard.scard import (SCARD_S_SUCCESS, SCARD_SCOPE_USER, SCARD_STATE_PRESENT, SCARD_STATE_UNAWARE,
                             SCardEstablishContext, SCardGetStatusChange, SCardReleaseContext)

failures = 0


def check(what, ok, detail=""):
    global failures
    print(("PASS" if ok else "FAIL") + " pyscard: " + what + ("" if ok else ": got " + str(detail)), flush=True)
    failures += 0 if ok else 1


def hexbytes(text):
    return [int(b, 16) for b in text.split()]


def show(answer):
    data, sw1, sw2 = answer
    return " ".join("%02X" % b for b in list(data) + [sw1, sw2])


def offered(atr):
    """The protocols the ATR names in its TDi bytes (none named: T=0); none
    at all when a TDi announces more interface bytes than the ATR holds."""
    found, i, y = set(), 1, atr[1] >> 4
    while y:
        i += bin(y & 0x7).count("1") + (1 if y & 0x8 else 0)  # past TAi, TBi, TCi, to TDi
        if i >= len(atr):
            return set()
        if not y & 0x8:
            break
        found.add(atr[i] & 0x0F)
        y = atr[i] >> 4
    names = {0: CardConnection.T0_protocol, 1: CardConnection.T1_protocol}
    return {names.get(t, -1) for t in (found or {0})}


def reader_state(reader):
    """What pcscd says of a reader without connecting: (name, state, ATR)."""
    rv, context = SCardEstablishContext(SCARD_SCOPE_USER)
    rv, states = SCardGetStatusChange(context, 0, [(reader, SCARD_STATE_UNAWARE)])
    SCardReleaseContext(context)
    return states[0] if rv == SCARD_S_SUCCESS else (reader, 0, [])


def select(fid):
    return [0x00, 0xA4, 0x00, 0x00, 0x02, int(fid[:2], 16), int(fid[2:], 16)]


def fci_of(connection, card, fid):
    """SELECT by identifier as the application does it: GET RESPONSE after 61 xx."""
    first = connection.transmit(select(fid))
    if card.get("protocol") == "T=0":
        if first[1] != 0x61:
            return first, first
        return first, connection.transmit([0x00, 0xC0, 0x00, 0x00, first[2]])
    return first, first


def main():
    scenario = json.load(open(sys.argv[1]))
    name = sys.argv[2]
    slots = scenario["cpu"]["slots"]
    cards = {int(s): c for s, c in slots.items() if c.get("present", True)}
    found = {str(r): r for r in readers() if str(r).startswith(name + " ")}
    wanted = ["%s 00 %02d" % (name, s) for s in range(6)]
    check("six readers, %s to %s" % (wanted[0], wanted[-1]), sorted(found) == wanted, sorted(found))

    for s in range(1, 7):
        reader = found.get(wanted[s - 1])
        if reader is None:
            continue
        connection = reader.createConnection()
        card = cards.get(s)
        if card is None:
            try:
                connection.connect()
                check("slot %d is empty" % s, False, "a card answered")
            except (NoCardException, CardConnectionException):
                check("slot %d is empty: no card to connect to" % s, True)
            continue
        atr = hexbytes(card["atr"])
        state = reader_state(wanted[s - 1])
        check("slot %d: a card, its ATR of %d bytes whole in the reader's state" % (s, len(atr)),
              state[1] & SCARD_STATE_PRESENT and state[2] == atr, state)
        usable = offered(atr) & {CardConnection.T0_protocol, CardConnection.T1_protocol}
        if not usable:
            # An ATR that names neither T=0 nor T=1 (or names a TDi it then
            # lacks): pcscd refuses the connection, not the driver.
            try:
                connection.connect()
                check("slot %d: pcscd refuses an ATR without T=0 or T=1" % s, False, "connected")
            except CardConnectionException as e:
                check("slot %d: pcscd refuses an ATR without T=0 or T=1" % s, "mismatch" in str(e), e)
            continue
        connection.connect()
        check("slot %d: the ATR whole on connecting" % s, connection.getATR() == atr, connection.getATR())
        check("slot %d: pcscd took a protocol the ATR offers" % s, connection.getProtocol() in usable,
              connection.getProtocol())
        for d in card.get("files", [])[:1]:
            first, fci = fci_of(connection, card, d["fid"])
            fci_bytes = hexbytes(d["fci"])
            if card.get("protocol") == "T=0":
                check("slot %d (T=0): SELECT %s reaches the application as 61 %02X" % (s, d["fid"], len(fci_bytes)),
                      first == ([], 0x61, len(fci_bytes)), show(first))
            check("slot %d: the FCI %s whole, then 90 00" % (s, d["fci"]), fci == (fci_bytes, 0x90, 0x00), show(fci))
            ef = d.get("efs", {}).get("21")
            if ef:
                data = hexbytes(ef)
                read = [0x00, 0xB0, 0x95, 0x00]
                short = connection.transmit(read + [len(data) + 2])
                if card.get("protocol") == "T=0":
                    check("slot %d (T=0): READ BINARY with too long an Le gives 6C %02X" % (s, len(data)),
                          short == ([], 0x6C, len(data)), show(short))
                else:
                    check("slot %d (T=1): READ BINARY with too long an Le gives the data and 62 82" % s,
                          short == (data, 0x62, 0x82), show(short))
                whole = connection.transmit(read + [len(data)])
                check("slot %d: READ BINARY of %d bytes whole, then 90 00" % (s, len(data)),
                      whole == (data, 0x90, 0x00), show(whole))
        absent = connection.transmit(select("3F7E"))
        check("slot %d: SELECT of an absent file reaches the application as 6A 82" % s,
              absent == ([], 0x6A, 0x82), show(absent))
        connection.disconnect()

    # Two applications' threads, each on a slot of its own, at once.
    busy = [s for s in sorted(cards) if cards[s].get("files")][:2]
    results = {}

    def exchanges(s):
        connection = found[wanted[s - 1]].createConnection()
        connection.connect()
        card = cards[s]
        d = card["files"][0]
        expected = (hexbytes(d["fci"]), 0x90, 0x00)
        results[s] = sum(fci_of(connection, card, d["fid"])[1] == expected for _ in range(20))
        connection.disconnect()

    threads = [threading.Thread(target=exchanges, args=(s,)) for s in busy]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    check("two threads on slots %s at once: 20 right answers each" % busy,
          len(busy) == 2 and all(results.get(s) == 20 for s in busy), results)
    return failures


def until_state(reader, present, seconds):
    """Polls pcscd's state of `reader` until a card is there or not."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        state = reader_state(reader)
        if bool(state[1] & SCARD_STATE_PRESENT) == present:
            return state
        time.sleep(0.05)
    return None


def pulled():
    scenario = json.load(open(sys.argv[2]))
    reader_name = "%s 00 00" % sys.argv[3]
    card = scenario["cpu"]["slots"]["1"]
    d = card["files"][0]
    expected = (hexbytes(d["fci"]), 0x90, 0x00)
    reader = {str(r): r for r in readers()}[reader_name]
    # As an application would: the card is taken once pcscd shows it (on a
    # loaded machine the first poll may come after this client).
    check("slot 1: the card in pcscd's state within 10 s", until_state(reader_name, True, 10) is not None)
    connection = reader.createConnection()
    connection.connect()
    check("slot 1: two commands before the card leaves",
          [fci_of(connection, card, d["fid"])[1] for _ in range(2)] == [expected, expected])
    try:
        answer = fci_of(connection, card, d["fid"])[1]
        check("slot 1: the command after the card left fails", False, show(answer))
    except CardConnectionException as e:
        check("slot 1: the command after the card left fails (%s)" % str(e).split(". ")[-1].rstrip("."), True)
    check("slot 1: pcscd shows it empty", until_state(reader_name, False, 5) is not None)
    back = until_state(reader_name, True, 10)
    check("slot 1: the card back in pcscd's state within 10 s, its ATR whole",
          back is not None and back[2] == hexbytes(card["atr"]), back)
    connection = reader.createConnection()
    connection.connect()
    check("slot 1: a new connection to the card put back works", fci_of(connection, card, d["fid"])[1] == expected)
    connection.disconnect()
    return failures


if __name__ == "__main__":
    sys.exit(pulled() if sys.argv[1] == "--pulled" else main())
