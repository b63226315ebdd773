#!/usr/bin/env python3
"""Hosting from home, end to end: a small home network made of network namespaces that this test creates.

    lan (the server)  --  router (LAN side, WAN side: nftables NAT, miniupnpd)  --  wan (the players)

The server runs with PortMapping on and Address empty. The players in the wan namespace decode nothing of the
server's own: they connect to the external address and port it advertised (the plain address, or the token
decoded by this test's own decoder), pair and relay. The mapping must exist while the server runs, outlive
its short test lease through renewals, and be gone after exit; over NAT-PMP as over UPnP IGD. With no router
answering, the server says so once on standard error and still serves on the LAN. Every process is stopped by
its process id and every namespace is deleted, whatever happens; all traffic stays inside the namespaces.

Run as root: python3 port_mapping_test.py PROGRAM [--gtk]; with --windows EXE, the Windows program under Wine in the
same network instead. `player` mode is what the test itself runs inside a namespace."""

import os
import re
import resource
import select
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from end_to_end import START, VirtualDisplay, check, hello, receive, wait_until  # noqa: E402

LAN_SERVER = "192.168.77.2"
LAN_ROUTER = "192.168.77.1"
WAN_ROUTER = "11.22.33.1"  # a public-looking address: miniupnpd maps nothing behind a private one
WAN_PLAYER = "11.22.33.2"
PORT = 24680
LEASE_SECONDS = 4
HELD_CLIENTS = 1100
TOKEN_KEY = "Kestrelmoor"
NOTE = "ルーターのポート転送を設定できませんでした。"
PROVIDER_NAT_NOTE = "外部のプレイヤーはこのアドレスに接続できません。"  # the end of the note
TITLE = "Kestrelmoor version 2.0.7b3"

RULESET = """
table inet filter {
    chain forward {
        type filter hook forward priority 0; policy drop;
        ct state established,related accept
        iifname "rlan" accept
        jump miniupnpd
    }
    chain miniupnpd {
    }
    chain prerouting {
        type nat hook prerouting priority -100; policy accept;
        jump prerouting_miniupnpd
    }
    chain postrouting {
        type nat hook postrouting priority 100; policy accept;
        oifname "rwan" masquerade
        jump postrouting_miniupnpd
    }
    chain prerouting_miniupnpd {
    }
    chain postrouting_miniupnpd {
    }
}
"""


def run(*command, namespace=None):
    if namespace is not None:
        command = ("ip", "netns", "exec", namespace) + command
    return subprocess.run(command, check=True, capture_output=True, text=True, timeout=30).stdout


def stop(process, sig=signal.SIGTERM):
    if process.poll() is None:
        process.send_signal(sig)
        try:
            process.wait(timeout=20)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait(timeout=10)


