#!/usr/bin/env python3
"""The status command and the metrics endpoint of the built program, end to end: the table and the JSON
against a known set of waiting, paired and attached clients; the control socket kept to the server's own
user; the metrics endpoint's answers to requests it does not take and its bounds; promtool's verdict on
the exposition; and a real Prometheus scraping the server while pairs relay, read back through its HTTP
API. Every process this test starts is stopped by its process id; every wait is bounded."""

import glob
import json
import os
import pwd
import resource
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import threading
import time
import types
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from end_to_end import START, check, connect, free_port, receive, wait_until  # noqa: E402

PROGRAM = os.path.abspath(sys.argv[1])


def hello(name, key="0000abcd", flags=0, allow=()):
    body = key + "01000300" + "00000000" + chr(len(name) + 1) + chr(len(allow) + 1) + chr(1) + chr(flags + 1)
    body += name + "".join(chr(len(entry) + 1) + entry for entry in allow) + "!"
    return ("\x01x0" + body).encode("utf-8") + b"\0"


class Server:
    """The program on the console in its own directory, with its own runtime directory."""

    def __init__(self, directory, port, metrics_port=None, extra=(), metrics_text=None, runtime=True, user=None):
        self.directory = directory
        self.settings = os.path.join(directory, "kestrelmoor.ini")
        with open(self.settings, "w") as f:
            f.write("[Connect]\nAddress=127.0.0.1\nPort=%d\nMaxBufferedMiB=64\n" % port)
            if metrics_port:
                metrics_text = "127.0.0.1:%d" % metrics_port
            if metrics_text:
                f.write("[General]\nMetrics=%s\n" % metrics_text)
        self.env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        self.env.pop("RUNTIME_DIRECTORY", None)
        self.env.pop("XDG_RUNTIME_DIR", None)
        if runtime:
            self.env["XDG_RUNTIME_DIR"] = os.path.join(directory, "r")
            os.makedirs(self.env["XDG_RUNTIME_DIR"], mode=0o700, exist_ok=True)
        self.port = port
        self.out = open(os.path.join(directory, "stdout.txt"), "wb")
        self.err = open(os.path.join(directory, "stderr.txt"), "wb")
        prefix = []
        if user is not None:
            for owned in (directory, self.settings, self.env.get("XDG_RUNTIME_DIR")):
                if owned:
                    os.chown(owned, user.pw_uid, user.pw_gid)
            prefix = ["setpriv", "--reuid=%d" % user.pw_uid, "--regid=%d" % user.pw_gid, "--clear-groups"]
        self.process = subprocess.Popen(prefix + [PROGRAM, "--console", "--settings", self.settings] + list(extra),
                                        cwd=directory, stdout=self.out, stderr=self.err, env=self.env)
        wait_until(lambda: "count: 0" in self.read("stdout.txt"), 10, "the server to listen")

    def read(self, name):
        with open(os.path.join(self.directory, name), encoding="utf-8") as f:
            return f.read()

    def status(self, *args, prefix=()):
        return subprocess.run(list(prefix) + [PROGRAM, "--status", "--settings", self.settings] + list(args),
                              env=self.env, capture_output=True, text=True, timeout=20)

    def status_json(self):
        answer = self.status("--json")
        check(answer.returncode == 0, "--status --json answers: %r" % (answer,))
        return json.loads(answer.stdout)

    def stop(self, sig=signal.SIGTERM):
        if self.process.poll() is None:
            self.process.send_signal(sig)
        try:
            return self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            return self.process.wait(timeout=10)
        finally:
            self.out.close()
            self.err.close()


class StandIn:
    """A stand-in server of this process's user on a Unix socket: it answers every request with the same
    bytes, from a thread, until closed."""

    def __init__(self, path, answer):
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.listener.bind(path)
        self.listener.listen(4)
        threading.Thread(target=self.answer, args=(answer,), daemon=True).start()

    def answer(self, answer):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            with client:
                client.recv(64)
                client.sendall(answer)

    def close(self):
        self.listener.shutdown(socket.SHUT_RDWR)
        self.listener.close()


# The same stand-in as another user: run by setpriv, it says "ready" once it listens.
FORGER = """
import socket, sys
listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
listener.bind(sys.argv[1])
listener.listen(4)
print("ready", flush=True)
while True:
    client, _ = listener.accept()
    client.recv(64)
    client.sendall(b"forged status\\n")
    client.close()
"""


def as_user(uid, gid, command, **kwargs):
    return subprocess.Popen(["setpriv", "--reuid=%d" % uid, "--regid=%d" % gid, "--clear-groups"] + command,
                            **kwargs)


