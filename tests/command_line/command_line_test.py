#!/usr/bin/env python3
"""The Linux program's command line, end to end: --help, --version and misuse answer without starting
anything; --settings, --log-dir and --console change where the files are and which front end runs; a
settings file the program may not write is used as it is. Every program this test starts is stopped by
its process id; every wait is bounded."""

import os
import pwd
import shutil
import signal
import stat
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from end_to_end import (VirtualDisplay, PortTaken, check, free_port, lost_its_port, pair_and_relay,  # noqa: E402
                        retried_on_taken_port, wait_until)

DEFAULTS = "[Connect]\nAddress=\nPort=15312\nIsShowIP=False\n"
HINT = "Try 'kestrelmoor --help' for more information.\n"


def console_env():
    return {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}


class Server:
    """The program serving in `directory` (its working directory), output in files there."""

    def __init__(self, program, directory, args, env=None, prefix=()):
        self.directory = directory
        self.out = open(os.path.join(directory, "stdout.txt"), "wb")
        self.err = open(os.path.join(directory, "stderr.txt"), "wb")
        self.process = subprocess.Popen(list(prefix) + [program] + args, cwd=directory, stdout=self.out,
                                        stderr=self.err, env=env if env is not None else console_env())

    def stdout(self):
        return open(os.path.join(self.directory, "stdout.txt"), encoding="utf-8").read()

    def stderr(self):
        return open(os.path.join(self.directory, "stderr.txt"), encoding="utf-8").read()

    def wait_for(self, text):
        try:
            wait_until(lambda: text in self.stdout() or lost_its_port(self.stderr()), 10, repr(text))
        except AssertionError:
            print("stdout: %r\nstderr: %r" % (self.stdout(), self.stderr()))
            raise
        if text not in self.stdout():
            raise PortTaken(self.stderr().strip())

    def stop(self):
        """SIGTERM, as a service manager ends it; gives the exit status."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        try:
            return self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait(timeout=10)
            return None
        finally:
            self.out.close()
            self.err.close()


def answers_without_starting(program):
    """Help, version and every misuse: the right stream and status, and nothing written anywhere."""
    cases = [
        (["--help"], 0, "Usage: kestrelmoor [OPTION]...\n", None),
        (["-h", "--bogus"], 2, "", "kestrelmoor: unknown option '--bogus'\n" + HINT),
        (["--version"], 0, "kestrelmoor 2.0.7b3\n", ""),
        (["-V", "--console"], 0, "kestrelmoor 2.0.7b3\n", ""),
        (["--bogus"], 2, "", "kestrelmoor: unknown option '--bogus'\n" + HINT),
        (["-x"], 2, "", "kestrelmoor: unknown option '-x'\n" + HINT),
        (["--settings"], 2, "", "kestrelmoor: option '--settings' needs an argument\n" + HINT),
        (["--console", "-l"], 2, "", "kestrelmoor: option '-l' needs an argument\n" + HINT),
        (["now"], 2, "", "kestrelmoor: unexpected argument 'now'\n" + HINT),
    ]
    for args, status, out, err in cases:
        with tempfile.TemporaryDirectory() as directory:
            copy = os.path.join(directory, "kestrelmoor")
            shutil.copy(program, copy)
            # A display is there: an answer must not open a window (nor wait for one to open).
            env = dict(console_env(), DISPLAY=":1023")
            done = subprocess.run([copy, "--log-dir", directory] + args, cwd=directory, env=env,
                                  capture_output=True, text=True, timeout=20)
            what = " ".join(args)
            check(done.returncode == status, "%s: status %d, expected %d" % (what, done.returncode, status))
            check(done.stdout.startswith(out) and (out or done.stdout == ""), "%s: stdout %r" % (what, done.stdout))
            if err is not None:
                check(done.stderr == err, "%s: stderr %r, expected %r" % (what, done.stderr, err))
            check(os.listdir(directory) == ["kestrelmoor"], "%s left %r behind" % (what, os.listdir(directory)))


def settings_file_is_created_where_named(program):
    with tempfile.TemporaryDirectory() as directory:
        copy = os.path.join(directory, "kestrelmoor")
        shutil.copy(program, copy)
        os.mkdir(os.path.join(directory, "etc"))
        named = os.path.join(directory, "etc", "relay.ini")
        server = Server(copy, directory, ["--settings", named])
        try:
            server.wait_for("count: 0\n")
        finally:
            status = server.stop()
        check(status == 0, "SIGTERM ends it with status 0, got %r" % status)
        check(open(named).read() == DEFAULTS, "the named file holds the defaults: %r" % open(named).read())
        check(not os.path.exists(os.path.join(directory, "kestrelmoor.ini")), "nothing next to the program")


def log_goes_to_the_named_directory(program):
    with tempfile.TemporaryDirectory() as directory:
        port = free_port()
        named = os.path.join(directory, "relay.ini")
        with open(named, "w") as f:
            f.write("[Connect]\nAddress=127.0.0.1\nPort=%d\nIsShowIP=1\n[General]\nLogging=true\n" % port)
        logs = os.path.join(directory, "logs")
        os.mkdir(logs)
        log = os.path.join(logs, "log.txt")
        server = Server(program, directory, ["-s", named, "-l", logs])
        try:
            server.wait_for("count: 0\n")
            check(open(log, "rb").read() == b"Start Logging\r\n", "the start line in the named directory")
            pair_and_relay(port, lambda: "count: 1\n" in server.stdout())
            wait_until(lambda: open(log, "rb").read().count(b"s : ") == 2, 10, "the disconnect lines")
        finally:
            status = server.stop()
        check(status == 0, "SIGTERM ends it with status 0, got %r" % status)
        got = open(log, "rb").read()
        check(got.startswith(b"Start Logging\r\nc : alice *1\r\nm : bob - alice\r\n") and
              got.endswith(b"Stop Logging\r\n"), "the log: %r" % got)
        check(not os.path.exists(os.path.join(directory, "log.txt")), "no log in the working directory")


def console_even_with_a_display(program):
    with VirtualDisplay() as display:
        with tempfile.TemporaryDirectory() as directory:
            port = free_port()
            named = os.path.join(directory, "relay.ini")
            with open(named, "w") as f:
                f.write("[Connect]\nAddress=127.0.0.1\nPort=%d\nIsShowIP=1\n" % port)
            server = Server(program, directory, ["--console", "--settings", named], env=display.env)
            try:
                server.wait_for("address: 127.0.0.1:%d\n" % port)
                windows = display.x("xdotool", "search", "--name", "Kestrelmoor").split()
                check(windows == [], "no window with --console: %r" % windows)
            finally:
                status = server.stop()
            check(status == 0, "SIGTERM ends it with status 0, got %r" % status)


def as_other_user():
    """The command prefix that runs a program as an unprivileged user, as a service manager's dynamic user
    would, and that user's ids; nothing when the test is not root (it is unprivileged already)."""
    if os.geteuid() != 0:
        return [], os.getuid(), os.getgid()
    nobody = pwd.getpwnam("nobody")
    return (["setpriv", "--reuid=%d" % nobody.pw_uid, "--regid=%d" % nobody.pw_gid, "--clear-groups"],
            nobody.pw_uid, nobody.pw_gid)


