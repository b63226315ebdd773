#!/usr/bin/env python3
"""The server package in a container booted with systemd, checked from outside: this runs in the container's
network namespace (its loopback is where the service listens) and runs commands inside it with nsenter. It
installs the package with apt and checks, in order: a service masked before the installation left off without
a failure; the service enabled and active, sandboxed as `systemd-analyze security` rates 1.3 or better; a
root-only settings file honoured through a copy in a directory of root's that the service's user may read and
not change; a pair served, and root reading it in the status over the control socket; `systemctl reload`
taking a raised limit while that pair relays on; logrotate's rule reopening the log without a line lost and
without applying an edit of the settings in progress; the journal's status lines; `systemctl stop` ending it
with status 0 and the stop line, the copy gone; `systemctl restart` keeping every game; a broken successor
leaving it serving, and an upgrade handing
every client over to the new program; removal stopping it, an installation after it enabling and starting it
again, as Debian's helpers do; purge leaving nothing, the helpers' memory of the service included. Under
Type=notify besides: the status line in `systemctl status`, a reload with a problem refused, starts that
cannot serve failing with the reason at warning priority, the watchdog, and --check making no directory.
Usage: service_checks.py LEADER_PID CONTAINER_ROOT"""

import json
import os
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from end_to_end import START, check, connect, hello, receive, wait_until  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "command_line"))
import handover_test  # noqa: E402

PORT = 16020
SETTINGS = "/etc/kestrelmoor/kestrelmoor.ini"
LOG = "/var/log/kestrelmoor/log.txt"
COPY_DIR = "/run/kestrelmoor-settings"
COPY = COPY_DIR + "/kestrelmoor.ini"
RELOADED = "設定を読み直しました。"


class Container:
    def __init__(self, leader, root):
        self.leader = leader
        self.root = root

    def run(self, *command, ok=True):
        done = subprocess.run(["nsenter", "-t", self.leader, "-a", "env", "DEBIAN_FRONTEND=noninteractive",
                               *command], capture_output=True, text=True, timeout=180)
        if ok and done.returncode != 0:
            recent = self.run("journalctl", "-n", "30", "--no-pager", ok=False).stdout
            raise AssertionError("%s: status %d\n%s%s\nThe journal's last lines:\n%s" % (
                " ".join(command), done.returncode, done.stdout, done.stderr, recent))
        return done

    def output(self, *command):
        return self.run(*command).stdout.strip()

    def service(self, prop):
        return self.output("systemctl", "show", "-p", prop, "--value", "kestrelmoor.service")

    def journal(self):
        return self.output("journalctl", "-u", "kestrelmoor.service", "-o", "cat", "--no-pager")

    def wait_journal(self, text, times=1):
        try:
            wait_until(lambda: self.journal().count(text) >= times, 20, "the journal")
        except AssertionError:
            raise AssertionError("the journal does not say %r %d times:\n%s\n%s" % (
                text, times, self.journal(), self.output("systemctl", "status", "--no-pager", "kestrelmoor")))

    def warnings(self):
        """The service's journal lines at warning priority or above."""
        return self.output("journalctl", "-u", "kestrelmoor.service", "-p", "warning", "-o", "cat", "--no-pager")

    def wait_status(self, text):
        """Until the service's status line (systemctl status, from the program's STATUS=) starts with text."""
        try:
            wait_until(lambda: self.service("StatusText").startswith(text), 20, "the status line")
        except AssertionError:
            raise AssertionError("the status line is %r, not %r" % (self.service("StatusText"), text))

    def exists(self, path):
        return self.run("test", "-e", path, ok=False).returncode == 0 or \
            self.run("test", "-L", path, ok=False).returncode == 0

    def as_service_user(self, *command):
        """Whether the command succeeds run as the service's dynamic user and group, and no other group."""
        ids = self.output("sh", "-c", "stat -c '%%u %%g' /proc/%s" % self.service("MainPID")).split()
        return self.run("setpriv", "--reuid=" + ids[0], "--regid=" + ids[1], "--clear-groups", *command,
                        ok=False).returncode == 0

    def write_settings(self, text):
        # In place, as an editor would: the file keeps its owner and mode.
        subprocess.run(["nsenter", "-t", self.leader, "-a", "sh", "-c", "cat > %s" % SETTINGS],
                       input=text, text=True, check=True, timeout=30)


