"""What the Python end-to-end tests share: bounded waits, free ports and the client side of the wire."""

import os
import signal
import socket
import subprocess
import time

START = b"\x01\x08" + b"02000703" + b"\x00"


def wait_until(condition, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError("timed out waiting for " + what)


def check(condition, message):
    if not condition:
        raise AssertionError(message)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class PortTaken(Exception):
    """The program under test found its port, free a moment before, taken by another program."""


def lost_its_port(stderr):
    return "cannot listen: Address already in use\n" in stderr and "not serving\n" in stderr


def retried_on_taken_port(test, *args):
    """Runs test(*args), again while its server loses a free port to another program (PortTaken): each run
    picks its ports afresh."""
    for _ in range(19):
        try:
            return test(*args)
        except PortTaken as taken:
            print("the port was taken by another program, run again: %s" % taken)
    return test(*args)


def hello(name, key="0000abcd"):
    body = key + "01000300" + "00000000" + chr(len(name) + 1) + chr(1) + chr(1) + chr(1) + name + "!"
    return ("\x01x0" + body).encode("utf-8") + b"\0"


def connect(port):
    def attempt():
        try:
            return socket.create_connection(("127.0.0.1", port), timeout=10)
        except ConnectionRefusedError:
            return None
    return wait_until(attempt, 20, "the server to listen")


def receive(client, count, timeout=10):
    client.settimeout(timeout)
    data = b""
    while len(data) < count:
        chunk = client.recv(count - len(data))
        if not chunk:
            break
        data += chunk
    return data


class VirtualDisplay:
    """Xvfb on a display number nobody uses, started on entry and stopped by its process id on exit. `env`
    is the environment for programs on it; `x` runs a command there and gives its output."""

    def __enter__(self):
        self.number = next(n for n in range(90, 200) if not os.path.exists("/tmp/.X11-unix/X%d" % n))
        # No server reset between clients: a program starting during a reset would find no display.
        self.xvfb = subprocess.Popen(["Xvfb", ":%d" % self.number, "-screen", "0", "640x400x24", "-nolisten", "tcp",
                                      "-noreset"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.env = dict(os.environ, DISPLAY=":%d" % self.number, LANG="C.UTF-8")
        self.env.pop("WAYLAND_DISPLAY", None)
        wait_until(lambda: os.path.exists("/tmp/.X11-unix/X%d" % self.number), 20, "the X display")
        return self

    def __exit__(self, *exc):
        self.xvfb.send_signal(signal.SIGTERM)
        self.xvfb.wait(timeout=10)

    def x(self, *command):
        return subprocess.run(list(command), env=self.env, timeout=20, capture_output=True, text=True).stdout


def pair_and_relay(port, wait_for_first):
    """Two clients through the server on the port: alice's hello, then (once `wait_for_first()` says the
    server has admitted her) bob's; both get the start message and a message of alice's reaches bob
    byte for byte. Gives nothing; raises on any difference."""
    alice = connect(port)
    bob = None
    try:
        alice.sendall(hello("alice"))
        wait_until(wait_for_first, 10, "alice to be admitted")
        bob = connect(port)
        bob.sendall(hello("bob"))
        check(receive(bob, 11) == START and receive(alice, 11) == START, "both clients get the start message")
        message = b"\xffrelayed as sent\0"
        alice.sendall(message)
        got = receive(bob, len(message))
        check(got == message, "relayed %r, expected %r" % (got, message))
    finally:
        alice.close()
        if bob is not None:
            bob.close()
