"""What the Python end-to-end tests share: bounded waits, free ports and the client side of the wire."""

import socket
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