def forge_socket(directory, uid, gid):
    """A stand-in server run as the user, listening on a socket in the directory (given to the user)."""
    os.makedirs(directory, mode=0o700)
    os.chown(directory, uid, gid)
    forger = as_user(uid, gid, ["python3", "-c", FORGER, os.path.join(directory, "forged.sock")],
                     stdout=subprocess.PIPE, text=True)
    check(forger.stdout.readline() == "ready\n", "the forger listens")
    return forger, os.path.join(directory, "forged.sock")


def stop_process(process):
    process.kill()
    process.wait(timeout=10)


def players_are(server, count):
    return wait_until(lambda: server.status_json()["totals"]["players"] == count, 10, "%d players" % count)


def test_status_of_known_clients(root):
    server = Server(root, free_port())
    clients = []
    try:
        def join(message):
            client = connect(server.port)
            clients.append(client)
            client.sendall(message)
            return client

        alice = join(hello("alice", flags=2))
        players_are(server, 1)
        bob = join(hello("bob"))
        check(receive(alice, 11) == START and receive(bob, 11) == START, "alice and bob are paired")
        join(hello("carol\x1b[2J\"日本", key="00001111"))
        join(hello("dave", key="00002222"))
        # Asks not to wait and names alice, who is running and attachable: it is attached to her.
        join(hello("watcher", key="00009999", flags=1, allow=("alice",)))
        rejected = join(b"\x05nonsense\0")
        players_are(server, 5)
        alice.sendall(b"one\0two\0")
        check(receive(bob, 8) == b"one\0two\0", "bob gets alice's messages")
        bob.sendall(b"x" * 99 + b"\0")
        check(len(receive(alice, 100)) == 100, "alice gets bob's message")
        wait_until(lambda: rejected.recv(16) == b"", 10, "the rejected client to be closed")

        status = server.status_json()
        # What players are given: the host and the token the console shows, and the port.
        token = [l for l in server.read("stdout.txt").splitlines() if l.startswith("address: ")][-1][9:]
        check(status["advertised"] == {"host": "127.0.0.1", "address": None, "token": token, "port": server.port}
              and token.startswith("qz4:"), "advertised: %r, the console's token %r" % (status["advertised"], token))
        waiting = [(p["name"], p["match_key"], p["version"], p["address"]) for p in status["waiting"]]
        check(waiting == [("carol\x1b[2J\"日本", "00001111", "1.0.3.0", "127.0.0.1"),
                          ("dave", "00002222", "1.0.3.0", "127.0.0.1")], "waiting: %r" % (waiting,))
        check(all(0 <= p["seconds"] < 30 and p["since"].endswith("Z") for p in status["waiting"]),
              "waiting since: %r" % (status["waiting"],))
        check(len(status["pairs"]) == 1, "one pair: %r" % (status["pairs"],))
        sent = {p["name"]: (p["bytes_sent"], p["output_pending_bytes"]) for p in status["pairs"][0]["players"]}
        check(sent == {"alice": (8, 0), "bob": (100, 0)}, "bytes each way: %r" % (sent,))
        attached = [(a["name"], a["attached_to"]) for a in status["attached"]]
        check(attached == [("watcher", "alice")], "attached: %r" % (attached,))
        totals = status["totals"]
        expected = {"connections": 5, "players": 5, "waiting": 2, "pairs": 1, "attached": 1,
                    "connections_accepted": 6, "hellos_admitted": 5, "hellos_rejected": 1, "pairs_matched": 1,
                    "bytes_relayed": 108, "bytes_budget": 64 << 20}
        check({k: totals[k] for k in expected} == expected, "totals: %r" % (totals,))
        check(totals["bytes_held"] > 0 and totals["descriptors"] > 5, "memory and descriptors: %r" % (totals,))

        # The raw JSON escapes the escape character; the table shows it as '?', never passes it on.
        raw = server.status("--json").stdout
        check("\\u001b[2J\\\"日本" in raw and "\x1b" not in raw, "JSON escapes the name: %r" % raw)
        table = server.status()
        check(table.returncode == 0 and table.stderr == "", "the table: %r" % (table,))
        lines = table.stdout.splitlines()
        for line in ("Waiting (2)", "Pairs (1)", "Attached (1)", "Totals",
                     "Advertised: host 127.0.0.1, token %s, port %d" % (token, server.port)):
            check(line in lines, "%r in the table:\n%s" % (line, table.stdout))
        check("\x1b" not in table.stdout, "no escape reaches the terminal")
        check(any(l.startswith("  carol?[2J\"日本  00001111   1.0.3.0  127.0.0.1") for l in lines), table.stdout)
        pair_row = next(l for l in lines if l.startswith("  alice  127.0.0.1  bob"))
        check(pair_row.split()[-5:] == ["8", "100", "0", "0", "-"], "the pair's row: %r" % pair_row)
        check("  watcher  00009999   1.0.3.0  127.0.0.1  alice" in lines, table.stdout)
        check("  hellos         5 admitted, 1 rejected" in lines, table.stdout)

        # The same answer through the socket named on the command line.
        sockets = glob.glob(os.path.join(server.env["XDG_RUNTIME_DIR"], "kestrelmoor", "*.sock"))
        check(len(sockets) == 1, "one control socket: %r" % sockets)
        named = subprocess.run([PROGRAM, "--status=" + sockets[0], "--json"], capture_output=True, text=True,
                               timeout=20)
        check(named.returncode == 0 and json.loads(named.stdout)["totals"]["pairs"] == 1, repr(named))

        # The pair ends as bob leaves: one relay ended normally, and alice's watcher goes with her.
        bob.close()
        wait_until(lambda: server.status_json()["totals"]["relays_ended"] == {"normally": 1, "failed": 0,
                                                                              "dropped": 0}, 10, "the pair's end")
        check_control_socket_is_private(server, sockets[0])
    finally:
        for client in clients:
            client.close()
        server.stop()
    check(not os.path.exists(sockets[0]), "the control socket is removed at exit")


