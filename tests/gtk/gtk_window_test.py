#!/usr/bin/env python3
"""The Linux desktop window under Xvfb, which this script starts and stops by its process id.

Checks that Ctrl+C and the Copy button put the token (or the plain address with IsShowIP true) on the
clipboard, that a pair of clients relays while the About box is open, and that Ctrl+W ends the program
cleanly with the stop line in the log. A signal while a start-up alert is open (the version check's, or one
shown while the ports are tried) ends the program cleanly: the alert goes with the window and nothing touches
the window afterwards. When no port can be opened the window stays, with the reason on standard error and
in its title. Keeps screenshots as test artifacts. Every wait is bounded."""

import http.server
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from end_to_end import START, VirtualDisplay, check, connect, free_port, hello, receive, wait_until  # noqa: E402

TITLE = "Kestrelmoor version 2.0.7b3"


class Display(VirtualDisplay):
    def __enter__(self):
        super().__enter__()
        self.env["NO_AT_BRIDGE"] = "1"
        return self

    def clipboard(self):
        return self.x("xclip", "-o", "-selection", "clipboard").strip()

    def clear_clipboard(self):
        # xclip stays behind to serve the selection: it must not hold our pipes.
        subprocess.run(["xclip", "-i", "-selection", "clipboard"], env=self.env, timeout=20, input=b"cleared",
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_until(lambda: self.clipboard() == "cleared", 10, "the clipboard to be cleared")


class Program:
    def __init__(self, program, directory, env, settings):
        self.name = os.path.basename(program)
        self.directory = directory
        with open(os.path.join(directory, "kestrelmoor.ini"), "w") as f:
            f.write(settings)
        shutil.copy(program, os.path.join(directory, self.name))
        self.out = open(os.path.join(directory, "stdout.txt"), "w")
        self.process = subprocess.Popen(["./" + self.name], cwd=directory, env=env, stdout=self.out,
                                        stderr=subprocess.STDOUT)

    def read(self, name):
        path = os.path.join(self.directory, name)
        return open(path, "rb").read() if os.path.exists(path) else b""

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait(timeout=10)
        self.out.close()


def alerts(display):
    return display.x("xdotool", "search", "--name", "^Alert$").split()


class VersionServer:
    """Serves a version file that names another version, on the update-check port the test program was built
    with; runs in a thread of this script and is shut down on exit."""

    def __init__(self, port):
        body = "\ufeff9.9.9".encode("utf-16-le")

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        def bind():
            try:
                return http.server.HTTPServer(("127.0.0.1", port), Handler)
            except OSError:  # another suite's version server may hold the port for a moment
                return None
        self.server = wait_until(bind, 30, "port %d for the version server" % port)
        self.thread = threading.Thread(target=self.server.serve_forever)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.server.shutdown()
        self.thread.join(timeout=10)
        self.server.server_close()


def signal_during_start_up_alert(display, program, settings_text, sent, log_expected):
    """Starts the program, waits for its start-up alert, sends the signal, and expects a clean end."""
    # A GLib critical (a freed widget used, say) aborts the program instead of passing unnoticed.
    env = dict(display.env, G_DEBUG="fatal-criticals")
    with tempfile.TemporaryDirectory() as directory:
        window = Program(program, directory, env, settings_text)
        try:
            wait_until(lambda: alerts(display), 20, "the start-up alert")
            window.process.send_signal(sent)
            # The alert goes with the window; a box still open is answered as a user would, so that what
            # the program does after it shows as well.
            deadline = time.monotonic() + 20
            while window.process.poll() is None and time.monotonic() < deadline:
                for box in alerts(display):
                    display.x("xdotool", "windowfocus", "--sync", box, "key", "Return")
                time.sleep(0.2)
            status = window.process.wait(timeout=10)
            output = window.read("stdout.txt")
            check(status == 0, "%s during the alert ends the program with status 0, got %d: %r"
                  % (signal.Signals(sent).name, status, output))
            check(b"CRITICAL" not in output and b"WARNING" not in output, "no GTK complaints: %r" % output)
            check(window.read("log.txt") == log_expected, "log: %r" % window.read("log.txt"))
        finally:
            window.stop()


def exit_during_version_alert(display, program_with_update_check, update_port):
    """The version check's alert is shown while the Application is being built."""
    with VersionServer(update_port):
        signal_during_start_up_alert(display, program_with_update_check,
                                     "[Connect]\nAddress=127.0.0.1\nPort=%d\n[General]\nLogging=1\n" % free_port(),
                                     signal.SIGTERM, b"")


def exit_during_listening_alert(display, program):
    """"アドレスが無効です。" is shown for each port tried; the name is malformed, so no lookup leaves the
    machine."""
    signal_during_start_up_alert(display, program,
                                 "[Connect]\nAddress=bad..host\nPort=%d,%d\n[General]\nLogging=1\n"
                                 % (free_port(), free_port()),
                                 signal.SIGINT, b"Start Logging\r\nStop Logging\r\n")


def busy_port_keeps_the_window(display, program):
    """No port can be opened: the reason on standard error, the note in the title, and the window stays with
    "待ち受けに失敗しました" until the user closes it, as the Windows program does."""
    holder = socket.socket()
    holder.bind(("0.0.0.0", 0))
    holder.listen()
    port = holder.getsockname()[1]
    with holder, tempfile.TemporaryDirectory() as directory:
        window = Program(program, directory, display.env, settings(port, True))
        try:
            title = "^%s - no port of Connect/Port could be opened: not serving$" % re.escape(TITLE)
            wait_until(lambda: display.x("xdotool", "search", "--name", title).split(), 20, "the note in the title")
            time.sleep(0.5)
            check(window.process.poll() is None, "the window stays")
            output = window.read("stdout.txt").decode("utf-8")
            check("port %d: cannot listen: Address already in use\n" % port in output, "the reason: %r" % output)
            window.process.send_signal(signal.SIGTERM)
            check(window.process.wait(timeout=20) == 0, "SIGTERM ends it with status 0")
        finally:
            window.stop()


def settings(port, show_ip):
    return ("[Connect]\nAddress=127.0.0.1\nPort=%d\nIsShowIP=%s\n[General]\nLogging=1\n"
            % (port, "True" if show_ip else "False"))


def console_token(program, port):
    """The token as the console program shows it for the same address and port."""
    with tempfile.TemporaryDirectory() as directory:
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        console = Program(program, directory, env, settings(port, False))
        try:
            line = wait_until(lambda: re.search(rb"address: (qz4:\S+)\n", console.read("stdout.txt")), 10,
                              "the console's token")
            return line.group(1).decode()
        finally:
            console.process.send_signal(signal.SIGTERM)
            console.stop()


def window_test(display, program, artifacts, show_ip):
    port = free_port()
    expected = ("127.0.0.1:%d" % port) if show_ip else console_token(program, port)
    with tempfile.TemporaryDirectory() as directory:
        window = Program(program, directory, display.env, settings(port, show_ip))
        try:
            try:
                win = wait_until(lambda: display.x("xdotool", "search", "--name", "^" + TITLE + "$").split(), 20,
                                 "the window")[0]
            except AssertionError:
                print("program output: %r" % window.read("stdout.txt"))
                raise
            wait_until(lambda: window.read("log.txt") == b"Start Logging\r\n", 10, "the start line")
            time.sleep(0.3)
            display.x("xdotool", "windowfocus", "--sync", win)

            display.clear_clipboard()
            display.x("xdotool", "key", "ctrl+c")
            got = wait_until(lambda: display.clipboard() != "cleared" and display.clipboard(), 10, "Ctrl+C")
            check(got == expected, "Ctrl+C copied %r, expected %r" % (got, expected))

            display.clear_clipboard()
            # The Copy button: 145,31 dialog units and 35 x 14 in size, below the menu bar.
            display.x("xdotool", "mousemove", "--window", win, "244", "85", "click", "1")
            got = wait_until(lambda: display.clipboard() != "cleared" and display.clipboard(), 10, "the Copy button")
            check(got == expected, "the Copy button copied %r, expected %r" % (got, expected))

            os.makedirs(artifacts, exist_ok=True)
            suffix = "address" if show_ip else "token"
            display.x("import", "-window", "root", "-crop", "420x220+0+0",
                      os.path.join(artifacts, "gtk-window-%s.png" % suffix))

            # The About box from the Help menu; it stays open while a pair is matched and relays.
            display.x("xdotool", "key", "alt+h")
            time.sleep(0.3)
            display.x("xdotool", "key", "Return")
            about = wait_until(lambda: display.x("xdotool", "search", "--name", "^バージョン情報$").split(), 10,
                               "the About box")[0]
            alice = connect(port)
            alice.sendall(hello("alice"))
            time.sleep(0.3)
            bob = connect(port)
            bob.sendall(hello("bob"))
            check(receive(bob, 11) == START and receive(alice, 11) == START, "pairing while the About box is open")
            alice.sendall(b"\xffwhile the box is open\0")
            check(receive(bob, 23) == b"\xffwhile the box is open\0", "relay while the About box is open")
            display.x("import", "-window", "root", "-crop", "640x400+0+0",
                      os.path.join(artifacts, "gtk-about-box-%s.png" % suffix))
            check(display.x("xdotool", "search", "--name", "^バージョン情報$").split() == [about], "the box is still open")
            display.x("xdotool", "windowfocus", "--sync", about)
            display.x("xdotool", "key", "Return")
            wait_until(lambda: not display.x("xdotool", "search", "--name", "^バージョン情報$").split(), 10,
                       "the About box to close")
            alice.close()
            bob.close()
            wait_until(lambda: b"s : " in window.read("log.txt"), 10, "the disconnect lines")

            display.x("xdotool", "windowfocus", "--sync", win)
            display.x("xdotool", "key", "ctrl+w")
            status = window.process.wait(timeout=20)
            check(status == 0, "Ctrl+W ends the program with status 0, got %d" % status)
            log = window.read("log.txt")
            check(log.endswith(b"s : bob *0\r\nStop Logging\r\n") or log.endswith(b"s : alice *0\r\nStop Logging\r\n"),
                  "the log ends with the stop line: %r" % log)
        finally:
            window.stop()


def main():
    program, artifacts, program_with_update_check, update_port = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
    tests = (lambda d: window_test(d, program, artifacts, show_ip=False),
             lambda d: window_test(d, program, artifacts, show_ip=True),
             lambda d: exit_during_version_alert(d, program_with_update_check, update_port),
             lambda d: exit_during_listening_alert(d, program),
             lambda d: busy_port_keeps_the_window(d, program))
    with Display() as display:
        for test in tests:
            test(display)
    print("%d passed, 0 failed" % len(tests))


if __name__ == "__main__":
    main()
