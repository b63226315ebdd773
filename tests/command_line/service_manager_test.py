#!/usr/bin/env python3
"""The Linux program under a service manager, played by this test: it listens on the datagram socket named
by $NOTIFY_SOCKET (an abstract name, as systemd gives), asks for a watchdog, and makes standard error look
like the journal's stream ($JOURNAL_STREAM). Checked: READY=1 only once listening succeeded, a status line
with players, pairs and address in place of a count line per change, RELOADING=1 and READY=1 around a
reload, STOPPING=1 at exit, WATCHDOG=1 from the loop, priorities on the lines of standard error; a reload by
SIGHUP that refuses a file with a problem, naming the file the user edits; --check naming unknown names; a
settings file next to the program that cannot be read. Every program this test starts is stopped by its
process id; every wait is bounded."""

import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from end_to_end import START, check, connect, free_port, hello, receive, wait_until  # noqa: E402
from command_line_test import Server, console_env  # noqa: E402

RELOADED = "設定を読み直しました。"
REFUSED = "the settings were not reloaded: those in force stay until the problems above are fixed"


class Manager:
    """The notification socket, with the program's datagrams as they come."""

    def __init__(self):
        self.name = "kestrelmoor-test-%d-%d" % (os.getpid(), time.monotonic_ns())
        self.socket = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.socket.bind("\0" + self.name)
        self.heard = []

    def env(self, directory, watchdog_usec=None):
        """The environment of a program started by this manager, its standard error file made first."""
        err = os.path.join(directory, "stderr.txt")
        open(err, "wb").close()
        found = os.stat(err)
        env = console_env()
        env.update(NOTIFY_SOCKET="@" + self.name, JOURNAL_STREAM="%d:%d" % (found.st_dev, found.st_ino))
        if watchdog_usec:
            env["WATCHDOG_USEC"] = str(watchdog_usec)
        return env

    def listen(self, seconds):
        """Takes what comes for up to `seconds`."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            self.socket.settimeout(max(deadline - time.monotonic(), 0.001))
            try:
                self.heard.append(self.socket.recv(4096).decode("utf-8"))
            except socket.timeout:
                break

    def wait_for(self, pattern, seconds=10):
        """The first state heard (after those already taken by an earlier wait) that matches."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            for index, state in enumerate(self.heard):
                if re.fullmatch(pattern, state, re.S):
                    del self.heard[:index + 1]
                    return state
            self.listen(0.1)
        raise AssertionError("the manager did not hear %r; it heard %r" % (pattern, self.heard))

    def close(self):
        self.socket.close()


def settings(port, extra=""):
    return "[Connect]\nAddress=127.0.0.1\nPort=%d\nIsShowIP=1\n%s" % (port, extra)


def serving(program, directory, extra, env_for):
    """The program serving settings(port, extra) on a free port, started again on another port when a
    program elsewhere on the machine took the one picked before it could listen; gives (server, port, ini).
    `env_for(directory)` makes its environment, before each start."""
    ini = os.path.join(directory, "kestrelmoor.ini")
    for _ in range(40):
        port = free_port()
        with open(ini, "w") as f:
            f.write(settings(port, extra))
        server = Server(program, directory, ["--console", "--settings", ini], env=env_for(directory))
        wait_until(lambda: server.process.poll() is not None or "address: 127.0.0.1:%d" % port in server.stdout(),
                   10, "the program to listen or end")
        if server.process.poll() is None or "Address already in use" not in server.stderr():
            return server, port, ini
        server.stop()
    raise AssertionError("no free port kept long enough to listen on")


def closed_at_once(port):
    """Whether a connection is closed at once, as one past MaxClients is."""
    try:
        with connect(port) as client:
            client.settimeout(10)
            return client.recv(1) == b""
    except ConnectionResetError:
        return True


def lines(text):
    return text.splitlines()


