"""The load generator against the built server, in each of its modes with small counts: the benchmark must
keep working, and every run checks that no byte is lost or altered on the way."""

import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from end_to_end import check, connect, free_port, receive, wait_until  # noqa: E402


def fields(line):
    return dict(re.findall(r"(\w+)=(\S+)", line))


def listens(port):
    # Asked of the kernel: a probe connection through haproxy would reach our echo side later, as a stranger.
    return subprocess.run(["ss", "-Hltn", "sport = :%d" % port], capture_output=True, text=True).stdout.strip()


def main(program, generator, forwarder_program, attacker_program):
    work = tempfile.mkdtemp(prefix="kestrelmoor-bench-test.")
    port = free_port()
    shutil.copy(program, work)
    with open(os.path.join(work, "kestrelmoor.ini"), "w") as ini:
        ini.write("[Connect]\nAddress=127.0.0.1\nPort=%d\nIsShowIP=1\n" % port)
    stdout_path = os.path.join(work, "stdout.txt")
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    with open(stdout_path, "w") as out:
        server = subprocess.Popen([os.path.join(work, os.path.basename(program))], cwd=work, env=env,
                                  stdout=out, stderr=subprocess.STDOUT)
    started = []
    try:
        wait_until(lambda: "count: 0\n" in open(stdout_path, encoding="utf-8").read(), 20, "the server to listen")

        def run(*arguments):
            result = subprocess.run([generator, *arguments, "--server-pid", str(server.pid)], timeout=120,
                                    capture_output=True, text=True)
            check(result.returncode == 0, "%s failed: %s" % (arguments[0], result.stderr))
            return result.stdout.splitlines()

        # The yardsticks run beside the relay: the bare forwarder and haproxy.
        forwarder = subprocess.Popen([forwarder_program, "--port", "0"], stdout=subprocess.PIPE, text=True)
        started.append(forwarder)
        forwarder_port = fields(forwarder.stdout.readline())["port"]
        yardsticks = ["--forwarder-port", forwarder_port, "--forwarder-pid", str(forwarder.pid)]
        haproxy_port, echo_port = free_port(), free_port()
        config = os.path.join(work, "haproxy.cfg")
        with open(config, "w") as out:
            out.write("global\n    nbthread 1\n    maxconn 200\ndefaults\n    mode tcp\n"
                      "    timeout connect 5s\n    timeout client 60s\n    timeout server 60s\n"
                      "frontend relay\n    bind 127.0.0.1:%d\n    default_backend echo\n"
                      "backend echo\n    server echo 127.0.0.1:%d\n" % (haproxy_port, echo_port))
        haproxy = subprocess.Popen(["haproxy", "-f", config, "-db"], stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        started.append(haproxy)
        wait_until(lambda: listens(haproxy_port), 20, "haproxy to listen")
        yardsticks += ["--haproxy-port", str(haproxy_port), "--haproxy-pid", str(haproxy.pid),
                       "--echo-port", str(echo_port)]
        targets = ["relay", "forwarder", "haproxy", "direct"]

        # Two stretches and two threads, with sizes on both sides of one socket read: each target's figures, the
        # relay's ratio to each other target, and a sample column per target.
        for pairs, size, threads in ((4, 300, 2), (1, 70000, 1)):
            samples = os.path.join(work, "samples.txt")
            lines = run("pingpong", "--port", str(port), *yardsticks, "--pairs", str(pairs), "--size", str(size),
                        "--rounds", "200", "--stretches", "2", "--threads", str(threads), "--samples", samples)
            reports = [fields(line) for line in lines]
            check([r["target"] for r in reports] == targets + ["ratio"], "one line per target, then the ratios")
            for report in reports[:-1]:
                check(report["round_trips"] == str(pairs * 200), "every measured round trip of %s counted"
                      % report["target"])
            for other in targets[1:]:
                check(float(reports[-1]["rtps_relay_over_" + other]) > 0, "a throughput ratio to " + other)
            for report in reports[:-2]:
                check(float(report["middle_cpu_us_per_rt"]) > 0, "the CPU per round trip of " + report["target"])
            for other in ("forwarder", "haproxy"):
                check(float(reports[-1]["cpu_per_rt_relay_over_" + other]) > 0, "a CPU ratio to " + other)
            rows = open(samples).read().splitlines()
            check(rows[0].split() == ["#", "permille"] + [t + "_us" for t in targets], "the samples' header")
            check(len(rows) == 1002 and all(len(row.split()) == len(targets) + 1 for row in rows[1:]),
                  "one sample row per per-mille, a column per target")

        # The forwarder passes bytes on untouched in both directions, and closes the partner when one side leaves.
        first, second = connect(int(forwarder_port)), connect(int(forwarder_port))
        unframed = b"\x00\xffno framing here"
        first.sendall(unframed)
        check(receive(second, len(unframed)) == unframed, "the forwarder passes bytes on untouched")
        second.sendall(b"back")
        check(receive(first, 4) == b"back", "and back")
        first.close()
        check(receive(second, 1) == b"", "the partner is closed when one side leaves")
        second.close()

        matching = fields(run("connect", "--port", str(port), "--pairs", "100")[0])
        check(matching["pairs"] == "100" and float(matching["pairs_per_second"]) > 0, "pairs matched")
        # All pairs under one key beside waiters of that key that allow nobody the pairs have: each side
        # pairs with its partner only.
        choosy = subprocess.Popen([attacker_program, "choosy", "--port", str(port), "--count", "50", "--key", "77",
                                   "--seconds", "60"], stdout=subprocess.PIPE, text=True)
        started.append(choosy)
        check(fields(choosy.stdout.readline())["attack"] == "choosy", "the choosy waiters are in place")
        matching = fields(run("connect", "--port", str(port), "--pairs", "100", "--key", "77")[0])
        check(matching["pairs"] == "100", "pairs under one key matched beside the choosy waiters")
        choosy.terminate()
        check(fields(choosy.communicate(timeout=20)[0])["closed_by_server"] == "0", "the choosy waiters still wait")

        hold = fields(run("hold", "--port", str(port), "--clients", "200", "--server-stdout", stdout_path)[0])
        # Memory freed by the large messages above may hold the idle clients, so only the reading is checked.
        check(hold["clients"] == "200" and float(hold["resident_after_kib"]) > 0, "memory per idle client")
        # The attack benchmark's tools, with small counts: healthy pairs report each phase when told to, the
        # attacker reports once its attack is in place, and the healthy pairs lose nothing beside it.
        healthy = subprocess.Popen([generator, "healthy", "--port", str(port), "--pairs", "2", "--probe-ms", "50",
                                    "--seconds", "60"], stdout=subprocess.PIPE, text=True)
        started.append(healthy)
        check(healthy.stdout.readline().startswith("ready pairs=2"), "the healthy pairs are matched")
        for kind in ("flood", "endless", "churn"):
            attacker = subprocess.Popen([attacker_program, kind, "--port", str(port), "--count", "5", "--seconds",
                                         "60"], stdout=subprocess.PIPE, text=True)
            started.append(attacker)
            check(fields(attacker.stdout.readline())["attack"] == kind, "the %s attack is in place" % kind)
            time.sleep(1)  # a phase long enough for messages and new pairs beside the attack
            healthy.send_signal(signal.SIGUSR1)
            phase = fields(healthy.stdout.readline())
            check(int(phase["messages"]) > 0 and int(phase["new_pairs"]) > 0, "healthy messages and new pairs")
            check(phase["errors"] == "0" and phase["new_pairs_failed"] == "0", "nothing lost beside %s" % kind)
            attacker.terminate()
            summary = fields(attacker.communicate(timeout=20)[0])
            check(int(summary["bytes_sent"]) > 0, "the attacker sent its bytes")
            if kind == "flood":
                check(int(summary["bytes_read"]) > 11, "the flood was relayed to the reading peer")
            if kind == "churn":
                # Loopback is exempt from the rate of new connections: every cycle ends in the server's close.
                check(int(summary["closed_by_server"]) > 5 and summary["reset_by_server"] == "0",
                      "the churn's cycles counted, none reset")
        nohello = subprocess.run([attacker_program, "churn-nohello", "--port", str(port), "--count", "2",
                                  "--seconds", "1"], capture_output=True, text=True, timeout=60)
        summary = fields(nohello.stdout.splitlines()[-1])
        check(int(summary["closed_by_server"]) > 2 and summary["bytes_sent"] == "0",
              "connect and close without a hello, each cycle closed by the server")
        healthy.terminate()
        last = fields(healthy.communicate(timeout=20)[0])
        check(last["phase"] == "4" and last["errors"] == "0", "the last phase is printed at the end")

    finally:
        for process in started:
            process.terminate()
            process.wait(timeout=20)
        server.terminate()
        server.wait(timeout=20)
        shutil.rmtree(work, ignore_errors=True)
    check(server.returncode == 0, "the server stopped cleanly")
    print("load generator: pingpong through every target, connect, hold, healthy and the attacker ran against the server")


if __name__ == "__main__":
    main(*sys.argv[1:5])