def settings_it_may_not_write_are_used(program):
    """A settings file without IsShowIP, which the program would add: in a directory it may not write, and
    read-only in a directory it may write. The file stays as it is, the value it would have written is
    used, and nothing is said about it."""
    prefix, uid, gid = as_other_user()
    for read_only_directory in (True, False):
        with tempfile.TemporaryDirectory() as directory:
            os.chmod(directory, 0o755)
            port = free_port()
            settings_dir = os.path.join(directory, "etc")
            os.mkdir(settings_dir)
            named = os.path.join(settings_dir, "kestrelmoor.ini")
            content = "; kept as written\n[Connect]\nAddress=127.0.0.1\nPort=%d\n[General]\nLogging=1\n" % port
            with open(named, "w") as f:
                f.write(content)
            logs = os.path.join(directory, "logs")
            os.mkdir(logs)
            for path in (logs, directory):
                os.chown(path, uid, gid)
            if read_only_directory:
                os.chmod(named, 0o644)
                os.chmod(settings_dir, 0o555)
            else:
                os.chown(settings_dir, uid, gid)
                os.chown(named, uid, gid)
                os.chmod(named, 0o444)
            # A copy the other user can reach, wherever the build tree lies.
            copy = os.path.join(directory, "kestrelmoor")
            shutil.copy(program, copy)
            server = Server(copy, directory, ["--console", "--settings", named, "--log-dir", logs], prefix=prefix)
            what = "read-only directory" if read_only_directory else "read-only file"
            try:
                server.wait_for("count: 0\n")
                check("address: qz4:" in server.stdout(), "%s: IsShowIP False, so a token" % what)
            finally:
                status = server.stop()
            check(status == 0, "%s: SIGTERM ends it with status 0, got %r" % (what, status))
            check(server.stderr() == "", "%s: nothing on standard error: %r" % (what, server.stderr()))
            check(open(named).read() == content, "%s: the file is unchanged: %r" % (what, open(named).read()))
            check(stat.S_IMODE(os.stat(named).st_mode) == (0o644 if read_only_directory else 0o444),
                  "%s: the file keeps its mode" % what)
            check(sorted(os.listdir(settings_dir)) == ["kestrelmoor.ini"], "%s: no other file beside it" % what)
            check(open(os.path.join(logs, "log.txt"), "rb").read() == b"Start Logging\r\nStop Logging\r\n",
                  "%s: the log is written" % what)


def main():
    program = os.path.abspath(sys.argv[1])
    answers_without_starting(program)
    settings_file_is_created_where_named(program)
    retried_on_taken_port(log_goes_to_the_named_directory, program)
    retried_on_taken_port(settings_it_may_not_write_are_used, program)
    if len(sys.argv) > 2 and sys.argv[2] == "gtk":
        retried_on_taken_port(console_even_with_a_display, program)
    print("command line: all passed")


if __name__ == "__main__":
    main()