def settings(max_clients):
    return ("[Connect]\nAddress=127.0.0.1\nPort=%d\nIsShowIP=1\nMaxClients=%d\n\n[General]\nLogging=true\n"
            % (PORT, max_clients))


def player(name):
    client = connect(PORT)
    client.sendall(hello(name))
    return client


def refused():
    """Whether a connection is closed at once, as one past MaxClients is."""
    try:
        with socket.create_connection(("127.0.0.1", PORT), timeout=10) as client:
            return client.recv(1) == b""
    except ConnectionResetError:
        return True


def status_line_shown(box):
    """The status line, not a journal line per count, shows the players, pairs and the address."""
    box.wait_status("2 players, 1 pair; address 127.0.0.1:%d" % PORT)
    shown = box.output("systemctl", "status", "--no-pager", "kestrelmoor.service")
    check('Status: "2 players, 1 pair; address 127.0.0.1:%d"' % PORT in shown, "systemctl status:\n" + shown)
    check("count:" not in box.journal(), "no count line in the journal:\n" + box.journal())
    print("service checks: systemctl status shows players, pairs and address; the journal has no count line")


def reload_with_a_problem_refused(box):
    """A reload of a file with a problem fails, says the problem at warning priority naming the file the
    administrator edited, and keeps the settings in force (MaxClients=2)."""
    pid = box.service("MainPID")
    box.write_settings(settings(3).replace("MaxClients=3\n", "MaxClients=3\nHelloTimeout=3x\n"))
    done = box.run("systemctl", "reload", "kestrelmoor.service", ok=False)
    check(done.returncode != 0, "systemctl reload fails on a problem")
    said = '%s: Connect/HelloTimeout: "3x" is not a whole number' % SETTINGS
    check(said in box.warnings(), "the journal has %r at warning priority:\n%s" % (said, box.warnings()))
    check(box.service("ActiveState") == "active" and box.service("MainPID") == pid, "the service serves on")
    check(refused(), "MaxClients=2 stays in force")
    print("service checks: a reload with a problem fails, says it at warning priority naming %s, and keeps "
          "the settings" % SETTINGS)


def starts_that_cannot_serve_fail(box):
    """A start that cannot serve fails systemctl start with the reason in the journal at warning priority or
    above; an upgrade says so and the package stays installed."""
    box.run("systemctl", "stop", "kestrelmoor.service")
    box.write_settings(settings(2))
    with socket.socket() as holder:
        # The service's own connections may linger in TIME_WAIT on the port; a listener still holds it.
        holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        holder.bind(("0.0.0.0", PORT))
        holder.listen()
        done = box.run("systemctl", "start", "kestrelmoor.service", ok=False)
        check(done.returncode != 0, "systemctl start fails on a taken port")
        said = "port %d: cannot listen: Address already in use" % PORT
        wait_until(lambda: said in box.warnings(), 20, "the taken port in the journal at warning priority")
        box.run("systemctl", "stop", "kestrelmoor.service")
    box.run("systemctl", "reset-failed", "kestrelmoor.service")

    box.run("systemctl", "start", "kestrelmoor.service")
    box.write_settings(settings(2).replace("Port=%d" % PORT, "Port=abc"))
    done = box.run("apt-get", "install", "-y", "--reinstall", "/root/kestrelmoor.deb", ok=False)
    check(done.returncode == 0, "a reinstall whose restart fails leaves the package configured:\n" + done.stderr)
    check("the service did not start" in done.stdout + done.stderr, "the upgrade says the service failed:\n%s%s"
          % (done.stdout, done.stderr))
    said = '%s: Connect/Port: "abc" is not a port number' % SETTINGS
    check(said in box.warnings(), "the journal has %r at warning priority:\n%s" % (said, box.warnings()))
    check(box.output("dpkg-query", "-W", "-f", "${Status}", "kestrelmoor") == "install ok installed",
          "the package is installed")
    box.run("systemctl", "stop", "kestrelmoor.service")
    box.run("systemctl", "reset-failed", "kestrelmoor.service")
    box.write_settings(settings(2))
    print("service checks: a taken port or Port=abc fails the start with the reason at warning priority; "
          "the reinstall says so and succeeds")


