#!/usr/bin/env python3
"""kestrelmoor.exe with PortMapping on, under Wine, inside a network namespace that the caller made.

    wine_port_mapping.py EXE none     no router answers: the program serves on, says so once in the debugger
                                      output, shows no box and does not crash
    wine_port_mapping.py EXE router   a router answers (port_mapping_test.py runs this in its home network):
                                      "serving" is printed, the caller checks the router's mapping and plays
                                      through it, and the program exits once a line arrives on standard input;
                                      no failure note may have come

Either way two players on this machine pair and relay, and Ctrl+W ends the program. The display, the Wine
prefix and the program are stopped by their process ids (or wineserver -k) whatever happens. Wine's UPnP NAT
object maps ports but does not tell the router's address, so the advertised address is not checked here."""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from end_to_end import START, check, connect, hello, receive, wait_until  # noqa: E402
from wine_end_to_end import WINE, Desktop, Program  # noqa: E402

PORT = 24680
NOTE = re.compile(r'OutputDebugStringA "Kestrelmoor: (?!no UPnP router)')


class DebuggedProgram(Program):
    """The program with its debugger output (OutputDebugString) kept in a file."""

    def __init__(self, desktop, exe, directory):
        self.desktop = desktop
        self.directory = directory
        shutil.copy(exe, os.path.join(directory, "kestrelmoor.exe"))
        self.debug_path = os.path.join(directory, "debug.txt")
        # Wine logs OutputDebugString on its "seh" channel, in the ANSI code page: the Japanese note's
        # characters arrive as question marks, its "Kestrelmoor: " prefix intact.
        env = dict(desktop.env, WINEDEBUG="-all,warn+seh")
        with open(self.debug_path, "w") as debug:
            self.process = subprocess.Popen([WINE, "kestrelmoor.exe"], cwd=directory, env=env,
                                            stdout=subprocess.DEVNULL, stderr=debug)

    def debug_output(self):
        with open(self.debug_path, encoding="utf-8", errors="replace") as f:
            return f.read()


def pair_and_relay():
    alice = connect(PORT)
    alice.sendall(hello("alice"))
    time.sleep(0.5)
    bob = connect(PORT)
    bob.sendall(hello("bob"))
    check(receive(bob, len(START)) == START, "bob gets the start message")
    check(receive(alice, len(START)) == START, "alice gets the start message")
    alice.sendall(b"over the router\0")
    check(receive(bob, 16) == b"over the router\0", "relay alice to bob")
    alice.close()
    bob.close()


def main(exe, router):
    with Desktop() as desktop, tempfile.TemporaryDirectory() as directory:
        with open(os.path.join(directory, "kestrelmoor.ini"), "wb") as f:
            f.write(b"[Connect]\r\nAddress=\r\nPort=%d\r\nIsShowIP=1\r\nPortMapping=1\r\n" % PORT)
        program = DebuggedProgram(desktop, exe, directory)
        try:
            wait_until(program.window, 60, "the window")
            if router == "none":
                wait_until(lambda: "no UPnP router answered" in program.debug_output(), 60, "the debugger note")
                wait_until(lambda: NOTE.search(program.debug_output()), 20, "the failure note")
            pair_and_relay()
            check(program.process.poll() is None, "the program still runs")
            check(len(desktop.x("xdotool", "search", "--onlyvisible", "--name", ".").split()) == 1,
                  "one window, no message box")
            if router == "router":
                print("serving", flush=True)
                sys.stdin.readline()
                check(NOTE.search(program.debug_output()) is None, "no failure note")
            program.exit_with_ctrl_w()
            if router == "none":
                check(len(NOTE.findall(program.debug_output())) == 1, "the note comes once")
        except BaseException:
            sys.stderr.write("debugger output:\n" + program.debug_output()[-3000:])
            raise
        finally:
            program.kill()
    print("the Windows program with PortMapping on: passed")


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
