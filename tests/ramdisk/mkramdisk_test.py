#!/usr/bin/env python3
"""Checks tools/mkramdisk on small made-up inputs (no ARM build needed).

    mkramdisk_test.py [--tool PATH]

special: FIFOs, device nodes and names that are not UTF-8 in a --tree (and
in --file) are stored as they are, as bsdtar reads them back; a socket is
refused with one line naming it, never a traceback.
boards: the folders and /etc/init.wait come from the board's root table
(src/volumes/boards/BOARD.inc): the shipped boards give the folders they
always had, and a new board file alone makes a ramdisk of its own layout.
"""

import argparse
import gzip
import os
import shutil
import socket
import stat
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
BOARDS = os.path.join(SOURCE, "src", "volumes", "boards")

sys.path.insert(0, HERE)
from check_ramdisk import check, cpio_records, failures  # noqa: E402


def cpio_entries(data):
    """{name bytes: (mode, rdev major, rdev minor, data)} of a newc archive."""
    return {name: (f[1], f[9], f[10], body) for name, f, body in cpio_records(data)}


class Inputs:
    """The options every ramdisk needs, as small stand-in files."""

    def __init__(self, work):
        self.work = work
        os.makedirs(os.path.join(work, "images"))
        for name, data in (("recovery", b"\x7fELF recovery"), ("init", b"\x7fELF init"),
                           ("keys", b"{64,0x1,{1},{2}}\n"), ("images/icon.png", b"\x89PNG")):
            with open(os.path.join(work, name), "wb") as f:
                f.write(data)

    def args(self):
        w = self.work
        return ["--recovery", os.path.join(w, "recovery"), "--init", os.path.join(w, "init"),
                "--keyfile", os.path.join(w, "keys"), "--images", os.path.join(w, "images")]


