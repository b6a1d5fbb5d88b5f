#!/usr/bin/env python3
"""Opens the terminal on the device named on the command line, reads 16
bytes of a memory card, checks a security code typed without echo, and
reads a CPU card's public data.

    python3 example.py /dev/pts/N      # against moltera7-sim
    python3 example.py /dev/serial/by-id/usb-...
"""
import getpass
import sys

import moltera7

CARD_TYPE = 7  # the demo card: memory from address 32, a code of 2 bytes


def ask_code() -> str:
    if sys.stdin.isatty():
        return getpass.getpass("Security code: ")  # typed without echo
    return sys.stdin.readline().strip()


if len(sys.argv) != 2:
    sys.exit(f"usage: {sys.argv[0]} DEVICE")
try:
    terminal = moltera7.open(sys.argv[1], "9600,n,8,1")
except moltera7.ResultError as e:
    sys.exit(f"{e} ({e.reason})")  # e.g. "open /dev/ttyUSB0: Permission denied"
with terminal:
    print(terminal.sele_card(CARD_TYPE))
    memory = terminal.rd_ic(CARD_TYPE, 32, 16)
    print(memory, memory.data)
    code = terminal.chk_pwd(CARD_TYPE, ask_code())
    print(code)
    print(terminal.sele_cpu_card(1))
    print(terminal.sele_pboc_app())
    public = terminal.r_pub_data()
    print(public, public.data.hex(" ").upper() if public.data else "")
sys.exit(0 if memory.ok and code.ok and public.ok else 1)
