#!/usr/bin/env python3
"""Checks the ARM build's recovery ramdisk.

    check_ramdisk.py --ramdisk IMG --args ARGS [--source DIR --load-keys PROG] contents
    check_ramdisk.py --ramdisk IMG --args ARGS reproducible

contents: unpacks the archive with bsdtar and checks what a device needs:
/sbin/recovery and /init are the build's static ARM executables, /res/keys is
make-keyfile's text for the build's keys and the recovery's reader loads all
of them, every image the screens load is there, every entry belongs to root
with time 0, and gzip keeps no name or time.

reproducible: copies every input (with other times and modes) to a scratch
folder, makes the ramdisk again from the copies in another working folder
and under another umask, and compares the bytes with the build's.
"""

import argparse
import gzip
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
TOOL = os.path.join(SOURCE, "tools", "mkramdisk", "mkramdisk")
VALUED = {"--recovery", "--init", "--images", "--key", "--keyfile", "--make-keyfile", "--board",
          "--file", "--tree"}

failures = []


def check(cond, msg):
    if not cond:
        failures.append(msg)
        print("FAIL: " + msg)
    return cond


def read(path):
    with open(path, "rb") as f:
        return f.read()


def parse_args_file(path):
    """The options of the build's argument file as (name, value) pairs."""
    lines = read(path).decode().splitlines()
    pairs = []
    i = 0
    while i < len(lines):
        name = lines[i]
        if name not in VALUED:
            raise SystemExit("unexpected line %r in %s" % (name, path))
        pairs.append((name, lines[i + 1]))
        i += 2
    return pairs


def values(pairs, name):
    return [v for n, v in pairs if n == name]


def cpio_records(data):
    """(name bytes, the 13 header fields, data) of each entry of a newc
    archive, up to its trailer."""
    pos = 0
    while True:
        hdr = data[pos:pos + 110]
        if hdr[:6] != b"070701":
            raise SystemExit("not a newc header at %d" % pos)
        f = [int(hdr[6 + 8 * i:14 + 8 * i], 16) for i in range(13)]
        namesize, filesize = f[11], f[6]
        name = data[pos + 110:pos + 110 + namesize - 1]
        pos = (pos + 110 + namesize + 3) & ~3
        body = data[pos:pos + filesize]
        pos = (pos + filesize + 3) & ~3
        if name == b"TRAILER!!!":
            return
        yield name, f, body


def cpio_entries(data):
    """{name: (mode, uid, gid, mtime, rdev major, rdev minor)} of a newc archive."""
    return {name.decode(): (f[1], f[2], f[3], f[5], f[9], f[10]) for name, f, _ in cpio_records(data)}


def elf_static_arm(data):
    """(is ELF32 ARM executable, has no interpreter or dynamic section)."""
    if data[:4] != b"\x7fELF" or data[4] != 1 or data[5] != 1:
        return False, False
    e_type, e_machine = struct.unpack_from("<HH", data, 16)
    e_phoff, = struct.unpack_from("<I", data, 28)
    e_phentsize, e_phnum = struct.unpack_from("<HH", data, 42)
    kinds = [struct.unpack_from("<I", data, e_phoff + i * e_phentsize)[0] for i in range(e_phnum)]
    return e_type == 2 and e_machine == 40, 3 not in kinds and 2 not in kinds


def needed_images(source):
    """The image names the recovery screen and the charging screen load."""
    names = []
    for rel, array in (("src/screen/screen.cpp", "kImageNames"), ("src/charging.cpp", "kLevelNames")):
        text = read(os.path.join(source, rel)).decode()
        m = re.search(array + r"\[[^\]]*\]\s*=\s*\{(.*?)\};", text, re.S)
        if check(m is not None, "no %s in %s" % (array, rel)):
            found = re.findall(r'"([^"]+)"', m.group(1))
            check(found, "no image names in %s of %s" % (array, rel))
            names += found
    return names