def watchdog_restarts_a_stalled_loop(box):
    """The unit sets a watchdog; with a short one, a stopped program is restarted."""
    check(box.service("WatchdogUSec") == "30s", "WatchdogSec=30: %r" % box.service("WatchdogUSec"))
    box.run("mkdir", "-p", "/run/systemd/system/kestrelmoor.service.d")
    box.run("sh", "-c", "printf '[Service]\\nWatchdogSec=2\\n' > "
            "/run/systemd/system/kestrelmoor.service.d/watchdog.conf")
    box.run("systemctl", "daemon-reload")
    box.run("systemctl", "start", "kestrelmoor.service")
    pid = box.service("MainPID")
    time.sleep(3)
    check(box.service("MainPID") == pid, "a loop that runs feeds the watchdog")
    box.run("systemctl", "kill", "--kill-whom=main", "--signal=SIGSTOP", "kestrelmoor.service")
    wait_until(lambda: box.service("MainPID") not in (pid, "0") and box.service("ActiveState") == "active", 30,
               "the watchdog to restart the stopped program")
    box.run("systemctl", "stop", "kestrelmoor.service")
    box.run("rm", "-r", "/run/systemd/system/kestrelmoor.service.d")
    box.run("systemctl", "daemon-reload")
    box.run("systemctl", "reset-failed", "kestrelmoor.service")
    print("service checks: the watchdog is set, fed by a running loop, and restarts a stopped one")


def check_makes_no_directory(box):
    box.run("mkdir", "-p", "/tmp/home")
    box.run("env", "HOME=/tmp/home", "kestrelmoor", "--check", ok=False)
    check(not box.exists("/tmp/home/.config"), "--check made a directory")
    box.run("rm", "-r", "/tmp/home")
    print("service checks: --check makes no directory")


def check_status_finds_the_service(box):
    """Root's `kestrelmoor --status` with no option asks the service, and shows what players are given."""
    status = json.loads(box.output("kestrelmoor", "--status", "--json"))
    paired = sorted(p["name"] for p in status["pairs"][0]["players"]) if status["pairs"] else []
    advertised = {"host": "127.0.0.1", "address": "127.0.0.1:%d" % PORT, "token": None, "port": PORT}
    check(paired == ["alice", "bob"] and status["advertised"] == advertised,
          "root's --status with no option: %r" % status)
    print("service checks: root's kestrelmoor --status finds the service with no option")


def status_for_the_service_group(box):
    """A member of group kestrelmoor asks the service with no option as root does; a user outside the group
    is told that the status is the group's; neither reads the service's copy of the settings."""
    box.run("useradd", "--no-create-home", "--groups", "kestrelmoor", "kestrelmoor-watcher")
    box.run("useradd", "--no-create-home", "kestrelmoor-stranger")

    def as_user(name, *command):
        return box.run("env", "-i", "PATH=/usr/sbin:/usr/bin:/sbin:/bin", "setpriv", "--reuid=" + name,
                       "--regid=" + name, "--init-groups", *command, ok=False)
    check(box.output("stat", "-c", "%a %G", "/run/kestrelmoor/status") == "750 kestrelmoor" and
          box.output("stat", "-c", "%a %G", "/run/kestrelmoor/status/control.sock") == "660 kestrelmoor",
          "the status directory and socket let group kestrelmoor in: %s" %
          box.output("ls", "-laR", "/run/kestrelmoor"))
    asked = as_user("kestrelmoor-watcher", "kestrelmoor", "--status", "--json")
    check(asked.returncode == 0, "a member's --status: %s%s" % (asked.stdout, asked.stderr))
    status = json.loads(asked.stdout)
    paired = sorted(p["name"] for p in status["pairs"][0]["players"]) if status["pairs"] else []
    check(paired == ["alice", "bob"], "a member of group kestrelmoor sees the pair: %r" % status)
    refused = as_user("kestrelmoor-stranger", "kestrelmoor", "--status", "--json")
    said = "the system service's status is for root and the members of group kestrelmoor alone"
    check(refused.returncode == 1 and refused.stdout == "" and said in refused.stderr,
          "a user outside the group is refused and told why: %s%s" % (refused.stdout, refused.stderr))
    for name in ("kestrelmoor-watcher", "kestrelmoor-stranger"):
        check(as_user(name, "cat", COPY).returncode != 0, "%s may not read the settings copy" % name)
        box.run("userdel", name)
    print("service checks: a member of group kestrelmoor reads the service's status with no option; a user "
          "outside it is refused and told why; neither reads the settings copy")


