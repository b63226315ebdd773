#!/usr/bin/env python3
"""`systemctl restart` through a stand-in service manager's descriptor store, played by this test: on
SIGRTMIN+1 the program puts every client and its state in the store (FDSTORE=1, FDPOLL=0, one FDNAME a
descriptor, the state as `state`) and ends with status 0 and no STOPPING=1; a program started with them
($LISTEN_PID, $LISTEN_FDS, $LISTEN_FDNAMES, in an order of the manager's) takes every client over, a message
split across the restart included, empties the store and only then says READY=1; a manager that does not
confirm the store leaves the program serving everything, what it stored taken out; a state it refuses is said
at warning priority, the store emptied, the clients closed, and the program serves afresh on the stored
listening socket. Every program this test starts is stopped by its process id; every wait is bounded."""

import array
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from end_to_end import START, check, connect, hello, receive, wait_until  # noqa: E402
from service_manager_test import Manager, serving  # noqa: E402

RESTART_SIGNAL = signal.SIGRTMIN + 1


class StoringManager(Manager):
    """The notification socket with a descriptor store: descriptors by name, BARRIER=1 answered."""

    def __init__(self):
        super().__init__()
        self.store = {}
        # Barriers left unanswered (their descriptors held), as by a manager too busy to confirm.
        self.unanswered = 0
        self.held = []

    def listen(self, seconds):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            self.socket.settimeout(max(deadline - time.monotonic(), 0.001))
            try:
                data, ancillary, _, _ = self.socket.recvmsg(4096, socket.CMSG_SPACE(16 * 4))
            except socket.timeout:
                break
            fds = array.array("i")
            for level, kind, payload in ancillary:
                if level == socket.SOL_SOCKET and kind == socket.SCM_RIGHTS:
                    fds.frombytes(payload[:len(payload) - len(payload) % fds.itemsize])
            # Received without close-on-exec: a program this test starts must not inherit the store.
            for fd in fds:
                os.set_inheritable(fd, False)
            text = data.decode("utf-8")
            fields = dict(line.split("=", 1) for line in text.split("\n") if "=" in line)
            if fields.get("FDSTORE") == "1":
                check(fields.get("FDPOLL") == "0" and len(fds) == 1, "one descriptor, FDPOLL=0: %r" % text)
                self.store.setdefault(fields["FDNAME"], []).extend(fds)
            elif fields.get("FDSTOREREMOVE") == "1":
                for fd in self.store.pop(fields["FDNAME"], []):
                    os.close(fd)
            elif fields.get("BARRIER") == "1" and self.unanswered > 0:
                self.unanswered -= 1
                self.held.extend(fds)
            else:
                for fd in fds:
                    os.close(fd)
            self.heard.append(text)

    def start(self, program, directory, ini):
        """The program started as a service manager starts it after a restart: the stored descriptors
        from 3 on, in reverse order of their names (the store keeps no order), named in $LISTEN_FDNAMES."""
        names = sorted(self.store, reverse=True)
        kept = [os.dup(self.store[name][0]) for name in names]
        env = self.env(directory)
        env.update(LISTEN_FDS=str(len(names)), LISTEN_FDNAMES=":".join(names))
        moved = [os.dup2(fd, 200 + i, inheritable=False) for i, fd in enumerate(kept)]  # clear of 3 .. 3 + n

        def place():
            for i, fd in enumerate(moved):
                os.dup2(fd, 3 + i)
        out = open(os.path.join(directory, "stdout.txt"), "wb")
        err = open(os.path.join(directory, "stderr.txt"), "wb")
        process = subprocess.Popen(["sh", "-c", 'LISTEN_PID=$$ exec "$0" "$@"', program, "--console",
                                    "--settings", ini], cwd=directory, stdout=out, stderr=err, env=env,
                                   close_fds=False, preexec_fn=place)
        for fd in kept + moved:
            os.close(fd)
        out.close()
        err.close()
        return process

    def close(self):
        for fd in self.held:
            os.close(fd)
        for fds in self.store.values():
            for fd in fds:
                os.close(fd)
        self.store = {}
        super().close()


def stderr_of(directory):
    return open(os.path.join(directory, "stderr.txt"), encoding="utf-8").read()


def ended(process):
    try:
        return process.wait(timeout=10)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait(timeout=10)
        return None


def stored_by(process, manager):
    """SIGRTMIN+1: everything in the store, status 0, no STOPPING=1."""
    process.send_signal(RESTART_SIGNAL)
    # The program waits for the store's BARRIER=1 to be answered: the manager listens meanwhile.
    deadline = time.monotonic() + 10
    while process.poll() is None and time.monotonic() < deadline:
        manager.listen(0.05)
    status = ended(process)
    manager.listen(0.2)
    check(status == 0, "the program ends with status 0 once it has stored everything: %r" % status)
    check(not any(state.startswith("STOPPING=1") for state in manager.heard), "no STOPPING=1: %r" % manager.heard)
    check("state" in manager.store, "the state is stored: %r" % sorted(manager.store))