def make(tool, inputs, extra):
    """(exit status, stderr text, entries or None) of one mkramdisk run."""
    out = os.path.join(inputs.work, "out.img")
    if os.path.exists(out):
        os.unlink(out)
    p = subprocess.run([sys.executable, tool, "-o", out] + inputs.args() + extra,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    err = p.stderr.decode("utf-8", "replace")
    if p.returncode != 0 or not os.path.exists(out):
        return p.returncode, err, None
    with open(out, "rb") as f:
        return p.returncode, err, cpio_entries(gzip.decompress(f.read()))


def bsdtar_unpacked(image, into):
    """The peer's view: {name bytes: (file type, link target or data)} of
    what bsdtar unpacks (device nodes left out: they are not made here)."""
    os.makedirs(into)
    p = subprocess.run(["bsdtar", "-x", "-f", image, "-C", into, "--exclude", "dev/*",
                        "--exclude", "opt/disk"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    check(p.returncode == 0, "bsdtar cannot unpack the ramdisk: " + p.stdout.decode(errors="replace"))
    out = {}
    root = os.fsencode(into)
    for here, dirs, files in os.walk(root):
        for n in dirs + files:
            path = os.path.join(here, n)
            st = os.lstat(path)
            if stat.S_ISLNK(st.st_mode):
                what = os.readlink(path)
            elif stat.S_ISREG(st.st_mode):
                with open(path, "rb") as f:
                    what = f.read()
            else:
                what = b""
            out[os.path.relpath(path, root)] = (stat.S_IFMT(st.st_mode), what)
    return out


def special(tool, work):
    inputs = Inputs(os.path.join(work, "special"))
    tree = os.path.join(inputs.work, "tree")
    os.makedirs(tree)
    os.mkfifo(os.path.join(tree, "pipe"))
    latin = os.fsdecode(b"caf\xe9.txt")      # Latin-1, not UTF-8
    with open(os.path.join(tree, latin), "wb") as f:
        f.write(b"latin name\n")
    os.symlink(os.fsdecode(b"caf\xe9.txt"), os.path.join(tree, os.fsdecode(b"link\xff")))
    os.makedirs(os.path.join(tree, os.fsdecode(b"dir\xe9")))
    with open(os.path.join(tree, os.fsdecode(b"dir\xe9"), "ok.txt"), "wb") as f:
        f.write(b"ok\n")
    block = os.path.join(tree, "disk")
    try:
        os.mknod(block, 0o600 | stat.S_IFBLK, os.makedev(7, 200))  # never opened
    except OSError:
        block = None
    status, err, entries = make(tool, inputs, ["--tree", "opt=" + tree, "--file", "dev/null=/dev/null"])
    if not check(status == 0 and entries is not None, "special files refused: " + err):
        return
    cases = [
        (b"opt/pipe", stat.S_IFIFO | 0o644, (0, 0), b""),
        (b"opt/caf\xe9.txt", stat.S_IFREG | 0o644, (0, 0), b"latin name\n"),
        (b"opt/link\xff", stat.S_IFLNK | 0o777, (0, 0), b"caf\xe9.txt"),
        (b"opt/dir\xe9", stat.S_IFDIR | 0o755, (0, 0), b""),
        (b"opt/dir\xe9/ok.txt", stat.S_IFREG | 0o644, (0, 0), b"ok\n"),
        (b"dev/null", stat.S_IFCHR | 0o600, (1, 3), b""),
    ]
    if block:
        cases.append((b"opt/disk", stat.S_IFBLK | 0o600, (7, 200), b""))
    else:
        print("note: no block node made here (mknod refused); block devices not checked")
    for name, mode, rdev, body in cases:
        got = entries.get(name)
        if check(got is not None, "%r not in the ramdisk" % name):
            check(got[0] == mode and got[1:3] == rdev and got[3] == body,
                  "%r stored as mode %o rdev %s data %r, not %o %s %r"
                  % (name, got[0], got[1:3], got[3], mode, rdev, body))
    unpacked = bsdtar_unpacked(os.path.join(inputs.work, "out.img"), os.path.join(inputs.work, "peer"))
    for name, mode, _, body in cases:
        if name.startswith(b"opt/") and not stat.S_ISBLK(mode):
            got = unpacked.get(name)
            check(got == (stat.S_IFMT(mode), body), "bsdtar unpacks %r as %r" % (name, got))

    # Refusals: one line naming the path, exit status 1, no traceback.
    sock_tree = os.path.join(inputs.work, "socktree")
    os.makedirs(sock_tree)
    s = socket.socket(socket.AF_UNIX)
    s.bind(os.path.join(sock_tree, "control"))
    folder = os.path.join(inputs.work, "afolder")
    os.makedirs(folder)
    try:
        for extra, want in (
                (["--tree", "opt=" + sock_tree], "%s is a socket" % os.path.join(sock_tree, "control")),
                (["--file", "etc/x=" + folder], "%s is a folder" % folder),
                (["--file", "etc/x=" + os.fsdecode(os.path.join(inputs.work.encode(), b"gone\xe9"))],
                 "cannot read %s/gone\\xe9" % inputs.work),
                (["--file", os.fsdecode(b"etc/../x\xe9=") + folder], "bad guest path 'etc/../x\\xe9'")):
            status, err, _ = make(tool, inputs, extra)
            lines = err.strip().splitlines()
            check(status == 1 and len(lines) == 1 and lines[0].startswith("mkramdisk: ") and want in lines[0]
                  and "Traceback" not in err, "%s: status %d, %r (want one line with %r)"
                  % (" ".join(extra), status, err, want))
    finally:
        s.close()


# The folders of the shipped boards before they were read from the tables.
FORMER_FOLDERS = [b"cache", b"data_pseudo", b"dev", b"etc", b"mnt", b"proc", b"res", b"res/images",
                  b"sbin", b"sdcard", b"sys", b"system", b"tmp"]


def folders(entries):
    return sorted(n for n, e in entries.items() if stat.S_ISDIR(e[0]))


def boards(tool, work):
    inputs = Inputs(os.path.join(work, "boards"))
    for board in sorted(n[:-4] for n in os.listdir(BOARDS) if n.endswith(".inc")):
        status, err, entries = make(tool, inputs, ["--board", board])
        if check(entries is not None, "board %s: %s" % (board, err)):
            check(folders(entries) == FORMER_FOLDERS, "board %s: folders %r" % (board, folders(entries)))
            wait = entries[b"etc/init.wait"][3].decode().split()
            check(b"fat" not in entries, "board %s: the ramdisk has /fat" % board)
            check("/dev/block/mmcblk0p13" in wait and "/dev/graphics/fb0" in wait
                  and "/dev/input/event0" in wait and "/dev/block/mmcblk1p1" not in wait,
                  "board %s waits for %r" % (board, wait))

    # A new board is its root table alone.
    mine = os.path.join(inputs.work, "myboards")
    os.makedirs(mine)
    with open(os.path.join(BOARDS, "emmc.inc")) as f:
        table = f.read()
    table = table.replace('"/dev/block/mmcblk0p12", "",         "/system"',
                          '"/dev/block/sda3",       "",         "/vendor/system"')
    check('"/vendor/system"' in table, "emmc.inc no longer has the expected SYSTEM: row")
    with open(os.path.join(mine, "custom.inc"), "w") as f:
        f.write(table)
    status, err, entries = make(tool, inputs, ["--boards", mine, "--board", "custom"])
    if check(entries is not None, "custom board: " + err):
        got = folders(entries)
        check(b"vendor/system" in got and b"vendor" in got and b"system" not in got,
              "custom board folders %r" % got)
        wait = entries[b"etc/init.wait"][3].decode().split()
        check("/dev/block/sda3" in wait and "/dev/block/mmcblk0p12" not in wait,
              "custom board waits for %r" % wait)
    with open(os.path.join(mine, "broken.inc"), "w") as f:
        f.write('{"CACHE:", g_emmc_device, "/dev/block/x"},\n')
    for extra, want in ((["--boards", mine, "--board", "broken"], "broken.inc:1: not a root table row"),
                        (["--boards", mine, "--board", "emmc"], "unknown board 'emmc'")):
        status, err, _ = make(tool, inputs, extra)
        check(status == 1 and want in err and "Traceback" not in err,
              "%s: status %d, %r" % (" ".join(extra), status, err))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tool", default=os.path.join(SOURCE, "tools", "mkramdisk", "mkramdisk"))
    ap.add_argument("what", choices=["special", "boards"])
    args = ap.parse_args()
    work = tempfile.mkdtemp(prefix="mkramdisk-test-")
    try:
        (special if args.what == "special" else boards)(args.tool, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("%s: %s" % (args.what, "FAILED" if failures else "passed"))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