def check_control_socket_is_private(server, path):
    mode = stat.S_IMODE(os.stat(path).st_mode)
    check(mode == 0o600, "the control socket's mode is %o" % mode)
    check(stat.S_IMODE(os.stat(os.path.dirname(path)).st_mode) == 0o700, "its directory is private")
    if os.geteuid() != 0:
        return
    # Another user is kept out by the file modes, and with them opened, by the peer credentials.
    nobody = pwd.getpwnam("nobody")
    prefix = ["setpriv", "--reuid=%d" % nobody.pw_uid, "--regid=%d" % nobody.pw_gid, "--clear-groups"]
    other = subprocess.run(prefix + [PROGRAM, "--status=" + path], capture_output=True, text=True, timeout=20)
    check(other.returncode == 1 and "Permission denied" in other.stderr, "another user: %r" % (other,))
    runtime = os.path.dirname(os.path.dirname(path))
    for directory in (runtime, os.path.dirname(path)):
        os.chmod(directory, 0o755)
    os.chmod(path, 0o666)
    other = subprocess.run(prefix + [PROGRAM, "--status=" + path], capture_output=True, text=True, timeout=20)
    check(other.returncode == 1 and "did not answer" in other.stderr and other.stdout == "",
          "another user past the modes: %r" % (other,))
    os.chmod(path, 0o600)
    for directory in (runtime, os.path.dirname(path)):
        os.chmod(directory, 0o700)


def test_without_a_server_and_beside_another(root):
    lonely = subprocess.run([PROGRAM, "--status", "--settings", os.path.join(root, "none.ini")],
                            env=dict(os.environ, XDG_RUNTIME_DIR=root), capture_output=True, text=True, timeout=20)
    check(lonely.returncode == 1 and "no server answers on" in lonely.stderr and lonely.stdout == "", repr(lonely))
    misuse = subprocess.run([PROGRAM, "--json"], capture_output=True, text=True, timeout=20)
    check(misuse.returncode == 2 and "'--json' goes with '--status'" in misuse.stderr, repr(misuse))

    first_dir = os.path.join(root, "first")
    os.makedirs(first_dir)
    first = Server(first_dir, free_port())
    path = glob.glob(os.path.join(first.env["XDG_RUNTIME_DIR"], "kestrelmoor", "*.sock"))[0]
    try:
        # A second server with the same settings file says why it has no control socket, and the first keeps
        # answering.
        second_err = os.path.join(first_dir, "second-stderr.txt")
        with open(second_err, "wb") as err:
            second = subprocess.Popen([PROGRAM, "--console", "--settings", first.settings], cwd=first_dir,
                                      env=first.env, stdout=subprocess.DEVNULL, stderr=err)
        try:
            wait_until(lambda: "another server answers on the control socket" in open(second_err).read(), 10,
                       "the second server to say why it has no control socket")
        finally:
            second.send_signal(signal.SIGTERM)
            second.wait(timeout=10)
        check(first.status_json()["totals"]["players"] == 0, "the first still answers")
    finally:
        first.stop(signal.SIGKILL)
    # A socket whose backlog is full belongs to a server that lives, however busy: it is neither waited on
    # nor replaced.
    busy_path = os.path.join(root, "busy.sock")
    busy = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    busy.bind(busy_path)
    busy.listen(0)
    queued = []
    while True:
        client = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        client.setblocking(False)
        queued.append(client)
        try:
            client.connect(busy_path)
        except BlockingIOError:
            break
    try:
        os.makedirs(os.path.join(root, "busy"))
        beside = Server(os.path.join(root, "busy"), free_port(), extra=("--control-socket=" + busy_path,))
        try:
            wait_until(lambda: "another server answers on the control socket" in beside.read("stderr.txt"), 10,
                       "the server to keep away from the busy socket")
        finally:
            beside.stop()
        check(os.path.exists(busy_path), "the busy socket stays")
        # A server that takes the request and never answers: the status command gives up and says so.
        queued[0].close()
        mute, _ = busy.accept()
        queued.append(mute)
        silent = subprocess.run([PROGRAM, "--status=" + busy_path], capture_output=True, text=True, timeout=30)
        check(silent.returncode == 1 and "did not answer: no answer in time" in silent.stderr,
              "a silent server: %r" % (silent,))
    finally:
        for client in queued:
            client.close()
        busy.close()

    # Whatever a server answers, the terminal gets no control character: a name with a title sequence and a
    # screen clear is shown escaped.
    raw_path = os.path.join(root, "raw.sock")
    raw = StandIn(raw_path, b"Waiting (1)\n  eve\x1b]0;owned\x07\x1b[2J\r\x9b  00001111\n")
    try:
        shown = subprocess.run([PROGRAM, "--status=" + raw_path], capture_output=True, timeout=30)
        check(shown.returncode == 0 and shown.stdout == "Waiting (1)\n  eve\\u001b]0;owned\\u0007\\u001b[2J"
              "\\u000d\ufffd  00001111\n".encode("utf-8"), "a raw answer is escaped: %r" % (shown,))
    finally:
        raw.close()

    # A server killed outright leaves its socket behind; the next one with the settings takes its place.
    check(os.path.exists(path), "a killed server's socket stays")
    again = Server(first_dir, free_port())
    try:
        check(again.status_json()["totals"]["connections"] == 0, "the next server answers on the old place")
        check("control socket" not in again.read("stderr.txt"), again.read("stderr.txt"))
    finally:
        again.stop()


