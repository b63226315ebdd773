#!/usr/bin/env python3
"""kestrelmoor.exe end to end under Wine, on a virtual X display that this script starts and stops.

Checks the settings written on a first start, pairing with the start message, byte-exact relay, the log
lines, Ctrl+C putting the token on the clipboard, Ctrl+W ending the program with the stop line, and keeps a
screenshot of the window. Every wait is bounded; the display, the Wine prefix and the program are stopped by
their process ids (or wineserver -k) whatever happens."""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from end_to_end import START, VirtualDisplay, check, connect, free_port, hello, receive, wait_until  # noqa: E402

WINE = "/usr/lib/wine/wine64"
TITLE = "Kestrelmoor version 2.0.7b3"


class Desktop(VirtualDisplay):
    """A virtual display plus a fresh Wine prefix, with the Japanese UI fonts mapped to an installed CJK font."""

    def __enter__(self):
        super().__enter__()
        self.prefix = tempfile.mkdtemp(prefix="kestrelmoor-wine.")
        self.env.update(WINEPREFIX=self.prefix, WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=")
        subprocess.run([WINE, "wineboot", "-i"], env=self.env, timeout=180, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        for face in ("ＭＳ Ｐゴシック", "Tahoma", "MS Shell Dlg"):
            subprocess.run([WINE, "reg", "add", r"HKCU\Software\Wine\Fonts\Replacements", "/v", face, "/t",
                            "REG_SZ", "/d", "Noto Sans CJK JP", "/f"], env=self.env, timeout=60,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return self

    def __exit__(self, *exc):
        subprocess.run(["/usr/lib/wine/wineserver64", "-k"], env=self.env, timeout=30, stderr=subprocess.DEVNULL)
        super().__exit__(*exc)
        shutil.rmtree(self.prefix, ignore_errors=True)


class Program:
    def __init__(self, desktop, exe, directory):
        self.desktop = desktop
        self.directory = directory
        shutil.copy(exe, os.path.join(directory, "kestrelmoor.exe"))
        self.process = subprocess.Popen([WINE, "kestrelmoor.exe"], cwd=directory, env=desktop.env,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def window(self):
        found = self.desktop.x("xdotool", "search", "--name", "^" + TITLE + "$").split()
        return found[0] if found else None

    def key(self, keys):
        self.desktop.x("xdotool", "key", "--window", self.window(), keys)

    def read(self, name):
        path = os.path.join(self.directory, name)
        if not os.path.exists(path):
            return None
        with open(path, "rb") as f:
            return f.read()

    def exit_with_ctrl_w(self):
        self.key("ctrl+w")
        return self.process.wait(timeout=20)

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait(timeout=10)


def first_start_writes_defaults(desktop, exe):
    with tempfile.TemporaryDirectory() as directory:
        program = Program(desktop, exe, directory)
        try:
            wait_until(program.window, 60, "the window")
            expected = b"[Connect]\r\nAddress=\r\nPort=15312\r\nIsShowIP=False\r\n"
            wait_until(lambda: program.read("kestrelmoor.ini") == expected, 20, "the default settings")
            status = program.exit_with_ctrl_w()
            check(status != 0, "a normal run ends with a nonzero exit status, got %d" % status)
            check(program.read("log.txt") is None, "no log without Logging")
        finally:
            program.kill()


def serves_pairs_and_logs(desktop, exe, artifacts):
    port = free_port()
    with tempfile.TemporaryDirectory() as directory:
        with open(os.path.join(directory, "kestrelmoor.ini"), "wb") as f:
            f.write(b"[Connect]\r\nAddress=127.0.0.1\r\nPort=%d\r\nIsShowIP=False\r\n[General]\r\nLogging=1\r\n" % port)
        program = Program(desktop, exe, directory)
        try:
            wait_until(program.window, 60, "the window")
            wait_until(lambda: program.read("log.txt") == b"Start Logging\r\n", 20, "the start line")

            alice = connect(port)
            alice.sendall(hello("alice"))
            time.sleep(0.5)
            bob = connect(port)
            bob.sendall(hello("bob"))
            check(receive(bob, 11) == START, "bob gets the start message")
            check(receive(alice, 11) == START, "alice gets the start message")
            payload = b"\xff\xfe raw \x80\0\0second\0"
            alice.sendall(payload)
            check(receive(bob, len(payload)) == payload, "relay alice to bob byte for byte")
            bob.sendall(b"back\0")
            check(receive(alice, 5) == b"back\0", "relay bob to alice")

            os.makedirs(artifacts, exist_ok=True)
            desktop.x("import", "-window", "root", "-crop", "420x220+0+0", os.path.join(artifacts, "wine-window.png"))

            program.key("ctrl+c")
            token = wait_until(lambda: desktop.x("xclip", "-o", "-selection", "clipboard").strip(), 10, "the clipboard")
            check(re.fullmatch(r"qz4:[!-~]{20}", token) is not None, "the clipboard holds a token: %r" % token)

            bob.close()
            check(receive(alice, 1) == b"", "alice is closed with her peer")
            alice.close()
            wait_until(lambda: b"s : bob *0\r\n" in (program.read("log.txt") or b""), 10, "the disconnect lines")
            status = program.exit_with_ctrl_w()
            check(status != 0, "nonzero exit status, got %d" % status)
            log = program.read("log.txt")
            check(log == b"Start Logging\r\nc : alice *1\r\nm : bob - alice\r\ns : alice *1\r\ns : bob *0\r\n"
                         b"Stop Logging\r\n", "log lines: %r" % log)
        finally:
            program.kill()


def main():
    exe, artifacts = sys.argv[1], sys.argv[2]
    with Desktop() as desktop:
        for test in (first_start_writes_defaults, lambda d, e: serves_pairs_and_logs(d, e, artifacts)):
            test(desktop, exe)
    print("2 passed, 0 failed")


if __name__ == "__main__":
    main()
