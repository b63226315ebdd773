#!/usr/bin/env python3
"""kestrelmoor.exe end to end under Wine, on a virtual X display that this script starts and stops.

Checks the settings written on a first start, pairing with the start message, byte-exact relay, the log
lines (a name's characters that the ANSI code page lacks written as its default character, never as a
look-alike), that the whole status panel fits the window, Ctrl+C putting the token on the clipboard, Ctrl+W ending
the program with the stop line, that clients dropped by the input and output caps are closed silently
(no alert on the host's desktop) while new clients go on being served, that a partner reading late gets
every byte and an orderly end, and that clients that keep connecting and closing do not stall a healthy
pair. Keeps a screenshot of the window.
Every wait is bounded; the display, the Wine prefix and the program are stopped by their process ids (or
wineserver -k) whatever happens."""

import multiprocessing
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from end_to_end import START, VirtualDisplay, check, connect, free_port, hello, receive, wait_until  # noqa: E402

WINE = "/usr/lib/wine/wine64"
TITLE = "Kestrelmoor version 2.0.7b3"


# IPA P Gothic has the metrics of the dialog's own font, so the dialog units come out as on Windows. A face
# with taller lines (Noto Sans CJK JP) enlarges them and the panel no longer fits the window.
FACE = "IPAPGothic"