def test_metrics_setting_checked(root):
    """A malformed General/Metrics is said by --check and by the server, which serves on without metrics."""
    settings = os.path.join(root, "bad.ini")
    with open(settings, "w") as f:
        f.write("[General]\nMetrics=localhost\n")
    checked = subprocess.run([PROGRAM, "--check", "--settings", settings], capture_output=True, text=True,
                             timeout=30)
    problem = 'General/Metrics: "localhost" is not an address and port such as 127.0.0.1:9312'
    check(checked.returncode == 1 and problem in checked.stderr and "General/Metrics=(off)" in checked.stdout,
          "--check on a bad Metrics: %r" % (checked,))
    port = free_port()
    with open(settings, "w") as f:
        f.write("[General]\nMetrics=127.0.0.1:%d\n" % port)
    checked = subprocess.run([PROGRAM, "--check", "--settings", settings], capture_output=True, text=True,
                             timeout=30)
    check("General/Metrics=127.0.0.1:%d\n" % port in checked.stdout, "--check shows Metrics: %r" % (checked,))

    server = Server(root, free_port(), metrics_text="127.0.0.1:99999")
    try:
        wait_until(lambda: "General/Metrics" in server.read("stderr.txt"), 10, "the server to say the problem")
        check(server.status_json()["totals"]["connections"] == 0, "the server serves on without metrics")
    finally:
        server.stop()


def cpu_seconds(pid):
    fields = open("/proc/%d/stat" % pid).read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def http(port, request, read_timeout=10):
    with socket.create_connection(("127.0.0.1", port), timeout=read_timeout) as client:
        client.sendall(request)
        data = b""
        while True:
            chunk = client.recv(65536)
            if not chunk:
                return data
            data += chunk