class HomeNetwork:
    """The three namespaces, named after this test's process id, with the router's rules in place."""

    def __init__(self, work):
        pid = os.getpid()
        self.lan, self.router, self.wan = ("km-lan-%d" % pid, "km-router-%d" % pid, "km-wan-%d" % pid)
        self.work = work
        self.upnpd = None

    def __enter__(self):
        try:
            for namespace in (self.lan, self.router, self.wan):
                run("ip", "netns", "add", namespace)
                run("ip", "link", "set", "lo", "up", namespace=namespace)
            run("ip", "link", "add", "lan0", "netns", self.lan, "type", "veth", "peer", "rlan", "netns", self.router)
            run("ip", "link", "add", "wan0", "netns", self.wan, "type", "veth", "peer", "rwan", "netns", self.router)
            for namespace, link, address in ((self.lan, "lan0", LAN_SERVER), (self.router, "rlan", LAN_ROUTER),
                                             (self.router, "rwan", WAN_ROUTER), (self.wan, "wan0", WAN_PLAYER)):
                run("ip", "address", "add", address + "/24", "dev", link, namespace=namespace)
                run("ip", "link", "set", link, "up", namespace=namespace)
            run("ip", "route", "add", "default", "via", LAN_ROUTER, namespace=self.lan)
            run("sh", "-c", "echo 1 > /proc/sys/net/ipv4/ip_forward", namespace=self.router)
            rules = os.path.join(self.work, "router.nft")
            with open(rules, "w") as f:
                f.write(RULESET)
            run("nft", "-f", rules, namespace=self.router)
        except BaseException:
            self.__exit__()
            raise
        return self

    def __exit__(self, *exc):
        self.stop_upnpd()
        for namespace in (self.lan, self.router, self.wan):
            subprocess.run(["ip", "netns", "del", namespace], timeout=30, stderr=subprocess.DEVNULL)

    def start_upnpd(self, upnp=True):
        """miniupnpd on the LAN side, in the foreground, its log kept in the work directory."""
        config = os.path.join(self.work, "miniupnpd.conf")
        with open(config, "w") as f:
            f.write("\n".join([
                "ext_ifname=rwan", "listening_ip=rlan", "http_port=0",
                "enable_upnp=%s" % ("yes" if upnp else "no"), "enable_natpmp=yes", "secure_mode=yes",
                "system_uptime=yes", "uuid=3d3cec3a-8cf0-11e0-98ee-001a6bd2d07b",
                "upnp_table_name=filter", "upnp_nat_table_name=filter", "upnp_forward_chain=miniupnpd",
                "upnp_nat_chain=prerouting_miniupnpd", "upnp_nat_postrouting_chain=postrouting_miniupnpd",
                "allow 1024-65535 192.168.77.0/24 1024-65535", "deny 0-65535 0.0.0.0/0 0-65535", ""]))
        self.upnpd_log = os.path.join(self.work, "miniupnpd.log")
        with open(self.upnpd_log, "w") as log:
            self.upnpd = subprocess.Popen(
                ["ip", "netns", "exec", self.router, "miniupnpd", "-d", "-4", "-f", config,
                 "-P", os.path.join(self.work, "miniupnpd.pid")], stdout=log, stderr=subprocess.STDOUT)
        wait_until(lambda: "Listening for NAT-PMP" in self.upnpd_text() and
                   (not upnp or "HTTP listening on port" in self.upnpd_text()), 20, "miniupnpd to listen")

    def upnpd_text(self):
        with open(self.upnpd_log, encoding="utf-8", errors="replace") as f:
            return f.read()

    def stop_upnpd(self):
        if self.upnpd is not None:
            stop(self.upnpd)
            self.upnpd = None

    def forwarding_rule(self):
        """The router's forwarding of the server's port, as nftables holds it; None when there is none."""
        chain = run("nft", "list", "chain", "inet", "filter", "prerouting_miniupnpd", namespace=self.router)
        found = re.search(r"th dport %d dnat ip to ([\d.]+):(\d+)" % PORT, chain)
        return found.groups() if found else None


class Server:
    """The built program in console mode inside the lan namespace, with its own settings file."""

    def __init__(self, network, program, settings, display=None):
        self.directory = tempfile.mkdtemp(prefix="kestrelmoor-server.", dir=network.work)
        shutil.copy(program, os.path.join(self.directory, "kestrelmoor"))
        with open(os.path.join(self.directory, "kestrelmoor.ini"), "w") as ini:
            ini.write("[Connect]\nAddress=\nPort=%d\n%s\n" % (PORT, settings))
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        if display is not None:
            # GTK's own caches outlive the program; under AddressSanitizer they are not the program's leaks.
            env = dict(display.env, ASAN_OPTIONS="detect_leaks=0")
        env["KESTRELMOOR_TEST_LEASE_SECONDS"] = str(LEASE_SECONDS)
        self.out = os.path.join(self.directory, "stdout.txt")
        self.err = os.path.join(self.directory, "stderr.txt")
        with open(self.out, "w") as out, open(self.err, "w") as err:
            self.process = subprocess.Popen(["ip", "netns", "exec", network.lan, "./kestrelmoor"],
                                            cwd=self.directory, env=env, stdout=out, stderr=err)

    def stdout(self):
        with open(self.out, encoding="utf-8") as f:
            return f.read()

    def stderr(self):
        with open(self.err, encoding="utf-8") as f:
            return f.read()

    def wait_for_line(self, pattern, what):
        return wait_until(lambda: re.search(pattern, self.stdout(), re.MULTILINE), 30, what)

    def exit(self):
        stop(self.process)
        return self.process.returncode


