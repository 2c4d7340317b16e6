#!/usr/bin/env python3
"""Checks the programs of the ARM build's recovery ramdisk.

    check_tools.py --ramdisk IMG --debug DIR --recovery PROG --init PROG [--bundled] tools
    check_tools.py --ramdisk IMG --tools DIR rebuild

tools: /sbin/recovery and /init are stripped and are the build's programs
(same build id, the full program kept as DIR/<build id>.debug); with
--bundled (the build's own tools are in the ramdisk) /bin/sh,
/system/bin/mke2fs, tune2fs and e2fsck are static, stripped ARM programs that
do their work under qemu-arm: the shell runs a script, mke2fs makes an ext3
file system with a journal that the machine's own dumpe2fs and e2fsck accept,
tune2fs and e2fsck work on it, and "mke2fs" is found on the PATH the
ramdisk's /init sets.

rebuild: builds the tools again with scripts/build-ramdisk-tools in a fresh
cache folder, under another umask, time zone and folder, and compares the
bytes with the build's (DIR, the tools the ramdisk was made with).
"""

import argparse
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile

from check_ramdisk import SOURCE, check, failures, read

TOOLS = ["bin/sh", "system/bin/mke2fs", "system/bin/tune2fs", "system/bin/e2fsck"]


def elf_facts(data):
    """{arm, static, stripped, build_id} of an ELF32 executable, or None."""
    if data[:4] != b"\x7fELF" or data[4] != 1 or data[5] != 1:
        return None
    e_type, e_machine = struct.unpack_from("<HH", data, 16)
    e_phoff, e_shoff = struct.unpack_from("<II", data, 28)
    e_phentsize, e_phnum, e_shentsize, e_shnum = struct.unpack_from("<HHHH", data, 42)
    kinds = [struct.unpack_from("<I", data, e_phoff + i * e_phentsize)[0] for i in range(e_phnum)]
    sections = [struct.unpack_from("<IIIIII", data, e_shoff + i * e_shentsize) for i in range(e_shnum)]
    build_id = None
    for _, sh_type, _, _, offset, size in sections:
        if sh_type == 7:  # SHT_NOTE
            pos = offset
            while pos + 12 <= offset + size:
                namesz, descsz, ntype = struct.unpack_from("<III", data, pos)
                name = data[pos + 12:pos + 12 + namesz]
                desc_at = pos + 12 + ((namesz + 3) & ~3)
                if ntype == 3 and name.rstrip(b"\0") == b"GNU":
                    build_id = data[desc_at:desc_at + descsz].hex()
                pos = desc_at + ((descsz + 3) & ~3)
    return {"arm": e_type == 2 and e_machine == 40,
            "static": 3 not in kinds and 2 not in kinds,
            "stripped": not any(t in (2, 11) for _, t, _, _, _, _ in sections),  # SYMTAB
            "build_id": build_id}


