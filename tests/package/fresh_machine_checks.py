#!/usr/bin/env python3
"""Waits for `scripts/run --console` in the fresh container to install, build and listen (standard output
shows the count), then pairs two clients through it and relays a message.
Usage: fresh_machine_checks.py STDOUT_FILE STDERR_FILE PORT"""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from end_to_end import check, pair_and_relay, wait_until  # noqa: E402

# Installing the build packages and building take minutes on a fresh machine.
INSTALL_AND_BUILD_SECONDS = 900


def main():
    stdout_path, stderr_path, port = sys.argv[1], sys.argv[2], int(sys.argv[3])
    stdout = lambda: open(stdout_path, encoding="utf-8", errors="replace").read()  # noqa: E731
    wait_until(lambda: "count: 0\n" in stdout() or "待ち受けに失敗しました" in stdout(),
               INSTALL_AND_BUILD_SECONDS, "scripts/run to install, build and listen")
    check("count: 0\n" in stdout(), "the program did not listen")
    check("Installing: " in stdout(), "scripts/run said what it installs")
    pair_and_relay(port, lambda: "count: 1\n" in stdout())
    print("fresh machine test: scripts/run installed what it needs, built, and served a pair")


if __name__ == "__main__":
    main()