def names_in_status(box):
    """Every player's name in root's `kestrelmoor --status --json`, sorted."""
    found = []

    def walk(value):
        if isinstance(value, dict):
            if isinstance(value.get("name"), str) and value["name"]:
                found.append(value["name"])
            for item in value.values():
                walk(item)
        elif isinstance(value, list):
            for item in value:
                walk(item)
    walk(json.loads(box.output("kestrelmoor", "--status", "--json")))
    return sorted(found)


class Games:
    """What a restart or an upgrade must carry: `pairs` pairs streaming numbered messages both ways (the
    first pair's first reader reads nothing while the service changes hands, so output is held for it), an
    attachable pair with a player attached to it, and `waiting` players waiting, each under a key of its
    own."""

    def __init__(self, prefix, key_base, pairs, waiting):
        self.streams, self.clients, self.waiting = [], [], []
        for i in range(pairs):
            key = "%08x" % (key_base + i)
            a = handover_test.join(PORT, "%sa%d" % (prefix, i), key=key)
            time.sleep(0.005)
            b = handover_test.join(PORT, "%sb%d" % (prefix, i), key=key)
            check(receive(a, 11) == START and receive(b, 11) == START, "pair %d starts" % i)
            self.clients += [a, b]
            self.streams += [handover_test.Stream(b"%sa%d" % (prefix.encode(), i), a, b),
                             handover_test.Stream(b"%sb%d" % (prefix.encode(), i), b, a)]
        attachable = "%08x" % (key_base + pairs)
        host = handover_test.join(PORT, prefix + "host", key=attachable, flags=handover_test.ATTACHABLE)
        time.sleep(0.005)
        guest = handover_test.join(PORT, prefix + "guest", key=attachable, flags=handover_test.ATTACHABLE)
        check(receive(host, 11) == START and receive(guest, 11) == START, "the attachable pair starts")
        watcher = handover_test.join(PORT, prefix + "watcher", key=attachable, flags=handover_test.NO_WAIT,
                                     allow=(prefix + "host",))
        self.clients += [host, guest, watcher]
        for j in range(waiting):
            key = "%08x" % (key_base + 0x800 + j)
            self.waiting.append(handover_test.join(PORT, "%sw%d" % (prefix, j), key=key))
        self.clients += self.waiting
        self.key_base = key_base
        self.players = 2 * pairs + 3 + waiting
        for client in self.clients:
            client.setblocking(False)

    def waiting_pair_with_newcomers(self):
        for j, waiting in enumerate(self.waiting):
            newcomer = handover_test.join(PORT, "newcomer%d" % j, key="%08x" % (self.key_base + 0x800 + j))
            self.clients.append(newcomer)
            waiting.setblocking(True)
            check(receive(newcomer, 11) == START and receive(waiting, 11) == START,
                  "waiting player %d pairs with a newcomer" % j)


