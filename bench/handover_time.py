#!/usr/bin/env python3
"""How long a hand-over takes: the built program serves IDLE waiting players, or PAIRS pairs that ping-pong
numbered messages, and is sent SIGUSR2; the time from the signal until the old program has ended (the
successor has taken everything over and the old one has let go) is the hand-over time. With pairs, the
longest round trip any pair saw around the hand-over is the pause a player could notice. Every message is
checked on its way back. Every program started is stopped by its process group.

usage: bench/handover_time.py PROGRAM [IDLE] [PAIRS]"""

import os
import resource
import select
import signal
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support"))
from end_to_end import START, free_port, wait_until  # noqa: E402


def hello(name, key):
    body = key + "01000300" + "00000000" + chr(len(name) + 1) + chr(1) + chr(1) + chr(1) + name + "!"
    return ("\x01x0" + body).encode("utf-8") + b"\0"


def members(group):
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                fields = open("/proc/%s/stat" % entry).read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            if int(fields[2]) == group and fields[0] != "Z":
                found.append(int(entry))
    return found


def serve(directory, port):
    settings = os.path.join(directory, "bench.ini")
    with open(settings, "w") as f:
        f.write("[Connect]\nAddress=127.0.0.1\nPort=%d\nIsShowIP=1\n[General]\nLogging=false\n" % port)
    env = dict(os.environ, LANG="C.UTF-8")
    for name in ("DISPLAY", "WAYLAND_DISPLAY", "INVOCATION_ID", "KESTRELMOOR_SUCCESSOR"):
        env.pop(name, None)
    out = open(os.path.join(directory, "stdout.txt"), "wb")
    server = subprocess.Popen([sys.argv[1], "--console", "-s", settings, "--control-socket",
                               os.path.join(directory, "control")], cwd=directory, stdout=out,
                              stderr=subprocess.DEVNULL, env=env, start_new_session=True)
    wait_until(lambda: b"count: 0\n" in open(os.path.join(directory, "stdout.txt"), "rb").read(), 10, "listening")
    return server


def stop(server):
    for pid in members(server.pid):
        os.kill(pid, signal.SIGTERM)
    wait_until(lambda: not members(server.pid), 30, "every program to end")
    if server.poll() is None:
        server.wait(timeout=10)


def hand_over(server, during=lambda: None):
    started = time.monotonic()
    server.send_signal(signal.SIGUSR2)
    while server.poll() is None and time.monotonic() - started < 30:
        during()
    ended = time.monotonic()
    if server.returncode != 0 or len(members(server.pid)) != 1:
        raise AssertionError("the hand-over did not happen")
    return ended - started


def idle(count):
    with tempfile.TemporaryDirectory() as directory:
        port = free_port()
        server = serve(directory, port)
        clients = []
        try:
            for i in range(count):
                client = socket.create_connection(("127.0.0.1", port), timeout=10)
                client.sendall(hello("idle%d" % i, "%08x" % (i + 1)))
                clients.append(client)
            wait_until(lambda: ("count: %d\n" % count) in open(os.path.join(directory, "stdout.txt")).read(), 60,
                       "every client to be admitted")
            took = hand_over(server)
            late = socket.create_connection(("127.0.0.1", port), timeout=10)
            late.sendall(hello("late", "00000001"))
            if late.recv(11) != START or clients[0].recv(11) != START:
                raise AssertionError("a waiting player did not pair after the hand-over")
            late.close()
            return took
        finally:
            for client in clients:
                client.close()
            stop(server)


def streaming(pairs):
    with tempfile.TemporaryDirectory() as directory:
        port = free_port()
        server = serve(directory, port)
        sockets, sent, sent_at, worst = [], {}, {}, [0.0]
        poller = select.epoll()
        try:
            for i in range(pairs):
                a = socket.create_connection(("127.0.0.1", port), timeout=10)
                a.sendall(hello("a%d" % i, "%08x" % (i + 1)))
                b = socket.create_connection(("127.0.0.1", port), timeout=10)
                b.sendall(hello("b%d" % i, "%08x" % (i + 1)))
                for s in (a, b):
                    got = b""
                    while len(got) < 11:
                        got += s.recv(11 - len(got))
                    if got != START:
                        raise AssertionError("pair %d did not start" % i)
                sockets += [a, b]
            by_fd = {s.fileno(): s for s in sockets}
            for s in sockets:
                s.setblocking(False)
                poller.register(s.fileno(), select.EPOLLIN)
            # Each a-side sends numbered messages; each b-side answers every one; the a-side checks the
            # answer and sends the next.
            for s in sockets[0::2]:
                sent[s.fileno()] = 0
                sent_at[s.fileno()] = time.monotonic()
                s.send(b"m%08d\0" % 0)
            pending = {s.fileno(): b"" for s in sockets}

            def turn():
                for fd, _ in poller.poll(0.001):
                    data = by_fd[fd].recv(65536)
                    if not data:
                        raise AssertionError("a client saw an end of stream")
                    pending[fd] += data
                    while b"\0" in pending[fd]:
                        message, pending[fd] = pending[fd].split(b"\0", 1)
                        if fd in sent:
                            if message != b"m%08d" % sent[fd]:
                                raise AssertionError("out of order: %r" % message)
                            now = time.monotonic()
                            worst[0] = max(worst[0], now - sent_at[fd])
                            sent[fd] += 1
                            sent_at[fd] = now
                            by_fd[fd].send(b"m%08d\0" % sent[fd])
                        else:
                            by_fd[fd].send(message + b"\0")

            until = time.monotonic() + 2
            while time.monotonic() < until:
                turn()
            worst[0] = 0.0
            took = hand_over(server, turn)
            until = time.monotonic() + 1
            while time.monotonic() < until:
                turn()
            return took, worst[0], sum(sent.values())
        finally:
            for s in sockets:
                s.close()
            stop(server)


if __name__ == "__main__":
    idle_count = int(sys.argv[2]) if len(sys.argv) > 2 else 10000
    pair_count = int(sys.argv[3]) if len(sys.argv) > 3 else 1000
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 4 * idle_count + 1024)), hard))
    print("idle clients: %d, hand-over %.0f ms" % (idle_count, 1000 * idle(idle_count)))
    took, pause, messages = streaming(pair_count)
    print("streaming pairs: %d, hand-over %.0f ms, longest round trip around it %.0f ms, %d messages checked"
          % (pair_count, 1000 * took, 1000 * pause, messages))
