#!/usr/bin/env python3
"""The release as a player uses it, under Wine, in a network namespace of the caller's making (so the
program's default port, 15312, is free: the test plays with the settings the first start writes).

    wine_release.py ZIP SETUP [CERT]

- The zip, unpacked, and its program started: it writes its default settings next to itself and serves a pair.
- The installer run with /S in a fresh Wine prefix: the program, its texts and the uninstaller land in
  %LOCALAPPDATA%\\Programs\\Kestrelmoor, never under Program Files, with a Start menu shortcut and an entry
  under HKCU's installed programs; started from another folder, the installed program writes its settings
  next to itself and serves a pair. "uninstall.exe /S" removes the program, its texts, the shortcut and the
  entry and keeps kestrelmoor.ini; "uninstall.exe /S /REMOVESETTINGS" leaves nothing. With CERT, the
  installed program and uninstaller are signed by it.
Every wait is bounded; the display, the prefix and the programs are stopped whatever happens."""

import ntpath
import os
import subprocess
import sys
import tempfile
import time
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from end_to_end import check, pair_and_relay, wait_until  # noqa: E402
from wine_end_to_end import TITLE, WINE, Desktop  # noqa: E402

PORT = 15312
DEFAULTS = b"[Connect]\r\nAddress=\r\nPort=15312\r\nIsShowIP=False\r\n"
UNINSTALL_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Kestrelmoor"


def wine(desktop, *arguments, timeout=120):
    return subprocess.run([WINE, *arguments], env=desktop.env, timeout=timeout, capture_output=True, text=True,
                          errors="replace")


def unix_path(desktop, windows_path):
    drive, rest = ntpath.splitdrive(windows_path)
    check(drive.upper() == "C:", "a path on C: %r" % windows_path)
    return os.path.join(desktop.prefix, "drive_c", *[p for p in rest.split("\\") if p])


def folder(desktop, variable):
    return unix_path(desktop, wine(desktop, "cmd", "/c", "echo", "%" + variable + "%").stdout.strip())


def serves_a_pair(desktop, exe, directory, working_directory):
    """Starts the program from the working directory and checks it writes its defaults into `directory`,
    serves a pair and ends on Ctrl+W."""
    process = subprocess.Popen([WINE, exe], cwd=working_directory, env=desktop.env, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    try:
        window = wait_until(lambda: desktop.x("xdotool", "search", "--name", "^" + TITLE + "$").split(), 60,
                            "the window")[0]
        settings = os.path.join(directory, "kestrelmoor.ini")
        wait_until(lambda: os.path.exists(settings) and open(settings, "rb").read() == DEFAULTS, 20,
                   "the default settings next to the program")
        pair_and_relay(PORT, lambda: time.sleep(0.5) or True)
        desktop.x("xdotool", "key", "--window", window, "ctrl+w")
        process.wait(timeout=20)
    finally:
        if process.poll() is None:
            process.kill()
            process.wait(timeout=10)


def the_zip_serves(archive):
    with Desktop() as desktop, tempfile.TemporaryDirectory() as directory:
        with zipfile.ZipFile(archive) as z:
            z.extractall(directory)
        serves_a_pair(desktop, os.path.join(directory, "kestrelmoor.exe"), directory, directory)
        check(sorted(os.listdir(directory)) == ["LICENSE.txt", "README.txt", "kestrelmoor.exe", "kestrelmoor.ini"],
              "the unpacked folder holds %s" % os.listdir(directory))
    print("the zip's program: passed")


def registry_entry(desktop):
    result = wine(desktop, "reg", "query", UNINSTALL_KEY)
    return result.stdout if result.returncode == 0 else None


def uninstall(desktop, installed, *options):
    # The uninstaller copies itself out of the folder and goes on from there: its own process ends at once.
    wine(desktop, os.path.join(installed, "uninstall.exe"), "/S", *options)
    wait_until(lambda: not os.path.exists(os.path.join(installed, "uninstall.exe")), 60, "the uninstaller")
    subprocess.run(["/usr/lib/wine/wineserver64", "-w"], env=desktop.env, timeout=60)


def install(desktop, setup):
    result = wine(desktop, setup, "/S", timeout=180)
    check(result.returncode == 0, "the silent install ends with 0, got %d" % result.returncode)


def the_installer_installs_serves_and_uninstalls(setup, cert):
    with Desktop() as desktop:
        installed = os.path.join(folder(desktop, "LOCALAPPDATA"), "Programs", "Kestrelmoor")
        shortcut = os.path.join(folder(desktop, "APPDATA"), "Microsoft", "Windows", "Start Menu", "Programs",
                                "Kestrelmoor.lnk")
        program_files = os.path.join(desktop.prefix, "drive_c", "Program Files")
        before = set(os.listdir(program_files))
        install(desktop, setup)

        files = ["LICENSE.txt", "README.txt", "kestrelmoor.exe", "uninstall.exe"]
        check(os.path.isdir(installed) and sorted(os.listdir(installed)) == files,
              "%s holds %s" % (installed, os.listdir(installed) if os.path.isdir(installed) else None))
        check(set(os.listdir(program_files)) == before, "nothing lands under Program Files")
        check(os.path.isfile(shortcut), "the Start menu shortcut")
        entry = registry_entry(desktop)
        check(entry is not None and "DisplayName" in entry and "Kestrelmoor" in entry and "uninstall.exe" in entry,
              "the installed programs' entry:\n%s" % entry)
        if cert:
            for name in ("kestrelmoor.exe", "uninstall.exe"):
                result = subprocess.run(["osslsigncode", "verify", "-CAfile", cert, "-in",
                                         os.path.join(installed, name)], capture_output=True, text=True)
                check(result.returncode == 0, "the installed %s is signed:\n%s" % (name, result.stdout[-1500:]))

        with tempfile.TemporaryDirectory() as elsewhere:
            serves_a_pair(desktop, os.path.join(installed, "kestrelmoor.exe"), installed, elsewhere)
            check(not os.path.exists(os.path.join(elsewhere, "kestrelmoor.ini")),
                  "no settings in the working folder")

        uninstall(desktop, installed)
        check(sorted(os.listdir(installed)) == ["kestrelmoor.ini"],
              "the uninstaller keeps the settings alone: %s" % os.listdir(installed))
        check(not os.path.exists(shortcut), "the shortcut is removed")
        check(registry_entry(desktop) is None, "the installed programs' entry is removed")

        install(desktop, setup)
        uninstall(desktop, installed, "/REMOVESETTINGS")
        check(not os.path.exists(installed), "asked to, the uninstaller removes the settings and the folder")
    print("the installer: passed")


def main(archive, setup, cert=None):
    the_zip_serves(archive)
    the_installer_installs_serves_and_uninstalls(setup, cert)


if __name__ == "__main__":
    main(*sys.argv[1:])
