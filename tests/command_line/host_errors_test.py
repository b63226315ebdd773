#!/usr/bin/env python3
"""What a host gets wrong, as a host does it: each case runs the Linux program as users run it (console,
--settings, --log-dir) and checks that the problem is named on standard error, that the program serves when
it can and exits with status 1 when it cannot, and --check on good and bad files. Cases that need another
user or a network of their own (a host name that maps to loopback, or to nothing) run only as root; the
network cases run in namespaces made with unshare, as the program's other namespace tests do. Every program
this test starts is stopped by its process id; every wait is bounded."""

import os
import pwd
import shutil
import socket
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from end_to_end import check, free_port, retried_on_taken_port, wait_until  # noqa: E402
from command_line_test import Server, as_other_user, console_env  # noqa: E402

SKIPPED = "\" is not a port number from 1 to 65535; it is skipped"
NOT_SERVING = "no port of Connect/Port could be opened: not serving"
IS_ROOT = os.geteuid() == 0


def settings(port, extra="", address="127.0.0.1", show_ip="1"):
    return "[Connect]\nAddress=%s\nPort=%s\nIsShowIP=%s\n%s" % (address, port, show_ip, extra)


class Case:
    """One thing a host did. `setup(directory)` writes what the case needs and gives the settings text (or
    None for no file) and the extra arguments; `serves` says whether the program must go on serving (and
    end with status 0 on SIGTERM) or exit with status 1 by itself; `said` are the lines standard error must
    hold, with {ini} and {dir} for the settings file and the directory; `shown` are texts standard output
    must hold; `network` is a shell line run in a network namespace of its own before the program starts;
    `other_user` runs the program as an unprivileged user."""

    def __init__(self, name, setup, serves, said, shown=(), network=None, other_user=False):
        self.name, self.setup, self.serves, self.said, self.shown = name, setup, serves, said, shown
        self.network, self.other_user = network, other_user


def busy_port_case():
    holder = socket.socket()
    holder.bind(("0.0.0.0", 0))
    holder.listen()
    port = holder.getsockname()[1]

    # The holder lives as long as the case that needs its port taken.
    return Case("a second server on a port already taken", lambda d, h=holder: (settings(port), []), False,
                ["port %d: cannot listen: Address already in use" % port, NOT_SERVING])


def bad_port_cases():
    cases = []
    for value in ("-5", "0", "70000", "abc", "99999999999999999999", "16020x"):
        cases.append(Case("Port=%s" % value, lambda d, v=value: (settings(v), []), False,
                          ["{ini}: Connect/Port: \"%s%s" % (value, SKIPPED), NOT_SERVING]))
    return cases


def port_skipped_beside_a_good_one():
    shown = []

    def setup(d):
        port = free_port()
        shown[:] = ["address: 127.0.0.1:%d\n" % port]
        return settings("70000,%d" % port), []
    return Case("Port=70000,<free port>", setup, True, ["{ini}: Connect/Port: \"70000" + SKIPPED], shown)


def settings_file_cases():
    def directory_named(d):
        os.mkdir(os.path.join(d, "settings.ini"))
        return None, ["--settings", os.path.join(d, "settings.ini")]

    def missing_directory(d):
        return None, ["--settings", os.path.join(d, "etc", "kestrelmoor.ini")]

    def unreadable(d):
        path = os.path.join(d, "private.ini")
        with open(path, "w") as f:
            f.write(settings(free_port()))
        os.chmod(path, 0o600)
        return None, ["--settings", path]

    return [
        Case("--settings naming a directory", directory_named, False,
             ["kestrelmoor: settings file {dir}/settings.ini: is a directory, not a file"]),
        Case("--settings naming a file in a missing directory", missing_directory, False,
             ["kestrelmoor: settings file {dir}/etc/kestrelmoor.ini: does not exist and cannot be created: "
              "{dir}/etc: No such file or directory"]),
        Case("--settings naming a file it may not read (mode 600, another user's)", unreadable, False,
             ["kestrelmoor: settings file {dir}/private.ini: cannot be read: Permission denied"],
             other_user=True),
    ]