def ready_status_reload_stop(program):
    """Serving: ready with its status, the status following players and pairs, no count lines, a watchdog
    fed, a reload announced, a stop announced; problems at warning priority, news at info."""
    directory = tempfile.mkdtemp()
    manager = Manager()
    server, port, ini = serving(program, directory, "HelloTimeout=3x\nHelloTimout=5\n",
                                lambda d: manager.env(d, watchdog_usec=200000))
    try:
        address = "address 127.0.0.1:%d" % port
        manager.wait_for(r"READY=1\nSTATUS=0 players, 0 pairs; " + re.escape(address))
        alice = connect(port)
        alice.sendall(hello("alice"))
        bob = connect(port)
        bob.sendall(hello("bob"))
        check(receive(alice, 11) == START and receive(bob, 11) == START, "alice and bob are paired")
        manager.wait_for(r"STATUS=2 players, 1 pair; " + re.escape(address), 5)
        manager.heard.clear()
        manager.listen(1.0)
        pings = manager.heard.count("WATCHDOG=1")
        check(pings >= 3, "WATCHDOG=1 every 100 ms or so: %d in a second" % pings)
        alice.close()
        bob.close()
        manager.wait_for(r"STATUS=0 players, 0 pairs; " + re.escape(address), 5)

        with open(ini, "w") as f:
            f.write(settings(port))
        server.process.send_signal(signal.SIGHUP)
        reloading = manager.wait_for(r"RELOADING=1\nMONOTONIC_USEC=\d+")
        microseconds = int(reloading.split("=")[-1])
        check(abs(microseconds / 1e6 - time.monotonic()) < 5, "MONOTONIC_USEC is the monotonic clock")
        manager.wait_for(r"READY=1\nSTATUS=.*")
        wait_until(lambda: RELOADED in server.stderr(), 10, "the reload")
        status = server.stop()
        manager.wait_for(r"STOPPING=1.*")
        check(status == 0, "SIGTERM ends it with status 0, not %r" % status)
        out, err = lines(server.stdout()), lines(server.stderr())
        check("host: 127.0.0.1" in out and "address: 127.0.0.1:%d" % port in out, "host and address: %r" % out)
        check(not any(line.startswith("count:") for line in out), "no count line under a manager: %r" % out)
        check("<4>%s: Connect/HelloTimeout: \"3x\" is not a whole number from 1 to 999999999; the default 15 is "
              "used instead" % ini in err and "<6>" + RELOADED in err, "priorities: %r" % err)
        check("<4>%s: Connect/HelloTimout is not a setting this program reads (did you mean Connect/HelloTimeout?); "
              "it is ignored" % ini in err, "an unknown key is said at start: %r" % err)
    finally:
        server.stop()
        manager.close()
        shutil.rmtree(directory)
    print("service manager: ready, status, watchdog, reloading and stopping told; no count lines; priorities")


def not_ready_when_not_serving(program):
    """A port taken: the program exits with status 1 and never says READY=1; the reason at error
    priority."""
    directory = tempfile.mkdtemp()
    manager = Manager()
    holder = socket.socket()
    holder.bind(("0.0.0.0", 0))
    holder.listen()
    port = holder.getsockname()[1]
    ini = os.path.join(directory, "kestrelmoor.ini")
    with open(ini, "w") as f:
        f.write(settings(port))
    server = Server(program, directory, ["--console", "--settings", ini], env=manager.env(directory))
    try:
        status = server.process.wait(timeout=10)
        manager.listen(0.2)
        check(status == 1, "status 1 when nothing serves, not %r" % status)
        check(not any(state.startswith("READY=1") for state in manager.heard), "no READY=1: %r" % manager.heard)
        err = lines(server.stderr())
        check("<3>port %d: cannot listen: Address already in use" % port in err and
              "<3>no port of Connect/Port could be opened: not serving" in err, "the reason as an error: %r" % err)
    finally:
        server.stop()
        holder.close()
        manager.close()
        shutil.rmtree(directory)
    print("service manager: a start that cannot serve is never ready and says why at error priority")


def no_manager_no_change(program):
    """Without a manager the count lines stay, and standard error that is not the journal's stream gets
    no priorities."""
    directory = tempfile.mkdtemp()
    env = console_env()
    env["JOURNAL_STREAM"] = "1:1"
    server, port, ini = serving(program, directory, "HelloTimeout=3x\n", lambda d: env)
    try:
        server.wait_for("count: 0")
        alice = connect(port)
        alice.sendall(hello("alice"))
        server.wait_for("count: 1")
        alice.close()
        check(server.stop() == 0, "status 0")
        check(server.stderr().startswith(ini + ": Connect/HelloTimeout"), "no priority: %r" % server.stderr())
    finally:
        server.stop()
        shutil.rmtree(directory)
    print("service manager: none, and the console output is as before")


