#!/usr/bin/env python3
"""The hand-over of a program run by hand, end to end: SIGUSR2 starts a new run of the program, which takes
every client over. Pairs stream numbered messages both ways through it (one with a reader that does not
read meanwhile), a player waits and one is attached: every message arrives once and in order, nobody sees
an end of stream or a reset, and the waiting player pairs with a newcomer afterwards. Before that, a
successor that exits at once leaves the program serving everything. Every program this test starts is
stopped by its process group; every wait is bounded."""

import os
import select
import signal
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from end_to_end import START, check, free_port, receive, wait_until  # noqa: E402

PAIRS = 20
NO_WAIT, ATTACHABLE = 1, 2


def hello(name, key="0000abcd", flags=0, allow=()):
    body = key + "01000300" + "00000000" + chr(len(name) + 1) + chr(len(allow) + 1) + chr(1) + chr(flags + 1)
    body += name + "".join(chr(len(a) + 1) + a for a in allow) + "!"
    return ("\x01x0" + body).encode("utf-8") + b"\0"


def join(port, name, **fields):
    client = socket.create_connection(("127.0.0.1", port), timeout=10)
    client.sendall(hello(name, **fields))
    return client


def group_members(group):
    members = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                stat = open("/proc/%s/stat" % entry).read()
            except OSError:
                continue
            fields = stat.rsplit(")", 1)[1].split()
            if int(fields[2]) == group and fields[0] != "Z":
                members.append(int(entry))
    return members


class Stream:
    """One direction of a pair: numbered messages sent as fast as the socket takes them, and checked as
    they arrive, each once and in order."""

    def __init__(self, tag, sender, reader):
        self.tag, self.sender, self.reader = tag, sender, reader
        self.sent = 0
        self.out = b""
        self.received = 0
        self.partial = b""
        self.ended = None

    def message(self, number):
        return b"%s-%06d-" % (self.tag, number) + bytes(range(33, 120)) * (number % 5) + b"\0"

    def pump_out(self, more):
        if not self.out and more:
            self.out = b"".join(self.message(self.sent + i) for i in range(20))
            self.sent += 20
        if self.out:
            try:
                self.out = self.out[self.sender.send(self.out, socket.MSG_DONTWAIT):]
            except BlockingIOError:
                pass

    def pump_in(self):
        try:
            chunk = self.reader.recv(1 << 16, socket.MSG_DONTWAIT)
        except BlockingIOError:
            return
        except OSError as error:
            self.ended = "reset: %s" % error
            return
        if not chunk:
            self.ended = "end of stream"
            return
        messages = (self.partial + chunk).split(b"\0")
        self.partial = messages.pop()
        for message in messages:
            expected = self.message(self.received)[:-1]
            check(message == expected, "%s: got %r, expected %r" % (self.tag, message[:40], expected[:40]))
            self.received += 1


def run_streams(streams, seconds, slow=None):
    """Streams for the time; the slow reader reads nothing while it lasts."""
    until = time.monotonic() + seconds
    while time.monotonic() < until:
        select.select([s.reader for s in streams if s is not slow], [], [], 0.005)
        for s in streams:
            s.pump_out(True)
            if s is not slow:
                s.pump_in()
            check(s.ended is None, "%s: %s" % (s.tag, s.ended))


def finish_streams(streams):
    """No new messages; everything sent arrives."""
    deadline = time.monotonic() + 20
    while any(s.out or s.received < s.sent for s in streams) and time.monotonic() < deadline:
        select.select([s.reader for s in streams], [], [], 0.01)
        for s in streams:
            s.pump_out(False)
            s.pump_in()
            check(s.ended is None, "%s: %s" % (s.tag, s.ended))
    for s in streams:
        check(s.received == s.sent, "%s: %d of %d messages arrived" % (s.tag, s.received, s.sent))


def start(program, directory, env):
    """The program serving on a port that was free a moment ago; another port when that one was taken
    meanwhile. Gives the process, the port and its output files."""
    for _ in range(5):
        port = free_port()
        settings = os.path.join(directory, "relay.ini")
        with open(settings, "w") as f:
            f.write("[Connect]\nAddress=127.0.0.1\nPort=%d\nIsShowIP=1\n[General]\nLogging=true\n" % port)
        out = open(os.path.join(directory, "stdout.txt"), "wb")
        err = open(os.path.join(directory, "stderr.txt"), "wb")
        server = subprocess.Popen([program, "--console", "-s", settings, "-l", directory, "--control-socket",
                                   os.path.join(directory, "control")], cwd=directory, stdout=out, stderr=err,
                                  env=env, start_new_session=True)
        listening = wait_until(lambda: server.poll() is not None or
                               b"count: 0\n" in open(os.path.join(directory, "stdout.txt"), "rb").read(), 10,
                               "the server to listen or end")
        if server.poll() is None and listening:
            return server, port, out, err
        server.wait(timeout=10)
        out.close()
        err.close()
        if os.path.exists(os.path.join(directory, "log.txt")):
            os.remove(os.path.join(directory, "log.txt"))
    raise AssertionError("no port could be listened on")