def malformed_value_cases():
    # Said whether the token or the plain address is shown: the key is wrong either way.
    cases = [Case("TokenKey of the wrong length, IsShowIP=%s" % show_ip,
                  lambda d, s=show_ip: (settings(free_port(), "TokenKey=Abcdefghij\n", show_ip=s), []),
                  True, ["{ini}: Connect/TokenKey: a value of 10 characters is not 11 ASCII letters; the built-in "
                         "key is used instead"]) for show_ip in ("0", "1")]
    for key, value, default in (("HelloTimeout", "3x", "15"), ("HelloTimeout", "-1", "15"),
                                ("HelloTimeout", "0", "15"), ("MaxClientsPerAddress", "abc", "32")):
        cases.append(Case("%s=%s" % (key, value),
                          lambda d, k=key, v=value: (settings(free_port(), "%s=%s\n" % (k, v)), []), True,
                          ["{ini}: Connect/%s: \"%s\" is not a whole number from 1 to 999999999; the default %s "
                           "is used instead" % (key, value, default)]))
    cases.append(Case("MaxClients=abc", lambda d: (settings(free_port(), "MaxClients=abc\n"), []), True,
                      ["{ini}: Connect/MaxClients: \"abc\" is not a whole number from 1 to 999999999; the "
                       "default "]))
    for value in ("yes", "TRUE", "on"):
        cases.append(Case("Logging=%s" % value,
                          lambda d, v=value: (settings(free_port(), "[General]\nLogging=%s\n" % v), []), True,
                          ["{ini}: General/Logging: \"%s\" is neither 1, True or true (on) nor 0, False or false "
                           "(off); off is used" % value]))
    return cases


def log_directory_cases():
    def logging_into(make):
        def setup(d):
            return settings(free_port(), "[General]\nLogging=true\n"), ["--log-dir", make(d)]
        return setup

    def missing(d):
        return os.path.join(d, "logs")

    def not_a_directory(d):
        path = os.path.join(d, "logs")
        open(path, "w").close()
        return path

    def read_only(d):
        path = os.path.join(d, "logs")
        os.mkdir(path, 0o555)
        return path

    def held_by_another_server(d):
        logs = os.path.join(d, "logs")
        os.mkdir(logs)
        first = os.path.join(d, "first")
        os.mkdir(first)
        with open(os.path.join(first, "first.ini"), "w") as f:
            f.write(settings(free_port(), "[General]\nLogging=true\n"))
        held_by_another_server.first = Server(held_by_another_server.program, first,
                                              ["--console", "--settings", "first.ini", "--log-dir", logs])
        held_by_another_server.first.wait_for("count: 0\n")
        return logs

    reason = "cannot open the activity log {dir}/logs/log.txt: %s; going on without a log"
    return [
        Case("Logging=true, --log-dir missing", logging_into(missing), True,
             [reason % "No such file or directory"]),
        Case("Logging=true, --log-dir not a directory", logging_into(not_a_directory), True,
             [reason % "Not a directory"]),
        Case("Logging=true, --log-dir read-only", logging_into(read_only), True,
             [reason % "Permission denied"], other_user=True),
        Case("Logging=true, a second server in the same log directory", logging_into(held_by_another_server), True,
             ["the activity log {dir}/logs/log.txt is written by another server; going on without a log"]),
    ], held_by_another_server


# The namespace's own network: only loopback, or an address with a default route, or an address alone.
ONLY_LOOPBACK = "ip link set lo up"
ROUTED = "ip link set lo up && ip addr add 10.9.8.7/24 dev lo && ip route add default via 10.9.8.1 dev lo"
UNROUTED = "ip link set lo up && ip addr add 10.9.8.7/24 dev lo"


def address_cases():
    def empty_address(d):
        return settings(free_port(), address=""), []
    return [
        Case("Address empty, the host name maps to loopback only", empty_address, True,
             ["this machine's name \"localhost\" resolves only to loopback (127.0.0.1); players are given this "
              "machine's address 10.9.8.7 instead (set Connect/Address to choose another)"],
             ["host: localhost\naddress: 10.9.8.7:"], network=(ROUTED, "localhost")),
        Case("Address empty, the host name in no hosts file, an address without a default route", empty_address,
             True, ["this machine's name \"kestrelmoor-nowhere\" does not resolve; players are given this "
                    "machine's address 10.9.8.7 instead"], ["address: 10.9.8.7:"],
             network=(UNROUTED, "kestrelmoor-nowhere")),
        Case("Address empty, the host name in no hosts file, nothing but loopback", empty_address, True,
             ["this machine's name \"kestrelmoor-nowhere\" does not resolve, and this machine has no address but "
              "loopback: players elsewhere cannot reach it"], ["address: 127.0.0.1:"],
             network=(ONLY_LOOPBACK, "kestrelmoor-nowhere")),
    ]