def decode_token(token, key):
    """The address token back to (IPv4 text, port): base 94 groups of five characters, then AES-128 ECB."""
    body = token[len("qz4:"):]
    check(len(body) == 20, "a token has 20 characters after its prefix: %r" % token)
    block = bytearray()
    for group in range(0, 20, 5):
        chars = [ord(c) - ord("!") for c in body[group:group + 5]]
        high = chars[4]
        digits = [(high // 27) % 3, (high // 9) % 3, (high // 3) % 3, high % 3]
        block += bytes(chars[j] + 94 * digits[j] for j in range(4))
    key_hex = (key.encode("ascii") + b"\0" * (16 - len(key))).hex()
    plain = subprocess.run(["openssl", "enc", "-d", "-aes-128-ecb", "-nopad", "-K", key_hex], input=bytes(block),
                           capture_output=True, check=True, timeout=10).stdout
    return "%d.%d.%d.%d" % tuple(plain[:4]), plain[4] * 256 + plain[5]


def play(network, namespace, host, port):
    """Two players in the namespace pair through the server at host:port and relay one message."""
    run(sys.executable, os.path.abspath(__file__), "player", host, str(port), namespace=namespace)


def player(host, port):
    def attempt():
        try:
            return socket.create_connection((host, port), timeout=10)
        except OSError:
            return None
    alice = wait_until(attempt, 20, "the server at %s:%d" % (host, port))
    bob = wait_until(attempt, 20, "the server at %s:%d" % (host, port))
    with alice, bob:
        alice.sendall(hello("alice"))
        time.sleep(0.2)  # alice waits first, so bob is the newcomer that pairs with her
        bob.sendall(hello("bob"))
        check(receive(bob, len(START)) == START, "bob gets the start message")
        check(receive(alice, len(START)) == START, "alice gets the start message")
        message = b"\x05through the router\x00"
        alice.sendall(message)
        check(receive(bob, len(message)) == message, "bob gets alice's message byte for byte")


def mapped_over_upnp_and_advertised_plain(network, program):
    network.start_upnpd(upnp=True)
    server = Server(network, program, "IsShowIP=1\nPortMapping=1")
    try:
        server.wait_for_line(r"^host: %s$" % re.escape(WAN_ROUTER), "the router's address as host")
        address = server.wait_for_line(r"^address: %s:(\d+)$" % re.escape(WAN_ROUTER), "the external address")
        check(int(address.group(1)) == PORT, "the external port is the listening port")
        check(network.forwarding_rule() == (LAN_SERVER, str(PORT)), "the router forwards the port to the server")
        play(network, network.wan, WAN_ROUTER, PORT)

        # Three leases later the mapping stands only because it was asked for again.
        deadline = time.monotonic() + 3 * LEASE_SECONDS
        wait_until(lambda: time.monotonic() > deadline, 4 * LEASE_SECONDS, "three leases to pass")
        check(network.forwarding_rule() is not None, "the mapping outlives its lease")
        requests = network.upnpd_text().count("AddPortMapping: ext port %d" % PORT)
        check(requests >= 3, "the mapping was renewed (%d requests)" % requests)
        play(network, network.wan, WAN_ROUTER, PORT)
    finally:
        status = server.exit()
    check(status == 0, "the server ended cleanly")
    check(network.forwarding_rule() is None, "the mapping is gone after exit")
    check(NOTE not in server.stderr(), "no failure note when the mapping was made")
    network.stop_upnpd()


def lease_ends_without_renewal(network, program):
    """Shows that the renewals above matter: a server killed outright leaves a mapping that expires."""
    network.start_upnpd(upnp=True)
    server = Server(network, program, "IsShowIP=1\nPortMapping=1")
    try:
        server.wait_for_line(r"^host: %s$" % re.escape(WAN_ROUTER), "the router's address as host")
        check(network.forwarding_rule() is not None, "the router forwards the port")
    finally:
        stop(server.process, signal.SIGKILL)
    wait_until(lambda: network.forwarding_rule() is None, 10 * LEASE_SECONDS, "the unrenewed mapping to expire")
    network.stop_upnpd()


def survives_a_renewal_the_router_drops_with_many_clients_held(network, program):
    """A router that stops answering (a reboot, say) while over a thousand clients are held: the mapping
    library waits for the router with select, which cannot take a descriptor number of 1024 or more."""
    network.start_upnpd(upnp=True)
    server = Server(network, program, "IsShowIP=1\nPortMapping=1\nHelloTimeout=3600")
    holder = None
    try:
        server.wait_for_line(r"^host: %s$" % re.escape(WAN_ROUTER), "the router's address as host")
        holder = subprocess.Popen(["ip", "netns", "exec", network.lan, sys.executable, os.path.abspath(__file__),
                                   "hold", "127.0.0.1", str(PORT), str(HELD_CLIENTS)],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        ready, _, _ = select.select([holder.stdout], [], [], 60)
        check(ready and holder.stdout.readline().strip() == "held", "%d clients connected" % HELD_CLIENTS)
        # The router's own port drops every new connection from the LAN, as a router that is rebooting.
        run("nft", "add", "table", "inet", "reboot", namespace=network.router)
        run("nft", "add", "chain", "inet", "reboot", "input",
            "{ type filter hook input priority -10; policy accept; }", namespace=network.router)
        run("nft", "add", "rule", "inet", "reboot", "input", "iifname", "rlan", "tcp", "flags", "&", "(syn|ack)",
            "==", "syn", "drop", namespace=network.router)
        requests = network.upnpd_text().count("AddPortMapping: ext port %d" % PORT)
        # Renewals every half lease, each waiting some seconds for the router: a few of them fall in here.
        time.sleep(4 * LEASE_SECONDS)
        check(server.process.poll() is None,
              "the server survives renewals the router dropped (exit %s): %s" %
              (server.process.returncode, server.stderr()[-300:]))
        check(network.upnpd_text().count("AddPortMapping: ext port %d" % PORT) == requests,
              "no renewal reached the router while it dropped them")
        run("nft", "delete", "table", "inet", "reboot", namespace=network.router)
        play(network, network.lan, "127.0.0.1", PORT)
    finally:
        if holder is not None:
            stop(holder)
        subprocess.run(["ip", "netns", "exec", network.router, "nft", "delete", "table", "inet", "reboot"],
                       timeout=30, stderr=subprocess.DEVNULL)
        status = server.exit()
    check(status == 0, "the server ended cleanly")
    network.stop_upnpd()


def hold(host, port, count):
    """Holds count connections to the server until standard input closes."""
    wanted = count + 64
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < wanted:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(wanted, hard), hard))
    held = [socket.create_connection((host, port), timeout=10) for _ in range(count)]
    print("held", flush=True)
    sys.stdin.read()
    for connection in held:
        connection.close()


def mapped_over_natpmp_and_advertised_as_token(network, program):
    network.start_upnpd(upnp=False)
    server = Server(network, program, "IsShowIP=0\nPortMapping=1\nTokenKey=%s" % TOKEN_KEY)
    try:
        server.wait_for_line(r"^host: %s$" % re.escape(WAN_ROUTER), "the router's address as host")
        # The host line comes first, the router's address line right after it.
        def tokens_so_far():
            found = re.findall(r"^address: (qz4:\S+)$", server.stdout(), re.MULTILINE)
            return found if len(found) >= 2 else None
        tokens = wait_until(tokens_so_far, 10, "a token for this host, then one for the router")
        check(len(tokens) == 2, "a token for this host, then one for the router: %r" % tokens)
        host, port = decode_token(tokens[-1], TOKEN_KEY)
        check((host, port) == (WAN_ROUTER, PORT), "the token names the router's address: %s:%d" % (host, port))
        check(network.forwarding_rule() == (LAN_SERVER, str(PORT)), "the router forwards the port to the server")
        play(network, network.wan, host, port)
    finally:
        status = server.exit()
    check(status == 0, "the server ended cleanly")
    check(network.forwarding_rule() is None, "the NAT-PMP mapping is gone after exit")
    network.stop_upnpd()


def router_answers_the_server_cannot_use(network, program):
    """NAT-PMP answers from a router of the test's own making: a mapping with a lifetime of 0 or onto port 0
    is no mapping; an outside address that is a provider's shared one (100.64.0.0/10) or private means another
    NAT in front of the router, which players outside cannot pass. The server says so, advertises this host as
    before and serves on the LAN."""
    cases = (("11.22.33.1", 0, PORT, NOTE), ("11.22.33.1", 7200, 0, NOTE),
             ("100.64.7.1", 7200, PORT, PROVIDER_NAT_NOTE), ("172.20.0.9", 7200, PORT, PROVIDER_NAT_NOTE))
    for public, lifetime, mapped_port, note in cases:
        what = "%s, lifetime %d, port %d" % (public, lifetime, mapped_port)
        router = subprocess.Popen(["ip", "netns", "exec", network.router, sys.executable, os.path.abspath(__file__),
                                   "natpmp", public, str(lifetime), str(mapped_port)], stdout=subprocess.PIPE, text=True)
        server = None
        try:
            check(router.stdout.readline().strip() == "listening", "the NAT-PMP answers are ready")
            server = Server(network, program, "IsShowIP=1\nPortMapping=1")
            server.wait_for_line(r"^count: 0$", "the server to listen")
            wait_until(lambda: note in server.stderr(), 30, "the note for %s" % what)
            check(server.stderr().count(note) == 1, "%s: one note: %r" % (what, server.stderr()))
            if note == PROVIDER_NAT_NOTE:
                check(public in server.stderr(), "%s: the note names the address" % what)
            check(public not in server.stdout(), "%s: not advertised: %r" % (what, server.stdout()))
            play(network, network.router, LAN_SERVER, PORT)
        finally:
            status = server.exit() if server is not None else 0
            stop(router, signal.SIGKILL)
        check(status == 0, "the server ended cleanly")


def natpmp_router(public, lifetime, mapped_port):
    """Answers NAT-PMP requests on the router's LAN address as told, until it is killed."""
    answers = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    answers.bind((LAN_ROUTER, 5351))
    print("listening", flush=True)
    started = time.monotonic()
    while True:
        request, client = answers.recvfrom(64)
        epoch = int(time.monotonic() - started)
        if len(request) == 2 and request == b"\0\0":
            answers.sendto(struct.pack("!BBHI4s", 0, 128, 0, epoch, socket.inet_aton(public)), client)
        elif len(request) == 12 and request[0] == 0 and request[1] in (1, 2):
            internal = struct.unpack("!H", request[4:6])[0]
            answers.sendto(struct.pack("!BBHIHHI", 0, 128 + request[1], 0, epoch, internal, mapped_port, lifetime),
                           client)


def serves_on_the_lan_without_a_router(network, program):
    server = Server(network, program, "IsShowIP=1\nPortMapping=1")
    try:
        server.wait_for_line(r"^count: 0$", "the server to listen")
        wait_until(lambda: NOTE in server.stderr(), 30, "the note that no router answered")
        host = re.search(r"^host: (.*)$", server.stdout(), re.MULTILINE).group(1)
        check(host != WAN_ROUTER, "the host stays this machine's")
        play(network, network.router, LAN_SERVER, PORT)
    finally:
        status = server.exit()
    check(status == 0, "the server ended cleanly")
    check(server.stderr().count(NOTE) == 1, "the note comes once: %r" % server.stderr())
    check(len(re.findall(r"^host: ", server.stdout(), re.MULTILINE)) == 1, "the host line is set once")


def gtk_window_notes_the_failure_in_its_title(network, program):
    """The desktop window on an X display of the test's own: the note goes to the title, no box opens."""
    with VirtualDisplay() as display:
        server = Server(network, program, "IsShowIP=1\nPortMapping=1", display)
        try:
            title = "^%s - %s$" % (re.escape(TITLE), NOTE)
            wait_until(lambda: display.x("xdotool", "search", "--name", title).split(), 30, "the note in the title")
            check(not display.x("xdotool", "search", "--name", "^Alert$").split(), "no box opened")
            play(network, network.router, LAN_SERVER, PORT)
        finally:
            status = server.exit()
    check(status == 0, "the server ended cleanly")


def exits_when_the_router_stops_answering(network, program):
    network.start_upnpd(upnp=True)
    server = Server(network, program, "IsShowIP=1\nPortMapping=1")
    try:
        server.wait_for_line(r"^host: %s$" % re.escape(WAN_ROUTER), "the router's address as host")
        network.upnpd.send_signal(signal.SIGSTOP)
    finally:
        status = server.exit()
        network.upnpd.send_signal(signal.SIGCONT)
    check(status == 0, "the server ended cleanly while the router did not answer")
    network.stop_upnpd()


def windows_program_maps_over_upnp(network, exe):
    """kestrelmoor.exe under Wine in the lan namespace, through Windows' own UPnP NAT object (Wine's)."""
    network.start_upnpd(upnp=True)
    helper_script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "windows", "wine_port_mapping.py")
    helper = subprocess.Popen(["ip", "netns", "exec", network.lan, sys.executable, helper_script, exe, "router"],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        ready, _, _ = select.select([helper.stdout], [], [], 300)
        check(ready and helper.stdout.readline().strip() == "serving", "the Windows program serves")
        wait_until(network.forwarding_rule, 60, "the router's mapping")
        check(network.forwarding_rule() == (LAN_SERVER, str(PORT)), "the router forwards the port to the server")
        play(network, network.wan, WAN_ROUTER, PORT)
        helper.stdin.write("exit\n")
        helper.stdin.flush()
        helper.wait(timeout=120)
        check(helper.returncode == 0, "the Windows program's checks passed")
    finally:
        stop(helper)
    check(network.forwarding_rule() is None, "the mapping is gone after exit")
    network.stop_upnpd()


def main(cases, program):
    check(os.geteuid() == 0, "the home network needs root")
    work = tempfile.mkdtemp(prefix="kestrelmoor-home.")
    try:
        with HomeNetwork(work) as network:
            for case in cases:
                case(network, program)
                print("passed:", case.__name__, flush=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    if sys.argv[1] == "player":
        player(sys.argv[2], int(sys.argv[3]))
    elif sys.argv[1] == "natpmp":
        natpmp_router(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
    elif sys.argv[1] == "hold":
        hold(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
    elif sys.argv[1] == "--windows":
        main([windows_program_maps_over_upnp], os.path.abspath(sys.argv[2]))
    else:
        # --gtk: the program was built with the GTK window.
        gtk = [gtk_window_notes_the_failure_in_its_title] if sys.argv[2:] == ["--gtk"] else []
        main([mapped_over_upnp_and_advertised_plain, lease_ends_without_renewal,
              mapped_over_natpmp_and_advertised_as_token, router_answers_the_server_cannot_use,
              serves_on_the_lan_without_a_router, *gtk,
              exits_when_the_router_stops_answering, survives_a_renewal_the_router_drops_with_many_clients_held],
             os.path.abspath(sys.argv[1]))