class Desktop(VirtualDisplay):
    """A virtual display plus a fresh Wine prefix, with the Japanese UI fonts mapped to IPA P Gothic."""

    def __enter__(self):
        super().__enter__()
        self.prefix = tempfile.mkdtemp(prefix="kestrelmoor-wine.")
        self.env.update(WINEPREFIX=self.prefix, WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=")
        subprocess.run([WINE, "wineboot", "-i"], env=self.env, timeout=180, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        for face in ("ＭＳ Ｐゴシック", "Tahoma", "MS Shell Dlg"):
            subprocess.run([WINE, "reg", "add", r"HKCU\Software\Wine\Fonts\Replacements", "/v", face, "/t",
                            "REG_SZ", "/d", FACE, "/f"], env=self.env, timeout=60,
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

    def alerts(self):
        """The alert boxes open on the desktop ("Lost Connection" and the like are titled Alert)."""
        return self.desktop.x("xdotool", "search", "--name", "^Alert$").split()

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


def check_panel_fits(desktop, panel_fit):
    """The helper finds the window by its title and measures the panel's controls against its client area."""
    result = subprocess.run([WINE, panel_fit], env=desktop.env, timeout=60, capture_output=True, text=True)
    check(result.returncode == 0, "the status panel fits the window:\n" + result.stdout)


def start_logging_program(desktop, exe, directory, port, connect_settings=b""):
    """The program on the port with logging on, once its window is up and its log started."""
    with open(os.path.join(directory, "kestrelmoor.ini"), "wb") as f:
        f.write(b"[Connect]\r\nAddress=127.0.0.1\r\nPort=%d\r\nIsShowIP=False\r\n%s[General]\r\nLogging=1\r\n"
                % (port, connect_settings))
    program = Program(desktop, exe, directory)
    try:
        wait_until(program.window, 60, "the window")
        wait_until(lambda: program.read("log.txt") == b"Start Logging\r\n", 20, "the start line")
    except BaseException:
        program.kill()
        raise
    return program


def serves_pairs_and_logs(desktop, exe, artifacts, panel_fit):
    port = free_port()
    with tempfile.TemporaryDirectory() as directory:
        program = start_logging_program(desktop, exe, directory, port)
        try:
            check_panel_fits(desktop, panel_fit)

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


def pair(port, first, second):
    """Two clients admitted one after the other, paired, and relaying one message each way."""
    a = connect(port)
    a.sendall(hello(first))
    time.sleep(0.3)
    b = connect(port)
    b.sendall(hello(second))
    check(receive(b, 11) == START and receive(a, 11) == START, "%s and %s get the start message" % (first, second))
    return a, b


def check_relays(a, b, what):
    a.sendall(b"ping\0")
    check(receive(b, 5) == b"ping\0", what + ": relays one way")
    b.sendall(b"pong\0")
    check(receive(a, 5) == b"pong\0", what + ": relays the other way")


def closed_by_server(client, timeout=20):
    """True once the server has closed the client: its reads end (a reset counts)."""
    client.settimeout(timeout)
    try:
        while client.recv(65536):
            pass
    except ConnectionResetError:
        pass
    except socket.timeout:
        return False
    return True


def sends_unterminated(port):
    """1.5 MiB without a NUL before any hello: past the 64 KiB a client may hold before its hello. No log
    line: it was never admitted."""
    client = connect(port)
    try:
        client.sendall(b"a" * (1536 * 1024))
    except (BrokenPipeError, ConnectionResetError):
        pass
    check(closed_by_server(client), "the client that sent 1.5 MiB without a NUL is closed")
    client.close()
    return b""


def rejects_a_hello_behind_a_bad_first_message(port):
    """A first message that fails its prefix test, with a valid hello behind it in the same send and more
    than one recv's worth of bytes: the client is closed and the hello is never admitted."""
    client = connect(port)
    client.sendall(b"\x07" + b"j" * 2000 + b"\0" + hello("sneak"))
    check(closed_by_server(client), "the client with a rejected first message is closed")
    client.close()
    return b""


def floods_a_reader_that_never_reads(port):
    """A pair where one side never reads while the other sends: the sender is held back, and the relay fails
    once the reader has taken nothing for the stall timeout (1 s here); the reader is reset."""
    flooder = connect(port)
    flooder.sendall(hello("flooder"))
    time.sleep(0.3)
    sleeper = socket.socket()
    sleeper.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    sleeper.settimeout(10)
    sleeper.connect(("127.0.0.1", port))
    sleeper.sendall(hello("sleeper"))
    check(receive(flooder, 11) == START, "the flooder is paired")
    flooder.settimeout(20)
    message = b"f" * 65535 + b"\0"
    sent = 0
    try:
        for _ in range(512):  # 32 MiB at most
            flooder.sendall(message)
            sent += len(message)
    except (BrokenPipeError, ConnectionResetError):
        pass
    check(sent < 32 << 20, "the flooder is held back: %d bytes went out before the relay failed" % sent)
    check(closed_by_server(flooder), "the flooder is closed once the reader stalled")
    check(closed_by_server(sleeper), "the reader that never read is closed with it")
    flooder.close()
    sleeper.close()
    return b"c : flooder *1\r\nm : sleeper - flooder\r\ns : sleeper *1 x\r\ns : flooder *0 x\r\n"


def drops_overflowing_clients_silently(desktop, exe):
    """Each cap drops its client without a box on the host's desktop, and a new pair is served at once."""
    port = free_port()
    with tempfile.TemporaryDirectory() as directory:
        program = start_logging_program(desktop, exe, directory, port, b"StallTimeout=1\r\n")
        try:
            for case, names in ((sends_unterminated, ("ann", "ben")),
                                (rejects_a_hello_behind_a_bad_first_message, ("eve", "fay")),
                                (floods_a_reader_that_never_reads, ("cat", "dan"))):
                before = len(program.read("log.txt"))
                lines = case(port)
                wait_until(lambda: program.read("log.txt")[before:] == lines, 20, case.__name__ + ": its log lines")
                # The new clients connect while what the dropped socket left in the queue may still be there:
                # they can get its handle value.
                a, b = pair(port, *names)
                check_relays(a, b, case.__name__ + ": the pair after the drop")
                time.sleep(1)
                check(program.alerts() == [], case.__name__ + ": no alert box on the desktop")
                a.close()
                b.close()
                wait_until(lambda: program.read("log.txt").endswith(b" *0\r\n"), 20, case.__name__ + ": the pair leaves")
                log = program.read("log.txt")[before:]
                admitted = b"c : %s *1\r\nm : %s - %s\r\n" % (names[0].encode(), names[1].encode(), names[0].encode())
                check(log.startswith(lines + admitted), case.__name__ + ": log lines %r" % log)
            check(program.alerts() == [], "no alert box on the desktop")
            status = program.exit_with_ctrl_w()
            check(status != 0, "nonzero exit status, got %d" % status)
        finally:
            program.kill()


# Names whose characters code page 1252 (Wine's ANSI code page here) may lack, and what the log must hold:
# the code page's own characters unchanged, every other character one default character "?", never a
# look-alike. A character beyond the basic plane is one character, though two UTF-16 units.
NAMES_IN_THE_LOG = (
    ("\uff10", b"?"),                   # fullwidth digit zero, not 0
    ("\uff21\uff22", b"??"),            # fullwidth letters, not AB
    ("\uff21\uff24\uff2d\uff29\uff2e", b"?????"),  # not ADMIN
    ("\u0101", b"?"),                   # a with macron, not a
    ("\u0161\u0107", b"\x9a?"),         # s with caron is in 1252; c with acute is not
    ("\u00e9", b"\xe9"),                 # e with acute is in 1252
    ("\u3042", b"?"),                   # hiragana a
    ("\U0001f600", b"?"),               # beyond the basic plane
    ("a\U0001f600b", b"a?b"),
)


def hello_in_units(name):
    """The hello, with the name's length in UTF-16 units, as the protocol counts it."""
    units = len(name.encode("utf-16-le")) // 2
    body = "0000abcd" + "01000300" + "00000000" + chr(units + 1) + chr(1) + chr(1) + chr(1) + name + "!"
    return ("\x01x0" + body).encode("utf-8") + b"\0"


def logs_characters_the_code_page_lacks_as_its_default(desktop, exe):
    port = free_port()
    with tempfile.TemporaryDirectory() as directory:
        program = start_logging_program(desktop, exe, directory, port)
        try:
            for name, written in NAMES_IN_THE_LOG:
                before = len(program.read("log.txt"))
                client = connect(port)
                client.sendall(hello_in_units(name))
                for line in (b"c : " + written + b" *1\r\n", b"s : " + written + b" *0\r\n"):
                    if line.startswith(b"s"):
                        client.close()
                    try:
                        wait_until(lambda: program.read("log.txt")[before:] == line, 20, "%r as %r" % (name, line))
                    except AssertionError:
                        raise AssertionError("%r: the log has %r, expected %r" % (name, program.read("log.txt")[before:],
                                                                                   line))
                    before += len(line)
            program.exit_with_ctrl_w()
        finally:
            program.kill()


def receive_to_end(client, timeout=60):
    """Everything the client gets until the end of its stream, and whether that end was a reset."""
    client.settimeout(timeout)
    data = bytearray()
    try:
        while True:
            chunk = client.recv(65536)
            if not chunk:
                return bytes(data), False
            data += chunk
    except ConnectionResetError:
        return bytes(data), True


def partner_that_reads_late_gets_every_byte(desktop, exe):
    """A sends 1 MiB as 1 KiB messages and closes; B starts reading half a second later. B gets every byte,
    then an orderly end of stream, not a reset."""
    port = free_port()
    with tempfile.TemporaryDirectory() as directory:
        program = start_logging_program(desktop, exe, directory, port)
        try:
            leaver, late = pair(port, "leaver", "late")
            messages = b"".join(bytes([1 + i % 250]) * 1023 + b"\0" for i in range(1024))

            def send_and_leave():
                leaver.sendall(messages)
                leaver.close()
            sender = threading.Thread(target=send_and_leave)
            sender.start()
            time.sleep(0.5)
            arrived, reset = receive_to_end(late)
            sender.join(timeout=60)
            check(not reset, "the late reader's stream ends in order, not with a reset")
            check(arrived == messages, "the late reader gets every byte: %d of %d, %d lost"
                  % (len(arrived), len(messages), len(messages) - len(arrived)))
            late.close()
            wait_until(lambda: program.read("log.txt").endswith(b"s : late *1\r\ns : leaver *0\r\n"), 20,
                       "the disconnect lines")
            check(program.alerts() == [], "no alert box on the desktop")
            program.exit_with_ctrl_w()
        finally:
            program.kill()


def reader_that_starts_late_gets_every_byte(desktop, exe):
    """A sends 48 MiB of numbered 1 KiB messages as fast as the relay takes them; B starts reading 8 s later.
    A is held back meanwhile, the relay does not fail, and B gets every message once, in order."""
    port = free_port()
    with tempfile.TemporaryDirectory() as directory:
        program = start_logging_program(desktop, exe, directory, port)
        try:
            sender, late = pair(port, "sender", "late")
            messages = b"".join(b"%d:" % i + b"m" * (1023 - len(b"%d:" % i)) + b"\0" for i in range(48 * 1024))
            sending = threading.Thread(target=sender.sendall, args=(messages,))
            sending.start()
            time.sleep(8)
            late.settimeout(120)
            arrived = bytearray()
            while len(arrived) < len(messages):
                chunk = late.recv(1 << 20)
                if not chunk:
                    break
                arrived += chunk
            sending.join(timeout=60)
            check(bytes(arrived) == messages, "the late reader gets every byte in order: %d of %d"
                  % (len(arrived), len(messages)))
            check(b" x" not in program.read("log.txt"), "the relay did not fail")
            sender.close()
            late.close()
            wait_until(lambda: program.read("log.txt").endswith(b" *0\r\n"), 20, "the pair leaves")
            check(program.alerts() == [], "no alert box on the desktop")
            program.exit_with_ctrl_w()
        finally:
            program.kill()


def round_trips(a, b, count):
    """The pair's round-trip times in seconds, one small message at a time."""
    times = []
    for _ in range(count):
        started = time.perf_counter()
        a.sendall(b"ping\0")
        check(receive(b, 5) == b"ping\0", "the healthy pair relays")
        times.append(time.perf_counter() - started)
    return times


def p99(times):
    return sorted(times)[int(len(times) * 0.99)]


def churn(port, with_hello, going, stop):
    """Connects, says hello or not, and closes, about a hundred times a second, until told to stop. Every
    socket call of the program under Wine goes through the one wineserver process: a loop without a pause
    would measure how fast that serves two programs at once, not whether a close stalls the window's thread
    (with the 20 ms pauses of old, a hundred closes a second would take two seconds of every second). At the
    lowest priority, so that it does not take the healthy pair's own CPU on shared cores."""
    os.nice(19)
    name = 0
    while not stop.is_set():
        if not going.wait(0.05):
            continue
        time.sleep(0.01)
        try:
            client = socket.create_connection(("127.0.0.1", port), timeout=10)
            if with_hello:
                name += 1
                client.sendall(hello("churn%d" % name, "00000777"))
            client.close()
        except OSError:
            pass


def closing_clients_do_not_stall_a_healthy_pair(desktop, exe):
    """A client looping connect, hello, close and another looping connect, close beside a healthy pair: the
    pair's round-trip p99 stays within 5 times what it is without them, measured in the same run. The
    phases with and without them take turns, so that load from elsewhere on the machine falls on both."""
    port = free_port()
    with tempfile.TemporaryDirectory() as directory:
        program = start_logging_program(desktop, exe, directory, port)
        try:
            a, b = pair(port, "steady", "partner")
            round_trips(a, b, 50)  # warm up
            # Processes of their own: threads of this one would share the interpreter's lock with the timing.
            going, stop = multiprocessing.Event(), multiprocessing.Event()
            churners = [multiprocessing.Process(target=churn, args=(port, with_hello, going, stop))
                        for with_hello in (True, False)]
            for process in churners:
                process.start()
            quiet, busy = [], []
            try:
                for _ in range(6):
                    going.clear()
                    time.sleep(0.2)
                    quiet += round_trips(a, b, 250)
                    going.set()
                    time.sleep(0.2)
                    busy += round_trips(a, b, 250)
                quiet, busy = p99(quiet), p99(busy)
            finally:
                stop.set()
                for process in churners:
                    process.join(timeout=30)
                    if process.is_alive():
                        process.kill()
            churned = program.read("log.txt").count(b"c : churn")
            print("healthy pair's round-trip p99: %.2f ms alone, %.2f ms beside closing clients (%.1fx), "
                  "%d hellos among them" % (quiet * 1000, busy * 1000, busy / quiet, churned))
            check(churned >= 50, "the closing clients were admitted %d times" % churned)
            check(busy <= 5 * quiet, "p99 beside closing clients %.2f ms, alone %.2f ms" % (busy * 1000, quiet * 1000))
            a.close()
            b.close()
            program.exit_with_ctrl_w()
        finally:
            program.kill()


def main():
    exe, artifacts, panel_fit = sys.argv[1], sys.argv[2], sys.argv[3]
    tests = (first_start_writes_defaults, lambda d, e: serves_pairs_and_logs(d, e, artifacts, panel_fit),
             drops_overflowing_clients_silently, logs_characters_the_code_page_lacks_as_its_default,
             partner_that_reads_late_gets_every_byte, reader_that_starts_late_gets_every_byte,
             closing_clients_do_not_stall_a_healthy_pair)
    with Desktop() as desktop:
        for test in tests:
            test(desktop, exe)
    print("%d passed, 0 failed" % len(tests))


if __name__ == "__main__":
    main()
