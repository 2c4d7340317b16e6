"""The NAND phone: the emulated phone with raw NAND flash, booting the recovery
ramdisk of the NAND board's build (build-arm-nand, RECOVERY_BOARD=nand).
phone/README.md ("The NAND phone") describes the flash, its partition
names and the flash image the host reads.

Guest modes (kernel command line phone.nand=...): "run" starts the recovery
under the keeper, "setup" puts the files of /setup/cache on the cache's
jffs2, "inspect" lists the cache's files with their checksums on the console,
"probe" prints the kernel's answers to the MTD requests at their edges.
"""

import hashlib
import os
import re
import subprocess
import time

import phone
from harness import check
from phone import Failure, MiB

HERE = os.path.dirname(os.path.abspath(__file__))

PAGE = 2048
BLOCK = 128 * 1024
ID_BYTES = "0x20,0xa1,0x00,0x15"
# name, offset, size on the chip; mtd0.. in this order.
PARTITIONS = [("misc", 0, 1 * MiB), ("cache", 1 * MiB, 4 * MiB), ("system", 5 * MiB, 2 * MiB),
              ("probe", 7 * MiB, 1 * MiB)]
KEPT = 3  # misc, cache and system live on in the flash image
CHIP = 128 * MiB


def set_sizes(cache=None, system=None):
    """Changes the cache and system partitions' sizes (MiB, whole erase
    blocks), the others as they are; the chip holds them all."""
    sizes = {"cache": cache, "system": system}
    parts, off = [], 0
    for name, _, size in PARTITIONS:
        size = sizes.get(name) and sizes[name] * MiB or size
        parts.append((name, off, size))
        off += size
    if off > CHIP:
        raise Failure("the NAND partitions (%d MiB) do not fit the %d MiB chip" % (off // MiB, CHIP // MiB))
    PARTITIONS[:] = parts
MODULES = phone.MODULES + ["nandsim", "mtdblock", "jffs2"]


def chip_block(name, block=0):
    """The chip's erase block number of a partition's block (what the
    simulator's parameters name)."""
    for n, off, _ in PARTITIONS:
        if n == name:
            return off // BLOCK + block
    raise KeyError(name)


def build_keeper(out_dir):
    out = os.path.join(out_dir, "nandkeeper")
    phone.run(["arm-linux-gnueabihf-gcc", "-O2", "-static", "-Wall", "-o", out,
               os.path.join(HERE, "nandkeeper.c")])
    return out


BOARD_SCRIPT = r"""
# ---- the NAND phone: its flash, kept by nandkeeper, which starts the
# recovery itself; the ramdisk's init never gets to start it.
chmod 755 /sbin/nandkeeper
# The host's wait for "PHONE: mtd" has the timeout.
while [ ! -c /dev/mtd3 ]; do usleep 100000; done
sed %(names)s /proc/mtd > /tmp/proc-mtd && mount --bind /tmp/proc-mtd /proc/mtd
echo "PHONE: mtd $(tr '\n' ';' < /proc/mtd) $(ls /dev/mtd | tr '\n' ' ')"
FLASH="/dev/vda 0 1 2"
/sbin/nandkeeper restore $FLASH && echo "PHONE: flash restored"
mode=$(tr ' ' '\n' < /proc/cmdline | sed -n 's/^phone\.nand=//p')
cut=$(tr ' ' '\n' < /proc/cmdline | sed -n 's/^phone\.nand\.cut=//p')
case "$mode" in
setup)
    /sbin/nandkeeper run $FLASH -- /bin/sh -c '
        mount -t jffs2 /dev/block/mtdblock1 /cache && cp -a /setup/cache/. /cache/ && sync &&
        umount /cache && echo "PHONE: cache set up"'
    poweroff -f ;;
inspect)
    mount -t jffs2 -o ro /dev/block/mtdblock1 /cache && echo "PHONE: cache mounted"
    (cd /cache && find . -type f | sort | while read f; do
        echo "PHONE: file $f $(stat -c %%s "$f") $(md5sum < "$f" | cut -d' ' -f1)"
    done)
    echo "PHONE: inspected"
    poweroff -f ;;
probe)
    /sbin/nandkeeper probe 3
    echo "PHONE: probed"
    poweroff -f ;;
esac
# What the recovery holds once it is up: none of the keeper's descriptors.
( until pid=$(pidof recovery); do usleep 100000; done
  sleep 1
  echo "PHONE: recovery descriptors $(ls -l /proc/$pid/fd | sed -n 's/.* -> //p' | tr '\n' ' ')" ) &
PATH=$PROGRAM_PATH /sbin/nandkeeper run $FLASH ${cut:+--cut $cut} -- /sbin/recovery </dev/null
echo "PHONE: recovery exited with status $?"
sync
poweroff -f
"""


def board_script():
    """The eMMC phone's /etc/init.board followed by the NAND phone's part."""
    names = " ".join("-e 's/\"NAND simulator partition %d\"/\"%s\"/'" % (i, p[0])
                     for i, p in enumerate(PARTITIONS))
    with open(os.path.join(HERE, "init.board"), "rb") as f:
        return f.read() + (BOARD_SCRIPT % {"names": names}).encode()


def make_flash(out, misc=b""):
    """A blank flash image (erased data, no bad blocks); `misc` at the start
    of the misc partition."""
    size = sum(s for _, _, s in PARTITIONS[:KEPT])
    data = bytearray(b"\xff" * size) + bytes(size // BLOCK)
    data[:len(misc)] = misc
    with open(out, "wb") as f:
        f.write(data)
    return out


class Flash:
    """The flash image as the host reads it."""

    def __init__(self, path):
        with open(path, "rb") as f:
            self.data = f.read()
        size = sum(s for _, _, s in PARTITIONS[:KEPT])
        self.bad_bytes = self.data[size:]
        self.data = self.data[:size]

    def part(self, name):
        off = 0
        for n, _, s in PARTITIONS[:KEPT]:
            if n == name:
                return self.data[off:off + s]
            off += s
        raise KeyError(name)

    def bad(self, name):
        first = 0
        for n, _, s in PARTITIONS[:KEPT]:
            if n == name:
                return [i for i, b in enumerate(self.bad_bytes[first:first + s // BLOCK]) if b]
            first += s // BLOCK
        raise KeyError(name)

    def boot_record(self):
        """The record at the second page of misc's first good block, and that
        block's number."""
        misc, bad = self.part("misc"), self.bad("misc")
        good = next(b for b in range(len(misc) // BLOCK) if b not in bad)
        start = good * BLOCK + PAGE
        return misc[start:start + 1088], good


def record(command=b"", status=b"", recovery=b""):
    """The first three pages of misc holding a boot message (page 0 erased)."""
    def field(v, n):
        return v[:n].ljust(n, b"\0")
    rec = field(command, 32) + field(status, 32) + field(recovery, 1024)
    return b"\xff" * PAGE + rec


def append(mode, bad=(), weak=(), weak_pages=(), cut=None):
    """The kernel command line of a NAND phone start."""
    a = "phone.nand=%s nandsim.id_bytes=%s nandsim.parts=%s" % (
        mode, ID_BYTES, ",".join(str(s // BLOCK) for _, _, s in PARTITIONS))
    if bad:
        a += " nandsim.badblocks=" + ",".join(str(b) for b in bad)
    if weak:
        a += " nandsim.weakblocks=" + ",".join("%d:%d" % w for w in weak)
    if weak_pages:
        a += " nandsim.weakpages=" + ",".join("%d:%d" % w for w in weak_pages)
    if cut:
        a += " phone.nand.cut=%d" % cut
    return a


class NandPhone:
    """What a NAND scenario needs around the shared Context."""

    def __init__(self, ctx):
        self.ctx = ctx
        ctx.cache = phone.prepare(ctx.args.cache)
        # What a maker of the NAND board ships: that build's recovery ramdisk.
        self.ramdisk = os.path.join(ctx.args.arm_nand_build, "ramdisk-recovery.img")
        if not os.path.isfile(self.ramdisk):
            raise Failure("no NAND board ramdisk at %s (build build-arm-nand first)" % self.ramdisk)
        self.keeper = build_keeper(ctx.out)
        self.flash = ctx.path("flash.img")
        self.emmc = ctx.emmc()

    def initrd(self, extra=None, cache_files=None, name="initrd-nand.gz"):
        """The NAND board's ramdisk unchanged, followed by the phone's layer
        with the keeper, the NAND init.board and the files for set-up."""
        with open(self.keeper, "rb") as f:
            files = {"sbin/nandkeeper": f.read()}
        for n, d in (cache_files or {}).items():
            files["setup/cache/" + n] = d
        files.update(extra or {})
        board = self.ctx.path("init.board")
        with open(board, "wb") as f:
            f.write(board_script())
        path = self.ctx.path(name)
        phone.make_boot_initrd(self.ctx.cache, path, self.ramdisk, files, modules=MODULES,
                               init_board=board)
        return path

    def boot(self, initrd, mode="run", **kw):
        return self.ctx.boot(self.emmc, initrd, card=self.flash, append=append(mode, **kw))

    def set_up_cache(self, files, **kw):
        """A jffs2 on the cache holding `files`, made by the guest's kernel."""
        p = self.boot(self.initrd(cache_files=files, name="initrd-setup.gz"), "setup", **kw)
        p.wait_for(r"PHONE: cache set up", 120)
        if p.wait_exit(60) != "poweroff":
            raise Failure("set-up boot did not power off")

    def cache_files(self, initrd, **kw):
        """{path: (size, md5)} of the cache's jffs2, as the guest's kernel
        reads it."""
        p = self.boot(initrd, "inspect", **kw)
        p.wait_for(r"PHONE: inspected", 120)
        p.wait_exit(60)
        files = {}
        for m in re.finditer(r"PHONE: file \./(\S+) (\d+) ([0-9a-f]{32})", p.text()):
            files[m.group(1)] = (int(m.group(2)), m.group(3))
        check(p.seen(r"PHONE: cache mounted"), "the cache's jffs2 does not mount")
        return files


def reboot_from_menu(p):
    """Chooses "reboot system now" once the menu reads keys (the run clears
    the boot record as the menu starts; a press before it reads keys is
    dropped, so the press is repeated)."""
    p.wait_for(r'I:Set boot command ""', 120)
    for _ in range(20):
        time.sleep(1.5)
        p.key("power")
        try:
            p.proc.wait(4)
            break
        except subprocess.TimeoutExpired:
            pass
    check(p.wait_exit(30) == "restart", "no restart from the menu")


def cut_first_record_write(n, initrd):
    """Boots with the power cut at the first write to the flash, which must
    be the boot record's: its block erased, the record not programmed.
    Gives the flash as the cut left it."""
    p = n.boot(initrd, cut=1)
    p.wait_for(r"PHONE: cut power", 180)
    p.kill()
    fl = Flash(n.flash)
    rec, block = fl.boot_record()
    check(block == 0 and rec == b"\xff" * 1088, "cut did not land between erase and program: %r" % rec[:64])
    return fl


def _request(args):
    return b"recovery\n" + b"".join(a + b"\n" for a in args)


# ---------------------------------------------------------------- scenarios

def scenario_nand_boot_record(ctx):
    """MTD misc: a boot record the host wrote ("--wipe_cache") is read by the
    recovery, which writes "boot-recovery" back, runs the request and at the
    end clears the record; a second start finds the cleared record and shows
    the menu."""
    n = NandPhone(ctx)
    make_flash(n.flash, record(b"boot-recovery", b"", _request([b"--wipe_cache"])))
    initrd = n.initrd()
    p = n.boot(initrd)
    p.wait_for(r"PHONE: flash restored", 120)
    p.wait_for(r"--wipe_cache", 120)
    check(p.wait_exit(180) == "restart", "no restart after the request")
    check(p.seen(r"PHONE: flash saved"), "the keeper did not save the flash before the restart")
    rec, block = Flash(n.flash).boot_record()
    check(block == 0, "record moved to block %d" % block)
    check(rec == bytes(1088), "boot record not cleared: %r" % rec[:80])
    # The cleared record on flash: nothing to do, the menu.
    p = n.boot(initrd)
    p.wait_for(r"Command:", 120)
    check(not p.seen(r"wipe_cache"), "the cleared record was taken for a request again")
    # The flash keeper starts the recovery without handing it descriptors of
    # its own (the flash image, its pipes): what runs is what the init runs.
    held = p.wait_for(r"PHONE: recovery descriptors (.*)", 60, after_cursor=False).group(1).split()
    check(not [d for d in held if d.startswith(("/dev/vda", "pipe:"))],
          "the recovery holds the keeper's descriptors: %s" % " ".join(held))
    p.kill()


def scenario_nand_wipe_cache(ctx):
    """--wipe_cache formats the MTD cache by erasing it: the jffs2 the guest
    made with a file on it is gone, the recovery's log is on a fresh jffs2."""
    n = NandPhone(ctx)
    make_flash(n.flash)
    # Does not compress, so jffs2 stores it as it is.
    sentinel = b"".join(hashlib.sha256(b"sentinel %d" % i).digest() for i in range(64))
    n.set_up_cache({"sentinel.bin": sentinel, "recovery/command": b"--wipe_cache\n"})
    check(sentinel in Flash(n.flash).part("cache"), "set-up did not write the sentinel to the cache")
    initrd = n.initrd()
    p = n.boot(initrd)
    p.wait_for(r"--wipe_cache", 120)
    check(p.wait_exit(180) == "restart", "no restart after the wipe")
    cache = Flash(n.flash).part("cache")
    check(sentinel not in cache, "the sentinel survived the wipe on flash")
    files = n.cache_files(initrd)
    check("sentinel.bin" not in files, "sentinel.bin still on the cache: %s" % files)
    check("recovery/command" not in files, "command file left behind: %s" % files)
    check("recovery/log" in files, "no CACHE:recovery/log after the wipe: %s" % files)


def scenario_nand_bad_block(ctx):
    """The simulator marks misc's first block bad: the recovery's boot record
    goes to the second block, and is read from there on the next start."""
    n = NandPhone(ctx)
    bad = [chip_block("misc", 0)]
    img = make_flash(n.flash)
    # The request sits in block 1, the first good one.
    with open(img, "r+b") as f:
        f.seek(BLOCK)
        f.write(record(b"boot-recovery", b"", _request([b"--wipe_cache"])))
    initrd = n.initrd()
    p = n.boot(initrd, bad=bad)
    p.wait_for(r"--wipe_cache", 120)
    check(p.wait_exit(180) == "restart", "no restart after the request")
    fl = Flash(n.flash)
    check(fl.bad("misc") == [0], "bad blocks of misc: %s" % fl.bad("misc"))
    rec, block = fl.boot_record()
    check(block == 1 and rec == bytes(1088), "record in block %d: %r" % (block, rec[:64]))
    check(fl.part("misc")[:BLOCK] == b"\xff" * BLOCK, "the bad block was written")


def scenario_nand_failing_block(ctx):
    """Misc's first block fails: every erase of it (nandsim.weakblocks), or
    every programming of the record's page (nandsim.weakpages). The
    "boot-recovery" record goes to the next block, the failed one is marked
    bad, and the next start (without the fault) reads the record from the
    second block."""
    n = NandPhone(ctx)
    faults = [("erase", {"weak": [(chip_block("misc", 0), 0)]}, "erase failure"),
              ("program", {"weak_pages": [(chip_block("misc", 0) * BLOCK // PAGE + 1, 0)]}, "write error")]
    for what, fault, message in faults:
        print("misc's first block fails to %s" % what)
        make_flash(n.flash)
        initrd = n.initrd()
        # The menu run: no request; the record written at the start is
        # "boot-recovery" with no arguments.
        p = n.boot(initrd, **fault)
        p.wait_for(r"mtd: %s at 0x00000000" % message, 120)
        p.wait_for(r"mtd: skipping write block at 0x00000000", 60)
        reboot_from_menu(p)
        fl = Flash(n.flash)
        check(fl.bad("misc") == [0], "the failing block is not marked bad: %s" % fl.bad("misc"))
        rec, block = fl.boot_record()
        check(block == 1 and rec == bytes(1088), "record in block %d: %r" % (block, rec[:64]))
        p = n.boot(initrd)
        p.wait_for(r"Command:", 120)
        check(not p.seen(r"mtd: skipping write block"), "a block failed without the fault")
        p.kill()


def scenario_nand_power_cut(ctx):
    """Power cut in the middle of the boot record's rewrite (its block
    erased, the new data not yet programmed): the next start reads an erased,
    empty record, takes the request again from the command file, and ends
    with a cleared record and the command done."""
    n = NandPhone(ctx)
    make_flash(n.flash, record(b"", b"", b""))
    n.set_up_cache({"recovery/command": b"--wipe_cache\n"})
    initrd = n.initrd()
    cut_first_record_write(n, initrd)
    p = n.boot(initrd)
    p.wait_for(r"--wipe_cache", 120)
    check(p.wait_exit(180) == "restart", "no restart after the resumed request")
    rec, _ = Flash(n.flash).boot_record()
    check(rec == bytes(1088), "boot record not cleared after the resumed request")
    files = n.cache_files(initrd)
    check("recovery/command" not in files and "recovery/log" in files,
          "the request was not carried out: %s" % files)


def scenario_nand_record_rewrite_cut(ctx):
    """The start's own rewrite of the boot record. A record that already
    reads as the start would write it ("recovery\n--wipe_cache\n") is not
    rewritten: the first write to the flash is the clearing at the end, after
    the wipe. One that must change (a blank line in it) is rewritten after
    the request went to the command file: a cut between the erase of the
    record's block and its programming leaves an erased record, and the next
    start still wipes the cache."""
    n = NandPhone(ctx)
    sentinel = b"".join(hashlib.sha256(b"rewrite %d" % i).digest() for i in range(64))
    initrd = n.initrd()
    for text, rewritten in ((b"recovery\n--wipe_cache\n", False), (b"recovery\n\n--wipe_cache\n", True)):
        print("boot record %r" % text)
        make_flash(n.flash, record(b"boot-recovery", b"", text))
        n.set_up_cache({"sentinel.bin": sentinel})
        fl = cut_first_record_write(n, initrd)
        check((sentinel in fl.part("cache")) == rewritten,
              "the first flash write was %s the wipe" % ("after" if rewritten else "before"))
        p = n.boot(initrd)
        if rewritten:
            p.wait_for(r"I:Got arguments from CACHE:recovery/command", 120)
            p.wait_for(r"--wipe_cache", 60)
            check(p.wait_exit(180) == "restart", "no restart after the request kept in the command file")
        else:
            # The request was done before the cut: the next start has none.
            p.wait_for(r"Command: \"[^\"]*\"\r?\n", 120)
            p.kill()
        fl = Flash(n.flash)
        check(sentinel not in fl.part("cache"), "the cache was never wiped")
        if rewritten:
            rec, _ = fl.boot_record()
            check(rec == bytes(1088), "boot record not cleared after the request")
            files = n.cache_files(initrd)
            check("recovery/command" not in files and "recovery/log" in files,
                  "the request was not carried out: %s" % files)


def scenario_nand_probe(ctx):
    """What the kernel's MTD layer answers at the edges: ECC statistics
    after a corrected and an uncorrectable read, reads and erases of a bad
    block, MEMGETBADBLOCK inside a block and past the end, unaligned writes,
    writes and seeks at the partition's end, an erase over a bad block.
    The fake kernel's MTD model follows these answers."""
    n = NandPhone(ctx)
    make_flash(n.flash)
    p = n.boot(n.initrd(), "probe")
    p.wait_for(r"PHONE: probed", 120)
    p.wait_exit(60)
    got = {k: v.strip() for k, v in re.findall(r"PROBE (ecc \S+|\S+) (.*)", p.text())}
    print("\n".join("%-28s %s" % kv for kv in got.items()))
    want = {
        "read-corrected": "rc=131072 errno=0",       # corrected data, no error
        "read-corrected-data": "corrected",
        "read-uncorrectable": "rc=131072 errno=0",   # the data as it is, no error
        "read-uncorrectable-data": "differs",
        "read-bad": "rc=131072 errno=0",             # marking a block bad erased it
        "read-bad-data": "erased first=ff",
        "isbad-start": "rc=1 errno=0",
        "isbad-inside": "rc=1 errno=0",
        "isbad-inside-good": "rc=0 errno=0",
        "isbad-past-end": "rc=-1 errno=22",
        "erase-bad": "rc=-1 errno=5",
        "write-bad": "rc=2048 errno=0",
        "erase-unaligned": "rc=-1 errno=22",
        "erase-past-end": "rc=-1 errno=22",
        "write-partial-page": "rc=-1 errno=22",
        "write-unaligned-start": "rc=-1 errno=22",
        "read-again-data": "anded",                  # programming only clears bits
        "write-at-end": "rc=-1 errno=28",            # the flash never grows
        "write-across-end": "rc=2048 errno=0",       # cut at the end
        "seek-end": "rc=1048576 errno=0",
        "seek-past-end": "rc=-1 errno=22",
        "seek-past-end-from-end": "rc=-1 errno=22",
        "erase-over-bad": "rc=-1 errno=5",           # stops at the bad block
        "erase-over-bad-block2": "erased",
        "erase-over-bad-block3": "as-written",       # the bad block untouched
        "erase-over-bad-block4": "kept",
    }
    for k, v in want.items():
        check(got.get(k) == v, "%s: the kernel answers %r, not %r" % (k, got.get(k), v))

    def ecc(when):
        m = re.search(r"corrected=(\d+) failed=(\d+) badblocks=(\d+)", got["ecc " + when])
        return tuple(int(x) for x in m.groups())
    check(ecc("start") == (0, 0, 0), "ECC statistics at the start: %s" % (ecc("start"),))
    # Every read of the page counts its corrected bit again.
    check(ecc("after-corrected-read") == (1, 0, 0) and ecc("after-second-corrected-read") == (2, 0, 0),
          "after corrected reads: %s" % got["ecc after-second-corrected-read"])
    check(ecc("after-uncorrectable-read")[1] == 1, "after an uncorrectable read: %s"
          % got["ecc after-uncorrectable-read"])
    check(ecc("after-markbad")[2] == 1, "bad blocks after marking one: %s" % got["ecc after-markbad"])

