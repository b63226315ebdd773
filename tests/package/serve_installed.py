#!/usr/bin/env python3
"""The installed program as the systemd unit runs it: on the console, as an unprivileged user, with a copy
of the packaged settings that is root's and readable by the user's group alone, in a directory of root's,
as the unit's privileged step leaves it, and the log in a directory of its own. Two
clients are paired and relayed; SIGTERM ends it with status 0 and the stop line. The program is stopped
by its process id whatever happens. Usage: serve_installed.py PROGRAM EXAMPLE_SETTINGS WORK_DIRECTORY"""

import os
import pwd
import re
import signal
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from end_to_end import check, free_port, pair_and_relay, wait_until  # noqa: E402


def main():
    program, example, work = sys.argv[1:4]
    nobody = pwd.getpwnam("nobody")
    os.chmod(work, 0o755)
    settings_dir = os.path.join(work, "etc")
    logs = os.path.join(work, "log")
    os.mkdir(settings_dir)
    os.mkdir(logs)
    os.chown(logs, nobody.pw_uid, nobody.pw_gid)

    # The packaged example as it is, but on a free port and with the log on.
    port = free_port()
    text = open(example).read()
    text, ports = re.subn(r"(?m)^Port=15312$", "Port=%d" % port, text)
    text, logging = re.subn(r"(?m)^;Logging=true$", "Logging=true", text)
    check(ports == 1 and logging == 1, "the example settings have Port=15312 and ;Logging=true")
    settings = os.path.join(settings_dir, "kestrelmoor.ini")
    with open(settings, "w") as f:
        f.write(text)
    os.chown(settings, 0, nobody.pw_gid)
    os.chmod(settings, 0o640)
    os.chmod(settings_dir, 0o755)

    out_path = os.path.join(work, "stdout.txt")
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    with open(out_path, "wb") as out, open(os.path.join(work, "stderr.txt"), "wb") as err:
        server = subprocess.Popen(["setpriv", "--reuid=%d" % nobody.pw_uid, "--regid=%d" % nobody.pw_gid,
                                   "--clear-groups", program, "--console", "--settings", settings,
                                   "--log-dir", logs], cwd="/", env=env, stdout=out, stderr=err)
        try:
            stdout = lambda: open(out_path, encoding="utf-8").read()  # noqa: E731
            wait_until(lambda: "count: 0\n" in stdout(), 10, "the installed program to listen")
            check("address: qz4:" in stdout(), "the packaged settings show the token: %r" % stdout())
            pair_and_relay(port, lambda: "count: 1\n" in stdout())
            wait_until(lambda: stdout().endswith("count: 0\n"), 10, "both clients to be removed")
            server.send_signal(signal.SIGTERM)
            status = server.wait(timeout=10)
        finally:
            if server.poll() is None:
                server.kill()
                server.wait(timeout=10)
    check(status == 0, "SIGTERM ends the installed program with status 0, got %d" % status)
    log = open(os.path.join(logs, "log.txt"), "rb").read()
    check(log.startswith(b"Start Logging\r\nc : alice *1\r\nm : bob - alice\r\n") and
          log.endswith(b"Stop Logging\r\n"), "the log: %r" % log)
    check(open(settings).read() == text, "the read-only settings are unchanged")
    # The packaged settings leave Address empty: a host whose name maps to loopback is told which address
    # players get instead, and nothing else may be said.
    said = [line for line in open(os.path.join(work, "stderr.txt")).read().splitlines()
            if not line.startswith("this machine's name ")]
    check(said == [], "nothing on standard error but the advertised address: %r" % said)
    print("package test: the installed program paired and relayed two clients")


if __name__ == "__main__":
    main()