def main(program):
    with tempfile.TemporaryDirectory() as directory:
        # The successor the program is pointed at: first one that exits at once, then the program itself.
        successor = os.path.join(directory, "successor")
        with open(successor, "w") as f:
            f.write("#!/bin/sh\nexit 3\n")
        os.chmod(successor, 0o755)
        env = dict(os.environ, LANG="C.UTF-8", KESTRELMOOR_SUCCESSOR=successor)
        for name in ("DISPLAY", "WAYLAND_DISPLAY", "INVOCATION_ID"):
            env.pop(name, None)
        first, port, out, err = start(program, directory, env)
        clients = []
        try:
            streams = []
            for i in range(PAIRS):
                a = join(port, "a%d" % i, key="%08x" % (i + 1))
                time.sleep(0.01)
                b = join(port, "b%d" % i, key="%08x" % (i + 1))
                check(receive(a, 11) == START and receive(b, 11) == START, "pair %d starts" % i)
                clients += [a, b]
                streams += [Stream(b"a%d" % i, a, b), Stream(b"b%d" % i, b, a)]
            waiting = join(port, "waiting", key="00000fff")
            host = join(port, "host", key="00000eee", flags=ATTACHABLE)
            guest = join(port, "guest", key="00000eee", flags=ATTACHABLE)
            check(receive(host, 11) == START and receive(guest, 11) == START, "the attachable pair starts")
            watcher = join(port, "watcher", key="00000eee", flags=NO_WAIT, allow=("host",))
            clients += [waiting, host, guest, watcher]
            for s in streams:
                s.reader.setblocking(False)
                s.sender.setblocking(False)

            # A successor that exits at once: the program serves on, and says why.
            run_streams(streams, 0.3)
            first.send_signal(signal.SIGUSR2)
            run_streams(streams, 0.5)
            wait_until(lambda: "hand-over failed" in open(os.path.join(directory, "stderr.txt")).read(), 10,
                       "the failure to be said")
            check(first.poll() is None, "the program serves on")
            run_streams(streams, 0.3)

            # The real successor: streams go on through it, the slow reader reads nothing meanwhile.
            with open(successor, "w") as f:
                f.write("#!/bin/sh\nexec '%s' \"$@\"\n" % program)
            slow = streams[0]
            first.send_signal(signal.SIGUSR2)
            started = time.monotonic()
            while first.poll() is None and time.monotonic() - started < 10:
                run_streams(streams, 0.05, slow)
            check(first.poll() == 0, "the first program ends once it has handed over, status %r" % first.poll())
            check(len(group_members(first.pid)) == 1, "one successor serves")
            run_streams(streams, 0.5)
            finish_streams(streams)
            # The successor answers the status command on the same socket, with the same players.
            control = os.path.join(directory, "control")

            def status():
                return subprocess.run([program, "--status=" + control], capture_output=True, text=True,
                                      timeout=10, env=env).stdout
            listed = wait_until(lambda: "waiting" in status() and status(), 10, "the successor's status")
            check(all(name in listed for name in ("waiting", "host", "guest", "watcher", "a19", "b19")),
                  "the status lists the same players: %r" % listed)

            # Nobody was closed: the waiting player pairs with a newcomer, the watcher still hangs on.
            newcomer = join(port, "newcomer", key="00000fff")
            clients.append(newcomer)
            check(receive(newcomer, 11) == START and receive(waiting, 11) == START, "the waiting player pairs")
            watcher.settimeout(0.2)
            try:
                check(watcher.recv(1) != b"", "the watcher is not closed")
            except socket.timeout:
                pass
            host.close()
            check(receive(watcher, 1, timeout=10) == b"", "the watcher goes with its host")
            log = open(os.path.join(directory, "log.txt"), "rb").read()
            check(log.count(b"Start Logging") == 1 and b"Stop Logging" not in log, "one log: %r" % log[-200:])
            check(b"m : newcomer - waiting" in log, "the successor writes the log on")
        finally:
            for client in clients:
                client.close()
            for pid in group_members(first.pid):
                os.kill(pid, signal.SIGTERM)
            wait_until(lambda: not group_members(first.pid), 10, "every program to end")
            if first.poll() is None:
                first.wait(timeout=10)
            out.close()
            err.close()
        log = open(os.path.join(directory, "log.txt"), "rb").read()
        check(log.endswith(b"Stop Logging\r\n") and log.count(b"Stop Logging") == 1, "stopped once: %r" % log[-80:])


if __name__ == "__main__":
    main(sys.argv[1])
    print("hand-over: ok")
