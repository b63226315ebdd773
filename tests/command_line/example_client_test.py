#!/usr/bin/env python3
"""The example client of docs/PROTOCOL.md against the built server: it pairs its two players and relays
its message, and the server counts and logs them as it does for any client."""

import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from end_to_end import check, free_port, retried_on_taken_port, wait_until  # noqa: E402
from command_line_test import Server  # noqa: E402


def pairs_and_relays(program, example):
    with tempfile.TemporaryDirectory() as directory:
        port = free_port()
        with open(os.path.join(directory, "relay.ini"), "w") as f:
            f.write("[Connect]\nAddress=127.0.0.1\nPort=%d\nIsShowIP=1\n[General]\nLogging=1\n" % port)
        server = Server(program, directory, ["--console", "--settings", "relay.ini", "--log-dir", directory])
        try:
            server.wait_for("count: 0\n")
            done = subprocess.run([sys.executable, example, "127.0.0.1", str(port)], capture_output=True,
                                  text=True, timeout=30)
            check(done.returncode == 0, "the example failed: %s%s" % (done.stdout, done.stderr))
            log = os.path.join(directory, "log.txt")
            wait_until(lambda: open(log, "rb").read().count(b"s : ") == 2, 10, "both players to leave")
        finally:
            status = server.stop()
        check(status == 0, "the server ends with status 0, got %r" % status)
        lines = open(os.path.join(directory, "log.txt"), "rb").read().split(b"\r\n")
        check(lines[:3] == [b"Start Logging", b"c : alice *1", b"m : bob - alice"] or
              lines[:3] == [b"Start Logging", b"c : bob *1", b"m : alice - bob"], "the log: %r" % lines)


def main():
    retried_on_taken_port(pairs_and_relays, os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2]))
    print("example client: passed")


if __name__ == "__main__":
    main()
