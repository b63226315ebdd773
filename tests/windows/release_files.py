#!/usr/bin/env python3
"""The files of scripts/release-windows, as a player downloads them, checked without Windows.

    release_files.py FIRST SECOND SIGNED CERT

FIRST and SECOND are two unsigned runs on one commit, the second from a clean build directory of its own;
SIGNED a run with the certificate CERT. Checks that the two unsigned runs gave the same bytes, what the zip
holds and in which order, that SHA256SUMS is right, the program's PE header (ASLR with 64-bit addresses, DEP,
no time stamp, no debug sections, no DLL beside the system's, the stack protector linked in) and its version
resource, and that the signed run's program and installer carry a valid signature by CERT while the
unsigned ones carry none."""

import hashlib
import io
import os
import re
import struct
import subprocess
import sys
import zipfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from end_to_end import check  # noqa: E402

SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
MEMBERS = ["kestrelmoor.exe", "LICENSE.txt", "README.txt"]
SYSTEM_DLLS = {"advapi32.dll", "kernel32.dll", "msvcrt.dll", "ole32.dll", "oleaut32.dll", "user32.dll",
               "wininet.dll", "ws2_32.dll"}


def program_version():
    with open(os.path.join(SOURCE, "src", "app", "version.h"), encoding="utf-8") as f:
        return re.search(r'kProgramVersion\[\] = u"([^"]+)"', f.read()).group(1)


def names(version):
    base = "kestrelmoor-%s-windows-x64" % version
    return base + ".zip", base + "-setup.exe"


def read(directory, name):
    with open(os.path.join(directory, name), "rb") as f:
        return f.read()


def check_same_bytes(first, second, version):
    for name in (*names(version), "SHA256SUMS"):
        check(read(first, name) == read(second, name), name + ": two builds of one commit differ")


def check_listing(directory, version):
    zip_name, setup_name = names(version)
    check(sorted(os.listdir(directory)) == sorted([zip_name, setup_name, "SHA256SUMS"]),
          "the release holds %s" % os.listdir(directory))
    expected = "".join("%s  %s\n" % (hashlib.sha256(read(directory, n)).hexdigest(), n) for n in (zip_name, setup_name))
    check(read(directory, "SHA256SUMS").decode() == expected, "SHA256SUMS: %r" % read(directory, "SHA256SUMS"))


def unzipped(directory, version):
    with zipfile.ZipFile(io.BytesIO(read(directory, names(version)[0]))) as z:
        check(z.namelist() == MEMBERS, "the zip holds %s" % z.namelist())
        return {name: z.read(name) for name in MEMBERS}


def objdump(exe_bytes, directory):
    path = os.path.join(directory, "objdump-input.exe")
    with open(path, "wb") as f:
        f.write(exe_bytes)
    try:
        return subprocess.run(["x86_64-w64-mingw32-objdump", "-p", "-h", path], capture_output=True, text=True,
                              check=True).stdout
    finally:
        os.remove(path)


def check_program(exe, version, scratch):
    dump = objdump(exe, scratch)
    characteristics = int(re.search(r"DllCharacteristics\s+([0-9a-f]+)", dump).group(1), 16)
    for flag, what in ((0x20, "HIGH_ENTROPY_VA"), (0x40, "DYNAMIC_BASE"), (0x100, "NX_COMPAT")):
        check(characteristics & flag, "the program has %s: DllCharacteristics %04x" % (what, characteristics))
    check(re.search(r"Time/Date\s+Thu Jan  1 00:00:00 1970", dump), "no time stamp in the PE header")
    check(".debug" not in dump, "no debug sections")
    dlls = {d.lower() for d in re.findall(r"DLL Name: (\S+)", dump)}
    check(dlls <= SYSTEM_DLLS, "only Windows' own DLLs are imported: %s" % sorted(dlls - SYSTEM_DLLS))
    # The messages of the stack protector and of the checked calls: MinGW's libssp is linked in, statically.
    check(b"stack smashing detected" in exe and b"buffer overflow detected" in exe, "libssp is linked in")

    # The version resource: VS_FIXEDFILEINFO's numbers, and the strings Explorer shows.
    at = exe.find(struct.pack("<I", 0xFEEF04BD))
    check(at > 0, "the program has a version resource")
    file_ms, file_ls, product_ms, product_ls = struct.unpack("<IIII", exe[at + 8:at + 24])
    # 2.0.7b3 is 2.0.7.3, as in the hello and the manifest; a release without a letter ends in 0.
    numbers = [int(n or 0) for n in re.fullmatch(r"(\d+)\.(\d+)\.(\d+)(?:[a-z]+(\d+))?", version).groups()]
    expected = ((numbers[0] << 16) | numbers[1], (numbers[2] << 16) | numbers[3])
    check((file_ms, file_ls) == expected and (product_ms, product_ls) == expected,
          "file and product version %x.%x, expected %x.%x" % (file_ms, file_ls, *expected))
    for key, value in (("ProductName", "Kestrelmoor"), ("FileVersion", version), ("ProductVersion", version),
                       ("OriginalFilename", "kestrelmoor.exe")):
        entry = re.search(re.escape(key.encode("utf-16-le")) + rb"(?:\0\0)+((?:[^\0].|\0[^\0])*)\0\0", exe, re.S)
        text = entry.group(1).decode("utf-16-le") if entry else None
        check(text == value, "%s is %r, expected %r" % (key, text, value))


def check_texts(members, version):
    readme = members["README.txt"]
    check(readme.startswith(b"\xef\xbb\xbf"), "README.txt starts with a byte order mark")
    check(b"\r\n" in readme and b"\n" not in readme.replace(b"\r\n", b""), "README.txt has CRLF line ends")
    text = readme.decode("utf-8-sig")
    check(version in text and "@VERSION@" not in text, "README.txt names the version")
    for needed in ("kestrelmoor.ini", "Allow access", "アクセスを許可する", "15312"):
        check(needed in text, "README.txt says %r" % needed)
    check(members["LICENSE.txt"].startswith(b"MIT License\r\n"), "LICENSE.txt is the MIT licence, with CRLF")


def verify(data, cert, scratch):
    path = os.path.join(scratch, "verify-input.exe")
    with open(path, "wb") as f:
        f.write(data)
    try:
        return subprocess.run(["osslsigncode", "verify", "-CAfile", cert, "-in", path], capture_output=True,
                              text=True)
    finally:
        os.remove(path)


def check_signatures(unsigned, signed, cert, version, scratch):
    setup = names(version)[1]
    for what, data in (("the program", unzipped(signed, version)["kestrelmoor.exe"]),
                       ("the installer", read(signed, setup))):
        result = verify(data, cert, scratch)
        check(result.returncode == 0 and "Signature verification: ok" in result.stdout,
              "%s is signed by the test's certificate:\n%s%s" % (what, result.stdout[-1500:], result.stderr))
    for what, data in (("the program", unzipped(unsigned, version)["kestrelmoor.exe"]),
                       ("the installer", read(unsigned, setup))):
        check(verify(data, cert, scratch).returncode != 0, "unsigned, %s carries no signature" % what)


def main(first, second, signed, cert):
    version = program_version()
    scratch = os.path.dirname(os.path.abspath(cert))
    check_same_bytes(first, second, version)
    for directory in (first, signed):
        check_listing(directory, version)
    members = unzipped(first, version)
    check_program(members["kestrelmoor.exe"], version, scratch)
    check_texts(members, version)
    check_signatures(first, signed, cert, version, scratch)
    print("the release's files: passed")


if __name__ == "__main__":
    main(*sys.argv[1:5])
