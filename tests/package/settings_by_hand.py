#!/usr/bin/env python3
"""An installed program run by hand keeps its settings in the user's configuration directory:
$XDG_CONFIG_HOME/kestrelmoor/kestrelmoor.ini, or ~/.config/kestrelmoor/kestrelmoor.ini without the variable,
for root and for an unprivileged user alike, and never next to itself in /usr/bin. Each case starts the
program on a file made for it (a free port, the plain address) and stops it by its process id.
Usage: settings_by_hand.py PROGRAM WORK_DIRECTORY"""

import os
import pwd
import signal
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from end_to_end import check, free_port, wait_until  # noqa: E402


def run_by_hand(program, work, user, environment, settings_file):
    port = free_port()
    os.makedirs(os.path.dirname(settings_file))
    with open(settings_file, "w") as f:
        f.write("[Connect]\nAddress=127.0.0.1\nPort=%d\nIsShowIP=1\n" % port)
    for path in (work, os.path.dirname(os.path.dirname(settings_file)), os.path.dirname(settings_file),
                 settings_file):
        os.chown(path, user.pw_uid, user.pw_gid)
    env = {"PATH": "/usr/bin:/bin", **environment}
    out_path = os.path.join(work, "stdout.txt")
    with open(out_path, "wb") as out:
        program_process = subprocess.Popen(
            ["setpriv", "--reuid=%d" % user.pw_uid, "--regid=%d" % user.pw_gid, "--clear-groups", program,
             "--console"], cwd="/", env=env, stdout=out, stderr=subprocess.DEVNULL)
        try:
            stdout = lambda: open(out_path, encoding="utf-8").read()  # noqa: E731
            wait_until(lambda: "count: 0\n" in stdout(), 10, "the program to listen")
            check("address: 127.0.0.1:%d\n" % port in stdout(), "%s read %s: %r" % (user.pw_name, settings_file,
                                                                                   stdout()))
            program_process.send_signal(signal.SIGTERM)
            check(program_process.wait(timeout=10) == 0, "SIGTERM ends it with status 0")
        finally:
            if program_process.poll() is None:
                program_process.kill()
                program_process.wait(timeout=10)


def check_makes_configuration_directory(program, home, user):
    """A configuration directory that XDG_CONFIG_HOME names but that does not exist yet: --check says the
    settings file is missing and makes nothing; the program about to serve makes it, as ~/.config, private
    to the user. It serves on the default port, so it runs in a network namespace of its own."""
    config = os.path.join(home, "config-not-made-yet")
    as_user = ["setpriv", "--reuid=%d" % user.pw_uid, "--regid=%d" % user.pw_gid, "--clear-groups", program]
    env = {"PATH": "/usr/bin:/bin", "HOME": home, "XDG_CONFIG_HOME": config}
    done = subprocess.run(as_user + ["--check"], cwd="/", env=env, capture_output=True, text=True, timeout=30)
    settings_file = os.path.join(config, "kestrelmoor", "kestrelmoor.ini")
    check("settings file: %s (missing" % settings_file in done.stdout,
          "--check with XDG_CONFIG_HOME not made yet: %r %r" % (done.stdout, done.stderr))
    check(not os.path.exists(config), "--check makes no directory")
    serving = subprocess.Popen(["unshare", "--net"] + as_user + ["--console"], cwd="/", env=env,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_until(lambda: os.path.exists(settings_file) or serving.poll() is not None, 10, "the settings file")
    finally:
        serving.send_signal(signal.SIGTERM)
        serving.wait(timeout=10)
    check(os.stat(config).st_mode & 0o777 == 0o700, "the configuration directory is private to the user")


def main():
    program, work = sys.argv[1:3]
    os.chmod(work, 0o755)
    nobody = pwd.getpwnam("nobody")
    root = pwd.getpwnam("root")
    home = os.path.join(work, "home")
    os.mkdir(home)
    run_by_hand(program, home, nobody, {"HOME": home},
                os.path.join(home, ".config", "kestrelmoor", "kestrelmoor.ini"))
    check_makes_configuration_directory(program, home, nobody)
    config = os.path.join(work, "config")
    os.mkdir(config)
    run_by_hand(program, config, root, {"HOME": home, "XDG_CONFIG_HOME": config},
                os.path.join(config, "kestrelmoor", "kestrelmoor.ini"))
    check(not os.path.exists(program + ".ini"), "nothing is kept next to the installed program")
    print("package test: %s keeps its settings in the user's configuration directory" % program)


if __name__ == "__main__":
    main()
