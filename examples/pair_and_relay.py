#!/usr/bin/env python3
"""Two players through a Kestrelmoor server: both say hello, both get the start message, and a message of
the first reaches the second byte for byte. Python 3, standard library only; docs/PROTOCOL.md explains
every byte.

    python3 examples/pair_and_relay.py HOST [PORT]

Exits with status 0 when the message arrived as sent, 1 otherwise."""

import socket
import sys

START = b"\x01\x08" + b"02000703" + b"\x00"
CLIENT_VERSION = 0x01000300


def count(number):
    """A count character: the number plus one, as one code unit."""
    return chr(number + 1)


def hello(name, match_key, allow=(), deny=(), no_wait=False, attachable=False):
    """The first message: the three-unit prefix, then the hello body, in UTF-8, ended by NUL."""
    flags = (1 if no_wait else 0) | (2 if attachable else 0)
    body = "%08x%08x%08x" % (match_key, CLIENT_VERSION, 0)
    body += count(len(name)) + count(len(allow)) + count(len(deny)) + count(flags) + name
    for entry in list(allow) + list(deny):
        body += count(len(entry)) + entry
    # The body must be longer than 28 units; one ignored unit at the end makes sure of it.
    body += "!"
    return ("\x01" + "x" + "0" + body).encode("utf-8") + b"\0"


class Messages:
    """Reads NUL-ended messages from a connection, however TCP cuts them."""

    def __init__(self, connection):
        self.connection, self.held = connection, b""

    def next(self):
        while b"\0" not in self.held:
            chunk = self.connection.recv(65536)
            if not chunk:
                raise ConnectionError("the server closed the connection")
            self.held += chunk
        message, _, self.held = self.held.partition(b"\0")
        return message + b"\0"


def main():
    host = sys.argv[1] if len(sys.argv) > 1 else "127.0.0.1"
    port = int(sys.argv[2]) if len(sys.argv) > 2 else 15312
    alice = socket.create_connection((host, port), timeout=10)
    bob = socket.create_connection((host, port), timeout=10)
    with alice, bob:
        alice.sendall(hello("alice", 0xABCD))
        bob.sendall(hello("bob", 0xABCD))
        for name, connection in (("alice", alice), ("bob", bob)):
            start = Messages(connection).next()
            if start != START:
                print("%s: expected the start message, got %r" % (name, start))
                return 1
        message = "こんにちは, bob".encode("utf-8") + b"\0"
        alice.sendall(message)
        got = Messages(bob).next()
        print("bob received %r" % got)
        return 0 if got == message else 1


if __name__ == "__main__":
    sys.exit(main())