def main():
    program = sys.argv[1]
    directory = tempfile.mkdtemp()
    manager = StoringManager()
    running = []
    try:
        server, port, ini = serving(program, directory, "", lambda d: manager.env(d))
        running.append(server.process)
        manager.wait_for(r"READY=1\n.*")
        alice, bob, carol = connect(port), connect(port), connect(port)
        alice.sendall(hello("alice"))
        bob.sendall(hello("bob"))
        check(receive(alice, 11) == START and receive(bob, 11) == START, "alice and bob are paired")
        carol.sendall(hello("carol", key="0000beef"))
        manager.wait_for(r"STATUS=3 players, 1 pair;.*", 5)
        alice.sendall(b"split across")

        stored_by(server.process, manager)
        clients = sorted(name for name in manager.store if name != "state")
        # The listening socket, one connection a player, and the log when there is one.
        check(len(clients) >= 4 and clients == sorted("c%d" % i for i in range(len(clients))),
              "one name a descriptor: %r" % clients)
        manager.heard.clear()
        second = manager.start(program, directory, ini)
        running.append(second)
        ready = manager.wait_for(r"READY=1\n.*")
        check(manager.store == {}, "the store is emptied before READY=1: %r" % sorted(manager.store))
        check("3 players, 1 pair" in ready, "the status before the restart: %r" % ready)
        alice.sendall(b" the restart\0")
        check(receive(bob, 25) == b"split across the restart\0", "the split message arrives whole")
        bob.sendall(b"back\0")
        check(receive(alice, 5) == b"back\0", "the pair relays both ways")
        dave = connect(port)
        dave.sendall(hello("dave", key="0000beef"))
        check(receive(dave, 11) == START and receive(carol, 11) == START, "the waiting player pairs")
        check("<4>" not in stderr_of(directory), "no warning: %r" % stderr_of(directory))
        print("restart store: every client and the state stored and taken back, a split message whole, the "
              "store emptied before READY=1")

        # A manager that does not confirm the store: all is taken out again and the program serves on.
        manager.unanswered = 1
        second.send_signal(RESTART_SIGNAL)
        failure = ("the clients could not be kept for the restart: the service manager did not confirm the "
                   "stored descriptors; serving on")

        def said():
            manager.listen(0.05)
            return failure in stderr_of(directory)
        wait_until(said, 15, "the failure to be said")
        manager.listen(0.2)
        check(second.poll() is None, "the program serves on")
        check(manager.store == {}, "what was stored is taken out again: %r" % sorted(manager.store))
        check(any(line.startswith("<4>") and line.endswith(failure) for line in stderr_of(directory).splitlines()),
              "the failure at warning priority: %r" % stderr_of(directory))
        alice.sendall(b"still\0")
        check(receive(bob, 6) == b"still\0", "the pair relays on")
        # Accepting resumed: a newcomer waits.
        gina = connect(port)
        gina.sendall(hello("gina", key="0000cafe"))
        manager.wait_for(r"STATUS=5 players, 2 pairs;.*", 5)
        gina.close()
        for fd in manager.held:
            os.close(fd)
        manager.held = []
        print("restart store: a manager that does not confirm leaves the program serving everything, the "
              "store emptied and the reason at warning priority")

        # A state this program refuses: said, the store emptied, the clients closed, the same port served.
        stored_by(second, manager)
        state = manager.store["state"][0]
        os.pwrite(state, b"not a state", 0)
        manager.heard.clear()
        third = manager.start(program, directory, ini)
        running.append(third)
        manager.wait_for(r"READY=1\n.*")
        check(manager.store == {}, "the store is emptied: %r" % sorted(manager.store))
        err = stderr_of(directory)
        check("<4>kestrelmoor: the clients kept for the restart cannot be taken over:" in err and
              "serving afresh" in err, "the refusal at warning priority: %r" % err)
        alice.settimeout(10)
        check(alice.recv(16) == b"", "a client of the refused state sees its end")
        erin, frank = connect(port), connect(port)
        erin.sendall(hello("erin"))
        frank.sendall(hello("frank"))
        check(receive(erin, 11) == START and receive(frank, 11) == START, "the same port serves afresh")
        third.send_signal(signal.SIGTERM)
        check(ended(third) == 0, "SIGTERM ends it")
        manager.wait_for(r"STOPPING=1.*")
        for client in (alice, bob, carol, dave, erin, frank):
            client.close()
        print("restart store: a refused state is said at warning priority; the program serves afresh on the "
              "stored listening socket")
    finally:
        for process in running:
            if process.poll() is None:
                process.kill()
                process.wait(timeout=10)
        manager.close()
        shutil.rmtree(directory)


if __name__ == "__main__":
    main()
