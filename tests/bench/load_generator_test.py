"""The load generator against the built server, in each of its modes with small counts: the benchmark must
keep working, and every run checks that no byte is lost or altered on the way."""

import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from end_to_end import check, free_port, wait_until  # noqa: E402


def fields(line):
    return dict(re.findall(r"(\w+)=(\S+)", line))


def main(program, generator):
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
    try:
        wait_until(lambda: "count: 0\n" in open(stdout_path, encoding="utf-8").read(), 20, "the server to listen")

        def run(*arguments):
            result = subprocess.run([generator, *arguments, "--server-pid", str(server.pid)], timeout=120,
                                    capture_output=True, text=True)
            check(result.returncode == 0, "%s failed: %s" % (arguments[0], result.stderr))
            return result.stdout.splitlines()

        samples = os.path.join(work, "samples.txt")
        lines = run("pingpong", "--port", str(port), "--pairs", "4", "--size", "300", "--rounds", "400",
                    "--stretches", "2", "--samples", samples)
        relay, direct, ratio = (fields(line) for line in lines)
        check(relay["target"] == "relay" and direct["target"] == "direct", "pingpong prints relay, then direct")
        check(relay["round_trips"] == direct["round_trips"] == "1600", "every measured round trip counted")
        check(float(ratio["rtps_relay_over_direct"]) > 0, "a throughput ratio")
        check(len(open(samples).read().splitlines()) == 1001, "one sample row per per-mille")

        connect = fields(run("connect", "--port", str(port), "--pairs", "100")[0])
        check(connect["pairs"] == "100" and float(connect["pairs_per_second"]) > 0, "pairs matched")

        hold = fields(run("hold", "--port", str(port), "--clients", "200", "--server-stdout", stdout_path)[0])
        check(hold["clients"] == "200" and float(hold["bytes_per_client"]) > 0, "memory per idle client")
    finally:
        server.terminate()
        server.wait(timeout=20)
        shutil.rmtree(work, ignore_errors=True)
    check(server.returncode == 0, "the server stopped cleanly")
    print("load generator: pingpong, connect and hold ran against the server")


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