def contents(args, pairs):
    raw = read(args.ramdisk)
    check(raw[:2] == b"\x1f\x8b", "not gzip")
    check(raw[3] & 0x08 == 0, "gzip header keeps a file name")
    check(raw[4:8] == bytes(4), "gzip header keeps a time")
    data = gzip.decompress(raw)
    entries = cpio_entries(data)
    for name, (mode, uid, gid, mtime, _, _) in sorted(entries.items()):
        check(uid == 0 and gid == 0 and mtime == 0, "%s: owner %d:%d, time %d" % (name, uid, gid, mtime))
    console = entries.get("dev/console")
    check(console is not None and console[0] == 0o20600 and console[4:] == (5, 1),
          "dev/console is not the console node: %r" % (console,))
    for name, want in (("init", 0o100755), ("sbin/recovery", 0o100755), ("res/keys", 0o100644)):
        check(name in entries and entries[name][0] == want, "%s mode %o" % (
            name, entries[name][0] if name in entries else 0))

    out = tempfile.mkdtemp(prefix="ramdisk-check-")
    try:
        # The peer unpacks it (without making a device node on this machine).
        p = subprocess.run(["bsdtar", "-x", "-f", args.ramdisk, "-C", out, "--exclude", "dev/console"],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        check(p.returncode == 0, "bsdtar cannot unpack: " + p.stdout.decode(errors="replace"))

        def unpacked(name):
            path = os.path.join(out, name)
            return read(path) if os.path.isfile(path) else None

        for name, option in (("sbin/recovery", "--recovery"), ("init", "--init")):
            got = unpacked(name)
            built = values(pairs, option)[0]
            if check(got is not None, "no /" + name):
                check(got == read(built), "/%s differs from %s" % (name, built))
                arm, static = elf_static_arm(got)
                check(arm, "/%s is not a 32-bit ARM executable" % name)
                check(static, "/%s is linked dynamically" % name)

        keys = unpacked("res/keys")
        pems = values(pairs, "--key")
        if check(keys is not None, "no /res/keys"):
            if pems:
                made = subprocess.run([values(pairs, "--make-keyfile")[0]] + pems, stdout=subprocess.PIPE)
                check(made.returncode == 0 and made.stdout == keys,
                      "/res/keys is not make-keyfile's text for %s" % " ".join(pems))
            p = subprocess.run(["qemu-arm", args.load_keys, os.path.join(out, "res/keys")],
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            text = p.stdout.decode(errors="replace")
            check(p.returncode == 0, "the recovery's reader refuses /res/keys: " + text)
            if pems:
                check(text.split()[-1:] == [str(len(pems))], "reader found %r keys, not %d" % (text, len(pems)))

        images = values(pairs, "--images")[0]
        for name in needed_images(args.source):
            got = unpacked("res/images/%s.png" % name)
            if check(got is not None, "no /res/images/%s.png" % name):
                check(got == read(os.path.join(images, name + ".png")), "/res/images/%s.png differs" % name)
        check(unpacked("etc/init.wait") is not None, "no /etc/init.wait")
        for text in values(pairs, "--file"):
            name, _, host = text.partition("=")
            check(unpacked(name) == read(host), "extra file /%s missing or changed" % name)
    finally:
        shutil.rmtree(out, ignore_errors=True)


def copy_inputs(pairs, work, stamp, private):
    """The arguments with every input copied below work, the copies given
    the time stamp and (private) modes 0600/0700 or (not private) 0664/0775."""
    os.makedirs(work)
    copied = []
    for n, (name, value) in enumerate(pairs):
        if name == "--board":
            copied += [name, value]
            continue
        guest, sep, host = value.partition("=") if name in ("--file", "--tree") else ("", "", value)
        copy = os.path.join(work, "in%d" % n)
        if os.path.isdir(host):
            shutil.copytree(host, copy, symlinks=True)
            paths = [os.path.join(r, f) for r, ds, fs in os.walk(copy) for f in fs + ds]
        else:
            shutil.copy2(host, copy)
            paths = [copy]
        for path in paths:
            if os.path.islink(path):
                continue
            executable = os.stat(path).st_mode & 0o111 or os.path.isdir(path)
            os.chmod(path, (0o700 if executable else 0o600) if private else (0o775 if executable else 0o664))
            os.utime(path, (stamp, stamp))
        copied += [name, guest + sep + copy if sep else copy]
    return copied


def make(work, arguments, umask, tz):
    out = os.path.join(work, "ramdisk.img")
    old = os.umask(umask)
    try:
        p = subprocess.run([sys.executable, TOOL, "-o", out] + arguments, cwd=work,
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=dict(os.environ, TZ=tz))
    finally:
        os.umask(old)
    check(p.returncode == 0, "mkramdisk failed: " + p.stdout.decode(errors="replace"))
    return read(out) if p.returncode == 0 else b""


def reproducible(args, pairs):
    work = tempfile.mkdtemp(prefix="ramdisk-again-")
    try:
        # Extra inputs of every kind: a file, an executable, a folder with a link.
        extras = os.path.join(work, "extras")
        os.makedirs(os.path.join(extras, "tree", "sub"))
        for rel, data, mode in (("data.cfg", b"list\n", 0o644), ("tool", b"#!/bin/sh\n", 0o755),
                                ("tree/sub/a.txt", b"a\n", 0o644), ("tree/run", b"#!/bin/sh\n", 0o755)):
            with open(os.path.join(extras, rel), "wb") as f:
                f.write(data)
            os.chmod(os.path.join(extras, rel), mode)
        os.symlink("sub/a.txt", os.path.join(extras, "tree", "link"))
        more = pairs + [("--file", "etc/data.cfg=" + os.path.join(extras, "data.cfg")),
                        ("--file", "system/bin/tool=" + os.path.join(extras, "tool")),
                        ("--tree", "opt=" + os.path.join(extras, "tree"))]
        made = []
        for n, (stamp, private, umask, tz) in enumerate(((1234567890, True, 0o077, "UTC"),
                                                         (1700000000, False, 0o002, "Pacific/Kiritimati"))):
            plain = copy_inputs(pairs, os.path.join(work, str(n), "plain"), stamp, private)
            check(make(work, plain, umask, tz) == read(args.ramdisk),
                  "the ramdisk made again from copies of its inputs differs from the build's")
            full = copy_inputs(more, os.path.join(work, str(n), "full"), stamp, private)
            made.append(make(work, full, umask, tz))
        check(made[0] == made[1], "the same extra files with other times and modes gave other bytes")
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--ramdisk", required=True)
    ap.add_argument("--args", required=True)
    ap.add_argument("--source", default=SOURCE)
    ap.add_argument("--load-keys")
    ap.add_argument("what", choices=["contents", "reproducible"])
    args = ap.parse_args()
    pairs = parse_args_file(args.args)
    (contents if args.what == "contents" else reproducible)(args, pairs)
    print("%s: %s" % (args.what, "FAILED" if failures else "passed"))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