def run_case(program, case):
    with tempfile.TemporaryDirectory() as directory:
        os.chmod(directory, 0o755)
        prefix, uid, gid = as_other_user() if case.other_user else ([], None, None)
        copy = os.path.join(directory, "kestrelmoor")
        shutil.copy(program, copy)
        content, args = case.setup(directory)
        ini = os.path.join(directory, "relay.ini")
        if content is not None:
            with open(ini, "w") as f:
                f.write(content)
            args = ["--settings", ini] + args
        if uid is not None:
            os.chown(directory, uid, gid)
            if content is not None:
                os.chown(ini, uid, gid)
        if case.network is not None:
            line, host_name = case.network
            prefix = ["unshare", "--net", "--uts", "--", "sh", "-c",
                      '%s && hostname %s && exec "$0" "$@"' % (line, host_name)]
        server = Server(copy, directory, ["--console"] + args, prefix=prefix)
        try:
            if case.serves:
                server.wait_for("count: 0\n")
            else:
                wait_until(lambda: server.process.poll() is not None, 10, case.name + ": the program to exit")
        finally:
            status = server.stop()
        err, out = server.stderr(), server.stdout()
        expected_status = 0 if case.serves else 1
        check(status == expected_status, "%s: status %r, expected %d\nstderr: %r" % (case.name, status,
                                                                                      expected_status, err))
        for line in case.said:
            line = line.format(ini=ini, dir=directory)
            # Said once: a line repeated by each reading of the settings would bury the next one.
            check(err.count(line) == 1, "%s: standard error holds %r %d times, not once:\n%s"
                  % (case.name, line, err.count(line), err))
        for text in case.shown:
            check(text in out, "%s: standard output lacks %r:\n%s" % (case.name, text, out))
        if not case.serves and case.said[0].startswith("kestrelmoor: settings file"):
            check(out == "", "%s: nothing starts: %r" % (case.name, out))
    print("ok:", case.name)


def check_option(program):
    """--check: every setting in force on standard output, every problem on standard error, 0 or 1, and
    nothing started or written."""
    with tempfile.TemporaryDirectory() as directory:
        good = os.path.join(directory, "good.ini")
        with open(good, "w") as f:
            f.write(settings(5000, "MaxClients=100\n[General]\nLogging=1\n"))
        bad = os.path.join(directory, "bad.ini")
        with open(bad, "w") as f:
            f.write(settings("abc,5000", "HelloTimeout=3x\nTokenKey=short\n[General]\nLogging=yes\n",
                             show_ip="TRUE"))
        cases = [
            (good, 0, ["settings file: %s\n" % good, "Connect/Address=127.0.0.1\n", "Connect/Port=5000\n",
                       "Connect/IsShowIP=true\n", "Connect/TokenKey=(built-in key)\n", "Connect/MaxClients=100\n",
                       "Connect/HelloTimeout=15 (default)\n", "General/Logging=true\n", "no problem found\n"], []),
            (bad, 1, ["Connect/Port=5000\n", "Connect/IsShowIP=false\n", "General/Logging=false\n",
                      "5 problem(s) found\n"],
             [bad + ": Connect/Port: \"abc" + SKIPPED, bad + ": Connect/IsShowIP: \"TRUE\" is neither",
              bad + ": Connect/TokenKey: a value of 5 characters", bad + ": Connect/HelloTimeout: \"3x\"",
              bad + ": General/Logging: \"yes\" is neither"]),
            (os.path.join(directory, "missing", "x.ini"), 1, [],
             ["kestrelmoor: settings file %s/missing/x.ini: does not exist" % directory]),
        ]
        before = sorted(os.listdir(directory))
        for path, status, out, err in cases:
            done = subprocess.run([program, "--check", "--settings", path, "--log-dir", directory], cwd=directory,
                                  env=dict(console_env(), DISPLAY=":1023"), capture_output=True, text=True,
                                  timeout=20)
            what = "--check " + os.path.basename(path)
            check(done.returncode == status, "%s: status %d\n%s" % (what, done.returncode, done.stderr))
            for text in out:
                check(text in done.stdout, "%s: standard output lacks %r:\n%s" % (what, text, done.stdout))
            for text in err:
                check(text in done.stderr, "%s: standard error lacks %r:\n%s" % (what, text, done.stderr))
            check(sorted(os.listdir(directory)) == before, "%s wrote %r" % (what, os.listdir(directory)))
    print("ok: --check")


def main():
    program = os.path.abspath(sys.argv[1])
    log_cases, held = log_directory_cases()
    held.program = program
    cases = ([busy_port_case()] + bad_port_cases() + [port_skipped_beside_a_good_one()] + settings_file_cases() +
             malformed_value_cases() + log_cases + address_cases())
    for case in cases:
        if (case.other_user or case.network) and not IS_ROOT:
            print("skipped (needs root):", case.name)
            continue
        try:
            retried_on_taken_port(run_case, program, case)
        finally:
            first = getattr(held, "first", None)
            if first is not None:
                first.stop()
                held.first = None
    check_option(program)
    print("host errors: all passed")


if __name__ == "__main__":
    main()