def stream_while(streams, running, refusals):
    """Streams while the command runs, the first reader reading nothing, and meanwhile connects again and
    again: a refused connect is counted."""
    while running.poll() is None:
        handover_test.run_streams(streams, 0.05, streams[0])
        try:
            socket.create_connection(("127.0.0.1", PORT), timeout=5).close()
        except OSError as error:
            refusals.append(str(error))


def restart_keeps_games(box):
    """The games (50 pairs streaming, a slow reader, an attached player, 10 waiting) through `systemctl restart`:
    the stop of a restart puts every client in systemd's descriptor store and the start takes them back, so
    every message arrives once and in order, nobody sees an end of stream or a reset, a connect loop meanwhile
    sees no refusal, the status lists the same players, no Stop line is written, no restart is counted and the
    store is empty afterwards; a plain stop then ends everything with the Stop line."""
    box.write_settings(settings(400))
    box.run("systemctl", "start", "kestrelmoor.service")
    games = Games("r", 0x1000, 50, 10)
    streams, clients = games.streams, games.clients
    box.wait_status("%d players" % games.players)
    players = names_in_status(box)
    check(len(players) == games.players, "the status lists every player: %r" % players)
    before = box.service("MainPID")
    restarts = box.service("NRestarts")
    stops = box.output("cat", LOG).count("Stop Logging")
    handover_test.run_streams(streams, 0.3)

    refusals = []
    restart = subprocess.Popen(["nsenter", "-t", box.leader, "-a", "systemctl", "restart",
                                "kestrelmoor.service"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                               text=True)
    stream_while(streams, restart, refusals)
    said = restart.stdout.read()
    check(restart.returncode == 0, "the restart succeeds:\n" + said)
    shown = "%s %s %s" % (box.service("MainPID"), box.service("ActiveState"), box.service("NRestarts"))
    check(box.service("MainPID") not in (before, "0") and box.service("ActiveState") == "active" and
          box.service("NRestarts") == restarts, "a new main process, active, no restart counted: " + shown)
    check(refusals == [], "connects during the restart were refused: %r" % refusals)
    handover_test.run_streams(streams, 0.5)
    handover_test.finish_streams(streams)
    check(names_in_status(box) == players, "the status lists the same players: %r" % names_in_status(box))
    games.waiting_pair_with_newcomers()
    check(box.output("cat", LOG).count("Stop Logging") == stops, "the restart wrote no Stop line")
    check(box.service("NFileDescriptorStore") == "0", "the new program emptied the store: %s" %
          box.service("NFileDescriptorStore"))
    check("for the restart" not in box.warnings(), "no warning about the restart:\n" + box.warnings())
    print("service checks: systemctl restart kept %d messages of 50 pairs, one reader slow, 10 waiting players "
          "and an attached one (MainPID %s to %s); every one once and in order, no refusal, no Stop line, the "
          "waiting players paired afterwards, the store empty afterwards"
          % (sum(s.received for s in streams), before, box.service("MainPID")))

    box.run("systemctl", "stop", "kestrelmoor.service")
    check(box.output("cat", LOG).count("Stop Logging") == stops + 1, "a stop writes the Stop line")
    for client in clients:
        client.setblocking(True)
        client.settimeout(10)
        try:
            while client.recv(65536):
                pass
            ended = "end of stream"
        except OSError as error:
            ended = str(error)
        check(ended == "end of stream", "a stop ends every client with an end of stream: %s" % ended)
        client.close()
    print("service checks: a stop after the restart ended every client with the Stop line")


def upgrade_hands_over(box):
    """The games (50 pairs streaming, a slow reader, an attached player, 10 waiting), through a successor that
    exits at once (the service serves on and the journal says why at warning priority) and then the upgrade to the
    rebuilt package, which hands every client over to the new program instead of restarting: every message
    once and in order, nobody sees an end of stream or a reset, a connect loop meanwhile sees no refusal,
    systemd takes the new program as the main process without a restart, the new program feeds the
    watchdog and the status line, the status lists the same players and the waiting player pairs with a
    newcomer."""
    box.write_settings(settings(400))
    # A short watchdog, which the successor must go on feeding.
    box.run("mkdir", "-p", "/run/systemd/system/kestrelmoor.service.d")
    box.run("sh", "-c", "printf '[Service]\\nWatchdogSec=2\\n' > "
            "/run/systemd/system/kestrelmoor.service.d/watchdog.conf")
    box.run("systemctl", "daemon-reload")
    box.run("systemctl", "start", "kestrelmoor.service")
    games = Games("u", 0x2000, 50, 10)
    streams, clients = games.streams, games.clients
    box.wait_status("%d players" % games.players)
    players = names_in_status(box)
    check(len(players) == games.players, "the status lists every player: %r" % players)
    before = box.service("MainPID")
    restarts = box.service("NRestarts")
    stops = box.output("cat", LOG).count("Stop Logging")

    # A successor that exits at once, put in place of the program: the old one serves on and says why.
    box.run("cp", "-p", "/usr/bin/kestrelmoor", "/root/kestrelmoor.real")
    box.run("sh", "-c", "printf '#!/bin/sh\\nexit 3\\n' > /usr/bin/kestrelmoor.new && "
            "chmod 755 /usr/bin/kestrelmoor.new && mv /usr/bin/kestrelmoor.new /usr/bin/kestrelmoor")
    handover_test.run_streams(streams, 0.3)
    box.run("systemctl", "kill", "--kill-whom=main", "--signal=SIGUSR2", "kestrelmoor.service")
    # The successor may be gone before the state is sent or after: either is said.
    def failure_said():
        return any(line.startswith("the hand-over failed: the successor") and line.endswith("; serving on")
                   for line in box.warnings().splitlines())
    until = time.monotonic() + 20
    while not failure_said() and time.monotonic() < until:
        handover_test.run_streams(streams, 0.2)
    check(failure_said(), "the journal says the hand-over failed at warning priority:\n" + box.warnings())
    check(box.service("MainPID") == before and box.service("ActiveState") == "active",
          "the old program serves on")
    box.run("mv", "/root/kestrelmoor.real", "/usr/bin/kestrelmoor")
    handover_test.run_streams(streams, 0.3)
    print("service checks: a successor that exits at once leaves the service serving, its reason in the "
          "journal at warning priority")

    # The upgrade, with the streams going and a connect loop.
    refusals = []
    upgrade = subprocess.Popen(["nsenter", "-t", box.leader, "-a", "env", "DEBIAN_FRONTEND=noninteractive",
                                "apt-get", "install", "-y", "/root/kestrelmoor-rebuilt.deb"],
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    stream_while(streams, upgrade, refusals)
    said = upgrade.stdout.read()
    check(upgrade.returncode == 0, "the upgrade succeeds:\n" + said)
    check("hand-over" not in said and "did not start" not in said, "the upgrade says no failure:\n" + said)
    check(box.output("dpkg-query", "-W", "-f", "${Version}", "kestrelmoor").endswith("+rebuild1"),
          "the rebuilt package is installed")
    shown = "%s %s %s" % (box.service("MainPID"), box.service("ActiveState"), box.service("NRestarts"))
    check(box.service("MainPID") not in (before, "0") and box.service("ActiveState") == "active" and
          box.service("NRestarts") == restarts, "systemd took the successor as the main process: " + shown)
    check(refusals == [], "connects during the upgrade were refused: %r" % refusals)
    handover_test.run_streams(streams, 0.5)
    handover_test.finish_streams(streams)
    check(names_in_status(box) == players, "the status lists the same players: %r" % names_in_status(box))
    games.waiting_pair_with_newcomers()
    check(box.output("cat", LOG).count("Stop Logging") == stops, "the upgrade wrote no Stop line")
    box.wait_status("%d players, 61 pairs" % (games.players + 10))
    check("the service manager did not confirm" not in box.warnings(), "systemd confirmed the successor")
    successor = box.service("MainPID")
    time.sleep(3)
    check(box.service("MainPID") == successor and box.service("NRestarts") == restarts,
          "the successor feeds the watchdog (WatchdogSec=2)")
    box.run("rm", "-r", "/run/systemd/system/kestrelmoor.service.d")
    box.run("systemctl", "daemon-reload")
    for client in clients:
        client.close()
    print("service checks: the upgrade handed %d messages of 50 pairs, one reader slow, 10 waiting players and "
          "an attached one over to the new program (MainPID %s to %s, %s restarts); every one once and in "
          "order, no refusal, the waiting players paired afterwards"
          % (sum(s.received for s in streams), before, box.service("MainPID"), restarts))


def main():
    box = Container(sys.argv[1], sys.argv[2])

    # An administrator may mask the service before installing, to keep it off: apt still succeeds.
    box.run("systemctl", "mask", "kestrelmoor.service")
    box.run("apt-get", "install", "-y", "/root/kestrelmoor.deb")
    check(box.service("ActiveState") == "inactive", "a masked service is not started on install")
    box.run("apt-get", "purge", "-y", "kestrelmoor")
    box.run("systemctl", "unmask", "kestrelmoor.service")
    print("service checks: a service masked before the installation stays off, and apt succeeds")

    box.run("apt-get", "install", "-y", "/root/kestrelmoor.deb")
    check(box.output("systemctl", "is-enabled", "kestrelmoor.service") == "enabled", "enabled on install")
    wait_until(lambda: box.service("ActiveState") == "active", 20, "the service to be active after install")
    print("service checks: installed with apt, enabled and active")
    exposure = box.output("systemd-analyze", "security", "--no-pager", "kestrelmoor.service").splitlines()[-1]
    level = float(exposure.split(": ")[1].split()[0])
    check(level <= 1.3, "systemd-analyze security rates the sandbox 1.3 or better: %r" % exposure)
    print("service checks: %s" % exposure.replace("\u2192 ", ""))

    box.write_settings(settings(2))
    box.run("chmod", "600", SETTINGS)
    check(box.output("stat", "-c", "%a %U", SETTINGS) == "600 root", "the settings are root's alone")
    box.run("systemctl", "restart", "kestrelmoor.service")
    # IsShowIP=1 shows the plain address: the root-only file was read, not the defaults.
    box.wait_journal("address: 127.0.0.1:%d" % PORT)
    print("service checks: a mode-600 settings file is read by the service")
    uid = box.output("stat", "-c", "%u", "/proc/" + box.service("MainPID"))
    check(box.output("stat", "-c", "%a %U %G", COPY_DIR) == "755 root root" and
          box.output("stat", "-c", "%a %u %G", COPY) == "400 %s root" % uid,
          "the copy is in root's directory, readable by the service's user alone: %s" %
          box.output("ls", "-la", COPY_DIR))
    check(box.as_service_user("cat", COPY), "the service's user reads the copy")
    for change in (["touch", COPY_DIR + "/planted"], ["chmod", "777", COPY_DIR],
                   ["ln", "-sf", "/etc/shadow", COPY]):
        check(not box.as_service_user(*change), "the service's user may not %s" % " ".join(change))
    print("service checks: the privileged step's copy is in a directory the service's user reads and may "
          "not change")

    alice = player("alice")
    box.wait_status("1 player")
    bob = player("bob")
    check(receive(alice, 11) == START and receive(bob, 11) == START, "alice and bob are paired")
    check(refused(), "a third connection is past MaxClients=2")
    status = json.loads(box.output("kestrelmoor", "--status=/run/kestrelmoor/status/control.sock", "--json"))
    paired = sorted(p["name"] for p in status["pairs"][0]["players"]) if status["pairs"] else []
    check(paired == ["alice", "bob"] and status["totals"]["connections_refused"]["max_clients"] >= 1,
          "root asks the service who is playing: %r" % status)
    print("service checks: root reads the service's status over its control socket")
    status_line_shown(box)
    reload_with_a_problem_refused(box)
    check_status_finds_the_service(box)
    status_for_the_service_group(box)

    box.write_settings(settings(3))
    box.run("systemctl", "reload", "kestrelmoor.service")
    box.wait_journal(RELOADED)
    alice.sendall(b"after reload\0")
    check(receive(bob, 13) == b"after reload\0", "the pair relays after the reload")
    carol = player("carol")
    box.wait_status("3 players")
    print("service checks: systemctl reload took MaxClients=3 while the pair relayed on")

    # An edit of the settings not yet finished: a rotation must not apply it (it would lower the limit).
    box.write_settings(settings(2))
    box.run("logrotate", "-f", "/etc/logrotate.d/kestrelmoor")
    wait_until(lambda: box.exists(LOG), 20, "the service to reopen its log")
    logged = lambda line: line in box.output("cat", LOG).splitlines()  # noqa: E731
    carol.close()
    wait_until(lambda: logged("s : carol *2"), 20, "carol's leaving in the reopened log")
    dave = player("dave")
    # Past MaxClients=2 dave would be closed unlogged.
    wait_until(lambda: logged("c : dave *3"), 20, "dave's arrival under MaxClients=3")
    check(box.journal().count(RELOADED) == 1, "logrotate read no settings:\n%s" % box.journal())
    dave.close()
    wait_until(lambda: logged("s : dave *2"), 20, "dave's leaving")
    alice.close()
    bob.close()
    box.wait_status("0 players")
    box.run("systemctl", "stop", "kestrelmoor.service")
    check(box.service("ExecMainStatus") == "0" and box.service("Result") == "success",
          "systemctl stop ends the program with status 0")
    rotated = box.output("cat", LOG + ".1").splitlines()
    current = box.output("cat", LOG).splitlines()
    check(rotated == ["Start Logging", "c : alice *1", "m : bob - alice", "c : carol *3"],
          "the rotated log: %r" % rotated)
    # Either partner's line may come first: the pair goes when alice leaves.
    partners = sorted(current[3:5])
    check(current[:3] == ["s : carol *2", "c : dave *3", "s : dave *2"] and
          current[5:] == ["Stop Logging"] and
          partners in (["s : alice *0", "s : bob *1"], ["s : alice *1", "s : bob *0"]),
          "the log after rotation: %r" % current)
    journal = box.journal()
    for line in ("host: 127.0.0.1", "address: 127.0.0.1:%d" % PORT):
        check(line in journal.split("\n"), "the journal has %r:\n%s" % (line, journal))
    check(not box.exists(COPY_DIR), "the copy of the settings goes when the service stops")
    print("service checks: the rotation reopened the log, lost no line and applied no settings; stop gave "
          "status 0 and the stop line and removed the copy; the journal has the status lines")

    starts_that_cannot_serve_fail(box)
    watchdog_restarts_a_stalled_loop(box)
    check_makes_no_directory(box)

    restart_keeps_games(box)
    upgrade_hands_over(box)

    box.run("apt-get", "remove", "-y", "kestrelmoor")
    check(box.service("ActiveState") == "inactive", "stopped on removal:\n%s\n%s" % (
        box.run("systemctl", "status", "--no-pager", "kestrelmoor.service", ok=False).stdout,
        box.run("journalctl", "-n", "40", "--no-pager", ok=False).stdout))
    box.run("apt-get", "install", "-y", "/root/kestrelmoor.deb")
    check(box.output("systemctl", "is-enabled", "kestrelmoor.service") == "enabled",
          "enabled again when installed again after a removal")
    wait_until(lambda: box.service("ActiveState") == "active", 20, "the service to start again")
    print("service checks: removal stopped the service; installed again, it is enabled and started again")

    box.run("apt-get", "purge", "-y", "kestrelmoor")
    left = box.output("sh", "-c", "find / -xdev -path /proc -prune -o -path /root -prune -o "
                      "-name '*kestrelmoor*' -print")
    check(left == "", "purge left: %s" % left)
    check(box.run("dpkg-query", "-W", "kestrelmoor", ok=False).returncode != 0, "dpkg forgot the package")
    print("service checks: purge left nothing, no enable link and no memory of the service")


if __name__ == "__main__":
    main()