def reload_by_hand_refuses_a_problem(program):
    """SIGHUP on a file with a problem: the problem and the refusal said, naming the file the user edits
    ($KESTRELMOOR_SETTINGS_SOURCE, as the service's unit sets it), and MaxClients=1 stays in force."""
    directory = tempfile.mkdtemp()
    env = console_env()
    env["KESTRELMOOR_SETTINGS_SOURCE"] = "/etc/kestrelmoor/kestrelmoor.ini"
    server, port, ini = serving(program, directory, "MaxClients=1\n", lambda d: env)
    try:
        server.wait_for("count: 0")
        first = connect(port)
        first.sendall(hello("first"))
        server.wait_for("count: 1")
        with open(ini, "w") as f:
            f.write(settings(port, "MaxClients=5\nHelloTimeout=3x\n"))
        server.process.send_signal(signal.SIGHUP)
        wait_until(lambda: REFUSED in server.stderr(), 10, "the refusal")
        check(closed_at_once(port), "MaxClients=1 is still in force")
        check(server.stop() == 0, "status 0")
        err = lines(server.stderr())
        check(err[-2:] == ["/etc/kestrelmoor/kestrelmoor.ini: Connect/HelloTimeout: \"3x\" is not a whole "
                           "number from 1 to 999999999; the default 15 is used instead", REFUSED],
              "the problem named with the edited file, then the refusal: %r" % err)
        check(RELOADED not in server.stderr(), "not reloaded")
    finally:
        server.stop()
        shutil.rmtree(directory)
    print("service manager: a reload by SIGHUP with a problem keeps the settings in force and names the file")


def check_names_unknown_names(program):
    directory = tempfile.mkdtemp()
    ini = os.path.join(directory, "kestrelmoor.ini")
    with open(ini, "w") as f:
        f.write("[Connect]\nAddress=127.0.0.1\nPort=15312\nMaxClient=10\nHelloTimout=5\n[Genral]\nLogging=1\n")
    try:
        done = subprocess.run([program, "--check", "--settings", ini], capture_output=True, text=True, timeout=30,
                              env=console_env())
        check(done.returncode == 1, "--check fails: %r" % done.returncode)
        for said in ("Connect/MaxClient is not a setting this program reads (did you mean Connect/MaxClients?)",
                     "Connect/HelloTimout is not a setting this program reads (did you mean Connect/HelloTimeout?)",
                     "[Genral] is not a section this program reads (did you mean [General]?)"):
            check("kestrelmoor: %s: %s" % (ini, said) in done.stderr, "--check says %r:\n%s" % (said, done.stderr))
        check("3 problem(s) found" in done.stdout, done.stdout)
    finally:
        shutil.rmtree(directory)
    print("service manager: --check names unknown sections and keys with the name meant")


def unreadable_file_next_to_the_program(program):
    """The file next to the program is a directory (unreadable to anyone, root included): status 1 and
    the reason, as for a file named by --settings."""
    directory = tempfile.mkdtemp()
    copy = os.path.join(directory, "kestrelmoor")
    shutil.copy(program, copy)
    os.mkdir(copy + ".ini")
    try:
        done = subprocess.run([copy, "--console"], capture_output=True, text=True, timeout=30, cwd=directory,
                              env=console_env())
        check(done.returncode == 1, "status 1, not %r" % done.returncode)
        check("kestrelmoor: settings file %s.ini: is a directory, not a file" % copy in done.stderr, done.stderr)
    finally:
        shutil.rmtree(directory)
    print("service manager: an unreadable settings file next to the program stops it as --settings does")


def main():
    program = os.path.abspath(sys.argv[1])
    ready_status_reload_stop(program)
    not_ready_when_not_serving(program)
    no_manager_no_change(program)
    reload_by_hand_refuses_a_problem(program)
    check_names_unknown_names(program)
    unreadable_file_next_to_the_program(program)


if __name__ == "__main__":
    main()