def unpack(ramdisk, out):
    p = subprocess.run(["bsdtar", "-x", "-f", ramdisk, "-C", out, "--exclude", "dev/console"],
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    check(p.returncode == 0, "bsdtar cannot unpack %s: %s" % (ramdisk, p.stdout.decode(errors="replace")))


def qemu(root, argv, **kw):
    return subprocess.run(["qemu-arm", os.path.join(root, argv[0])] + argv[1:],
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, **kw)


def init_path(init):
    """The PATH that the init program sets for the recovery: the one text in
    it made of absolute folders joined by colons."""
    found = set(re.findall(rb"(?<![\w/:])((?:/[\w.-]+)+(?::(?:/[\w.-]+)+)+)\0", init))
    return found.pop().decode() if len(found) == 1 else None


def tools(args):
    out = tempfile.mkdtemp(prefix="ramdisk-tools-")
    try:
        unpack(args.ramdisk, out)
        # The programs: stripped, and the build's own (kept whole by build id).
        for name, built in (("sbin/recovery", args.recovery), ("init", args.init)):
            shipped = os.path.join(out, name)
            if not check(os.path.isfile(shipped), "no /" + name):
                continue
            facts, full = elf_facts(read(shipped)), elf_facts(read(built))
            check(facts and facts["stripped"], "/%s is not stripped" % name)
            if check(facts and facts["build_id"] and full and facts["build_id"] == full["build_id"],
                     "/%s has not the build id of %s" % (name, built)):
                kept = os.path.join(args.debug, facts["build_id"] + ".debug")
                check(os.path.isfile(kept) and read(kept) == read(built),
                      "the full /%s is not kept as %s" % (name, kept))
        if not args.bundled:
            return
        for name in TOOLS:
            path = os.path.join(out, name)
            if not check(os.path.isfile(path), "no /" + name):
                continue
            facts = elf_facts(read(path))
            check(facts and facts["arm"], "/%s is not a 32-bit ARM executable" % name)
            check(facts and facts["static"], "/%s is linked dynamically" % name)
            check(facts and facts["stripped"], "/%s is not stripped" % name)
            check(os.stat(path).st_mode & 0o111, "/%s is not executable" % name)
            if facts and facts["build_id"]:
                check(os.path.isfile(os.path.join(args.debug, facts["build_id"] + ".debug")),
                      "the full /%s is not kept in %s" % (name, args.debug))
        if failures:
            return

        p = qemu(out, ["bin/sh", "-c", 'set -- a b c; for w; do printf "%s." "$w"; done; '
                                        'echo $(( 6 * 7 )) "${0##*/}"; exit 3', "name/sh"])
        check(p.returncode == 3 and p.stdout == b"a.b.c.42 sh\n", "the shell: %d %r" % (p.returncode, p.stdout))

        path = init_path(read(os.path.join(out, "init")))
        if check(path is not None, "no PATH text found in /init"):
            folders = [d.lstrip("/") for d in path.split(":")]
            first = next((d for d in folders if os.path.isfile(os.path.join(out, d, "mke2fs"))), None)
            check(first == "system/bin", "\"mke2fs\" on the init's PATH %s is /%s/mke2fs, not /system/bin's"
                  % (path, first))

        # The way the program formats: mke2fs -j, then (the ext3 path) the
        # block size, a journal, a check; the machine's e2fsprogs check it.
        image = os.path.join(out, "cache.img")
        with open(image, "wb") as f:
            f.truncate(8 * 1024 * 1024)
        env = dict(os.environ, E2FSPROGS_FAKE_TIME="1700000000")
        for argv, worst in ((["system/bin/mke2fs", "-j", image], 0),
                            (["system/bin/mke2fs", "-F", "-b", "4096", image], 0),
                            (["system/bin/tune2fs", "-j", "-C", "1", image], 0),
                            (["system/bin/e2fsck", "-fy", image], 2)):
            p = qemu(out, argv, env=env)
            check(0 <= p.returncode <= worst, "%s: status %d\n%s" % (" ".join(argv), p.returncode,
                                                                     p.stdout.decode(errors="replace")))
        dump = subprocess.run(["dumpe2fs", "-h", image], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        text = dump.stdout.decode(errors="replace")
        check("has_journal" in text and re.search(r"Block size:\s+4096", text),
              "dumpe2fs does not see the ext3 made:\n" + text)
        fsck = subprocess.run(["e2fsck", "-fn", image], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        check(fsck.returncode == 0, "the machine's e2fsck refuses it:\n" + fsck.stdout.decode(errors="replace"))
        p = qemu(out, ["system/bin/mke2fs", "-V"])
        check(b"mke2fs 1." in p.stdout, "/system/bin/mke2fs is not e2fsprogs' mke2fs: %r" % p.stdout[:200])
    finally:
        shutil.rmtree(out, ignore_errors=True)


def rebuild(args):
    work = tempfile.mkdtemp(prefix="ramdisk-tools-again-")
    try:
        out = os.path.join(work, "some", "other", "tools")
        old = os.umask(0o077)
        try:
            p = subprocess.run([os.path.join(SOURCE, "scripts", "build-ramdisk-tools"), "--out", out,
                                "--cache", os.path.join(work, "cache")],
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, cwd=work,
                               env=dict(os.environ, TZ="Pacific/Kiritimati", LANG="de_DE.UTF-8"))
        finally:
            os.umask(old)
        if not check(p.returncode == 0, "build-ramdisk-tools failed:\n" + p.stdout.decode(errors="replace")[-3000:]):
            return
        for name in TOOLS:
            check(read(os.path.join(out, name)) == read(os.path.join(args.tools, name)),
                  "/%s built again differs from %s" % (name, os.path.join(args.tools, name)))
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--ramdisk", required=True)
    ap.add_argument("--debug")
    ap.add_argument("--recovery")
    ap.add_argument("--init")
    ap.add_argument("--tools")
    ap.add_argument("--bundled", action="store_true")
    ap.add_argument("what", choices=["tools", "rebuild"])
    args = ap.parse_args()
    (tools if args.what == "tools" else rebuild)(args)
    print("%s: %s" % (args.what, "FAILED" if failures else "passed"))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
