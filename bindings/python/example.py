#!/usr/bin/env python3
"""Opens the link, reads 16 bytes of a memory card, checks a security code
typed without echo, and reads a CPU card's public data.

    MOLTERA7_COM1=/dev/pts/N python3 example.py     # against moltera7-sim
"""
import getpass
import sys

import moltera7

CARD_TYPE = 7  # the demo card: memory from address 32, a code of 2 bytes


def ask_code() -> str:
    if sys.stdin.isatty():
        return getpass.getpass("Security code: ")  # typed without echo
    return sys.stdin.readline().strip()


with moltera7.Terminal("1,9600,n,8,1") as terminal:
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