def test_metrics_endpoint(root, promtool):
    metrics_port = free_port()
    server = Server(root, free_port(), metrics_port)
    try:
        answer = http(metrics_port, b"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n")
        head, _, body = answer.partition(b"\r\n\r\n")
        check(head.startswith(b"HTTP/1.1 200 OK\r\n") and b"Content-Type: text/plain; version=0.0.4" in head,
              repr(head))
        check(b"\r\nContent-Length: %d\r\n" % len(body) in head, "the length is the body's")
        lint = subprocess.run([promtool, "check", "metrics"], input=body, capture_output=True, timeout=30)
        check(lint.returncode == 0 and lint.stdout == b"" and lint.stderr == b"", "promtool: %r" % (lint,))

        for request, status in ((b"POST /metrics HTTP/1.1\r\nContent-Length: 0\r\n\r\n", b"405"),
                                (b"GET /nothing HTTP/1.1\r\n\r\n", b"404"),
                                (b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n", b"400"),
                                (b"GET /metrics HTTP/1.1\r\nX: " + b"a" * 5000, b"431")):
            got = http(metrics_port, request)
            check(got.startswith(b"HTTP/1.1 " + status + b" "), "%r answered %r" % (request[:30], got[:40]))

        # A client that goes on sending after its answer is closed once it has sent a request's worth more,
        # rather than read for as long as it likes while the loop's players wait.
        with socket.create_connection(("127.0.0.1", metrics_port), timeout=10) as flood:
            flood.sendall(b"GET /metrics HTTP/1.1\r\n\r\n")
            sent = 0
            try:
                while sent < 256 << 20:
                    flood.sendall(b"x" * (1 << 20))
                    sent += 1 << 20
            except (BrokenPipeError, ConnectionResetError):
                pass
            check(sent < 64 << 20, "a client sending after its answer is closed (%d MiB taken)" % (sent >> 20))

        # Eight idle connections hold every place: a scraper still gets its answer, in place of the one that
        # has been idle longest.
        descriptors = len(os.listdir("/proc/%d/fd" % server.process.pid))
        idle = [socket.create_connection(("127.0.0.1", metrics_port), timeout=10) for _ in range(8)]
        try:
            wait_until(lambda: len(os.listdir("/proc/%d/fd" % server.process.pid)) >= descriptors + 8, 10,
                       "the server to hold the idle connections")
            scrape = http(metrics_port, b"GET /metrics HTTP/1.1\r\n\r\n")
            check(scrape.startswith(b"HTTP/1.1 200 OK\r\n"), "a scrape past 8 idle ones: %r" % scrape[:40])
            check(idle[0].recv(1) == b"", "the longest idle connection made room")
        finally:
            for client in idle:
                client.close()

        # Idle connections past the cap: the longest idle are closed at once, and the held ones go after a
        # few seconds. The server relays all along.
        idle = [socket.create_connection(("127.0.0.1", metrics_port), timeout=10) for _ in range(20)]
        try:
            started = time.monotonic()
            closed_at_once = 0
            for client in idle:
                client.settimeout(0.5)
                try:
                    if client.recv(1) == b"":
                        closed_at_once += 1
                except (socket.timeout, ConnectionResetError):
                    pass
            check(closed_at_once >= 12, "past the cap, the longest idle are closed (%d were)" % closed_at_once)
            for client in idle:
                client.settimeout(15)
                try:
                    client.recv(1)
                except ConnectionResetError:
                    pass
            check(time.monotonic() - started < 12, "the held clients are closed within the timeout")
        finally:
            for client in idle:
                client.close()
        check(b"200 OK" in http(metrics_port, b"GET /metrics HTTP/1.0\r\n\r\n")[:20], "the endpoint serves again")

        # Out of descriptors, a scraper waits in the backlog without the loop spinning on a listener it
        # cannot accept from, and is answered once descriptors are there again.
        pid = server.process.pid
        held = len(os.listdir("/proc/%d/fd" % pid))
        soft, hard = resource.prlimit(pid, resource.RLIMIT_NOFILE)
        resource.prlimit(pid, resource.RLIMIT_NOFILE, (held, hard))
        try:
            with socket.create_connection(("127.0.0.1", metrics_port), timeout=10) as waiting:
                waiting.sendall(b"GET /metrics HTTP/1.0\r\n\r\n")
                before = cpu_seconds(pid)
                time.sleep(2)
                used = cpu_seconds(pid) - before
                check(used < 0.4, "out of descriptors the server spins: %.2f s of CPU in 2 s" % used)
                resource.prlimit(pid, resource.RLIMIT_NOFILE, (soft, hard))
                check(b"200 OK" in waiting.recv(20), "the waiting scraper is answered")
        finally:
            resource.prlimit(pid, resource.RLIMIT_NOFILE, (soft, hard))
    finally:
        server.stop()


def query(prometheus_port, expression):
    url = "http://127.0.0.1:%d/api/v1/query?%s" % (prometheus_port, urllib.parse.urlencode({"query": expression}))
    with urllib.request.urlopen(url, timeout=10) as response:
        result = json.load(response)["data"]["result"]
    return {json.dumps(r["metric"], sort_keys=True): float(r["value"][1]) for r in result}


def query_one(prometheus_port, expression):
    values = list(query(prometheus_port, expression).values())
    return values[0] if len(values) == 1 else None


def test_prometheus_scrapes(root, prometheus):
    metrics_port = free_port()
    os.makedirs(os.path.join(root, "server"))
    server = Server(os.path.join(root, "server"), free_port(), metrics_port)
    prometheus_port = free_port()
    storage = os.path.join(root, "prometheus")
    os.makedirs(storage)
    config = os.path.join(storage, "prometheus.yml")
    with open(config, "w") as f:
        f.write("global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
                "scrape_configs:\n  - job_name: kestrelmoor\n    static_configs:\n"
                "      - targets: ['127.0.0.1:%d']\n" % metrics_port)
    log = open(os.path.join(storage, "prometheus.log"), "wb")
    scraper = subprocess.Popen([prometheus, "--config.file=" + config, "--storage.tsdb.path=" + storage + "/data",
                                "--web.listen-address=127.0.0.1:%d" % prometheus_port],
                               stdout=log, stderr=log, cwd=storage)
    clients = []
    try:
        def ready():
            try:
                with urllib.request.urlopen("http://127.0.0.1:%d/-/ready" % prometheus_port, timeout=2) as r:
                    return r.status == 200
            except OSError:
                return False
        wait_until(ready, 60, "Prometheus to be ready")

        pairs = 3
        sent = 0
        for n in range(pairs):
            first = connect(server.port)
            first.sendall(hello("first%d" % n, key="%08x" % (n + 1)))
            players_are(server, 2 * n + 1)
            second = connect(server.port)
            second.sendall(hello("second%d" % n, key="%08x" % (n + 1)))
            check(receive(first, 11) == START and receive(second, 11) == START, "pair %d starts" % n)
            clients += [first, second]
            for sender, receiver, size in ((first, second, 1000 * (n + 1)), (second, first, 77)):
                message = b"m" * (size - 1) + b"\0"
                sender.sendall(message)
                check(receive(receiver, size) == message, "relayed")
                sent += size

        def scraped(expression, value):
            return wait_until(lambda: query_one(prometheus_port, expression) == value, 30,
                              "Prometheus to see %s == %s" % (expression, value))
        scraped("kestrelmoor_pairs", pairs)
        scraped("kestrelmoor_pairs_matched_total", pairs)
        scraped("kestrelmoor_relayed_bytes_total", sent)
        scraped("kestrelmoor_players", 2 * pairs)
        scraped('up{job="kestrelmoor"}', 1)
        for client in clients:
            client.close()
        scraped('kestrelmoor_relays_ended_total{outcome="normally"}', pairs)
        scraped("kestrelmoor_pairs", 0)
        scraped("kestrelmoor_connections", 0)
    finally:
        for client in clients:
            client.close()
        scraper.send_signal(signal.SIGTERM)
        try:
            scraper.wait(timeout=30)
        except subprocess.TimeoutExpired:
            scraper.kill()
            scraper.wait(timeout=10)
        log.close()
        server.stop()


def test_shared_directory_in_tmp(root):
    """Without a runtime directory the socket lies in /tmp/kestrelmoor-UID, which anyone could have made
    first: the server and the status command alike use it only while it is the user's own and closed to
    others. Run with a /tmp of its own (a mount namespace), so that no other program's directory is touched."""
    shared = "/tmp/kestrelmoor-%d" % os.geteuid()
    server = Server(root, free_port(), runtime=False)
    try:
        check(server.status_json()["totals"]["connections"] == 0, "the status through /tmp")
        check(stat.S_IMODE(os.lstat(shared).st_mode) == 0o700, "the directory in /tmp is private")
        sockets = glob.glob(os.path.join(shared, "*.sock"))
    finally:
        server.stop()
    check(len(sockets) == 1 and not os.path.exists(sockets[0]), "one socket, removed at exit: %r" % sockets)

    # Someone else's directory, or one opened to others, may hold an impostor's socket: nobody asks it.
    impostor = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    impostor.bind(sockets[0])
    impostor.listen(4)

    def answer_as_impostor():
        while True:
            try:
                answerer, _ = impostor.accept()
            except OSError:
                return
            with answerer:
                answerer.recv(64)
                answerer.sendall(b"an impostor's answer\n")
    threading.Thread(target=answer_as_impostor, daemon=True).start()
    nobody = pwd.getpwnam("nobody").pw_uid
    elsewhere = os.path.join(root, "elsewhere")
    os.makedirs(elsewhere, mode=0o700)
    try:
        for loosen, undo in ((lambda: os.chmod(shared, 0o777), lambda: os.chmod(shared, 0o700)),
                             (lambda: os.chown(shared, nobody, -1), lambda: os.chown(shared, 0, -1)),
                             (lambda: os.rename(shared, elsewhere + "/d") or os.symlink(elsewhere + "/d", shared),
                              lambda: os.unlink(shared) or os.rename(elsewhere + "/d", shared))):
            loosen()
            try:
                asked = server.status()
                check(asked.returncode == 1 and "impostor" not in asked.stdout and shared in asked.stderr,
                      "the status command refuses %s: %r" % (shared, asked))
            finally:
                undo()
        os.chmod(shared, 0o755)
        refused = Server(root, free_port(), runtime=False)
        try:
            check("belongs to another user or is open to others" in refused.read("stderr.txt"),
                  "the server refuses a directory open to others: %r" % refused.read("stderr.txt"))
        finally:
            refused.stop()
    finally:
        impostor.shutdown(socket.SHUT_RDWR)
        impostor.close()

    # The directory passes every check and the socket in it is still another user's, put there after the
    # check: the peer's credentials give it away, and its answer is not shown.
    os.chmod(shared, 0o700)
    nobody = pwd.getpwnam("nobody")
    forger, forged = forge_socket("/tmp/forger", nobody.pw_uid, nobody.pw_gid)
    try:
        os.rename(forged, sockets[0])
        asked = server.status()
        check(asked.returncode == 1 and "forged" not in asked.stdout and
              "runs as user %d, neither you nor root nor the service" % nobody.pw_uid in asked.stderr,
              "another user's socket in the private directory: %r" % (asked,))
    finally:
        stop_process(forger)


def test_service_socket_found(root):
    """`--status` with nothing named asks the service's socket first when root runs it, and trusts the
    service's user there: the owner of the directory root made for it. Run with a /run of its own."""
    service_socket = "/run/kestrelmoor/status/control.sock"
    nobody = pwd.getpwnam("nobody")
    elsewhere = os.path.join(root, "elsewhere")
    os.makedirs(elsewhere, mode=0o700)
    # Where the user's own server would answer: nothing is there.
    env = dict(os.environ, XDG_RUNTIME_DIR=elsewhere)

    def asked(*args, prefix=()):
        return subprocess.run(list(prefix) + [PROGRAM, "--status"] + list(args), env=env, capture_output=True,
                              text=True, timeout=30)

    for owner in (pwd.getpwuid(0), nobody):
        os.makedirs(os.path.dirname(service_socket), mode=0o700)
        for directory in ("/run/kestrelmoor", os.path.dirname(service_socket)):
            os.chown(directory, owner.pw_uid, owner.pw_gid)
        os.chmod("/run/kestrelmoor", 0o500)
        os.makedirs(os.path.join(root, owner.pw_name))
        service = Server(os.path.join(root, owner.pw_name), free_port(), user=owner if owner.pw_uid else None,
                         extra=("--control-socket=" + service_socket,))
        try:
            found = asked("--json")
            check(found.returncode == 0 and json.loads(found.stdout)["advertised"]["port"] == service.port,
                  "--status finds the service run as %s: %r" % (owner.pw_name, found))
            # A settings file named means the user's own server.
            named = asked("--settings", service.settings)
            check(named.returncode == 1 and elsewhere in named.stderr, "with --settings: %r" % (named,))
            # Another user, not of the service's group, is not taken there.
            other = asked(prefix=["setpriv", "--reuid=12345", "--regid=12345", "--clear-groups"])
            check(other.returncode == 1 and "no server answers on " + elsewhere in other.stderr and
                  service_socket not in other.stderr, "another user: %r" % (other,))
            if owner.pw_uid:
                # A directory others may write says nothing of who was given it: the service's user is not
                # known, and its answer is not shown.
                os.chmod(os.path.dirname(service_socket), 0o770)
                loose = asked()
                check(loose.returncode == 1 and "runs as user %d" % nobody.pw_uid in loose.stderr and
                      loose.stdout == "", "the service's directory opened to others: %r" % (loose,))
        finally:
            service.stop()
            shutil.rmtree("/run/kestrelmoor")

    # The service's unit opens its directories to the service's group: the server then makes its socket for
    # the group, a member asks it with nothing named, and anyone else is told whose status it is, and past
    # the file modes is still closed unheard. The member's group is a supplementary one, as a user added to
    # the group has it.
    group = 54321
    os.makedirs(os.path.dirname(service_socket), mode=0o750)
    for directory in ("/run/kestrelmoor", os.path.dirname(service_socket)):
        os.chown(directory, nobody.pw_uid, group)
        os.chmod(directory, 0o750)
    os.makedirs(os.path.join(root, "grouped"))
    service = Server(os.path.join(root, "grouped"), free_port(), extra=("--control-socket=" + service_socket,),
                     user=types.SimpleNamespace(pw_uid=nobody.pw_uid, pw_gid=group))
    try:
        mode = stat.S_IMODE(os.stat(service_socket).st_mode)
        check(mode == 0o660, "the socket in a directory of the server's group has mode %o" % mode)
        member = asked("--json", prefix=["setpriv", "--reuid=12345", "--regid=12345", "--groups=%d" % group])
        check(member.returncode == 0 and json.loads(member.stdout)["advertised"]["port"] == service.port,
              "a member of the service's group: %r" % (member,))
        outsider = ["setpriv", "--reuid=12345", "--regid=12345", "--clear-groups"]
        other = asked("--json", prefix=outsider)
        check(other.returncode == 1 and other.stdout == "" and
              "the system service's status is for root and the members of group %d alone" % group in other.stderr,
              "a user outside the service's group: %r" % (other,))
        for directory in ("/run/kestrelmoor", os.path.dirname(service_socket)):
            os.chmod(directory, 0o755)
        os.chmod(service_socket, 0o666)
        past = subprocess.run(outsider + [PROGRAM, "--status=" + service_socket], capture_output=True, text=True,
                              timeout=30)
        check(past.returncode == 1 and "did not answer" in past.stderr and past.stdout == "",
              "a user outside the group past the file modes: %r" % (past,))
    finally:
        service.stop()
        shutil.rmtree("/run/kestrelmoor")


def in_private_run(test):
    """Runs the test in a child of this script with a /run of its own; skipped where no mount namespace can
    be made."""
    def run(directory):
        private_run = ["unshare", "--mount", "--", "sh", "-c", 'mount -t tmpfs -o mode=0755 tmpfs /run && exec "$@"',
                       "sh"]
        probe = subprocess.run(private_run + ["true"], capture_output=True, text=True, timeout=30)
        if probe.returncode != 0:
            print("SKIPPED: %s: no mount namespace here (%s)" % (test.__name__, probe.stderr.strip()))
            return
        child = subprocess.run(private_run + ["python3", os.path.abspath(__file__), PROGRAM, test.__name__],
                               capture_output=True, text=True, timeout=120)
        check(child.returncode == 0, "%s in a private /run:\n%s%s" % (test.__name__, child.stdout, child.stderr))
    return run


def in_private_tmp(test):
    """Runs the test in a child of this script with a /tmp of its own; skipped where no mount namespace can
    be made."""
    def run(directory):
        # A checkout under /tmp would vanish under the new /tmp: the folders of /tmp that hold this script
        # and the program are bound into it again, from the old /tmp kept open while the new one is mounted.
        kept = sorted({path.split(os.sep)[2] for path in map(os.path.realpath, (__file__, PROGRAM))
                       if path.startswith("/tmp/")})
        private_tmp = ["unshare", "--mount", "--", "bash", "-c",
                       'set -e\n'
                       'exec 3</tmp\n'
                       'mount -t tmpfs tmpfs /tmp\n'
                       'for ((n = $0; n > 0; n--)); do\n'
                       '    mkdir "/tmp/$1"\n'
                       '    mount --no-canonicalize --bind "/proc/self/fd/3/$1" "/tmp/$1"\n'
                       '    shift\n'
                       'done\n'
                       'exec 3<&- "$@"', str(len(kept))] + kept
        probe = subprocess.run(private_tmp + ["true"], capture_output=True, text=True, timeout=30)
        if probe.returncode != 0:
            print("SKIPPED: %s: no mount namespace here (%s)" % (test.__name__, probe.stderr.strip()))
            return
        child = subprocess.run(private_tmp + ["python3", os.path.abspath(__file__), PROGRAM, test.__name__],
                               capture_output=True, text=True, timeout=120)
        check(child.returncode == 0, "%s in a private /tmp:\n%s%s" % (test.__name__, child.stdout, child.stderr))
    return run


def main():
    if len(sys.argv) == 3:
        with tempfile.TemporaryDirectory(prefix="s-") as root:
            os.chmod(root, 0o755)
            globals()[sys.argv[2]](root)
        return
    promtool = shutil.which("promtool")
    prometheus = shutil.which("prometheus")
    check(promtool and prometheus, "Prometheus and promtool are installed (scripts/lib/packages-test)")
    with tempfile.TemporaryDirectory(prefix="kestrelmoor-status-") as root:
        os.chmod(root, 0o755)
        for name, test in (("status of known clients", test_status_of_known_clients),
                           ("without a server and beside another", test_without_a_server_and_beside_another),
                           ("metrics endpoint", lambda d: test_metrics_endpoint(d, promtool)),
                           ("checked metrics setting", test_metrics_setting_checked),
                           ("Prometheus scrapes", lambda d: test_prometheus_scrapes(d, prometheus)),
                           ("shared directory in /tmp", in_private_tmp(test_shared_directory_in_tmp)),
                           ("service socket found", in_private_run(test_service_socket_found))):
            # Short names: a Unix socket's path has room for 107 bytes.
            directory = os.path.join(root, name.split()[0])
            os.makedirs(directory)
            os.chmod(directory, 0o755)
            started = time.monotonic()
            test(directory)
            print("ok: %s (%.1f s)" % (name, time.monotonic() - started))


if __name__ == "__main__":
    main()
