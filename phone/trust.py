"""Scenarios of what the recovery must not trust: a card that fails to read
a sector of the package, and what the phone's apps plant at the entries a
factory reset preserves. Registered through scenarios.py's MODULES."""

import hashlib
import os
import subprocess
import tempfile

import phone
from phone import P_CACHE, P_DATA
from harness import (MARKER_PATH, check, install_from_card_menu, checkpoint_record, boot_record,
                     wait_menu)


def _big_package(ctx, size):
    """A signed package of about `size` bytes: the sample program and a
    stored payload no two 512-byte pieces of which are alike."""
    block, chain = [], hashlib.sha256(b"card").digest()
    for _ in range(size // 32):
        chain = hashlib.sha256(chain).digest()
        block.append(chain)
    payload = b"".join(block)
    return ctx.package(payload=payload)


def _boot_with_failing_card(ctx, emmc, initrd, card, sector):
    """Boots with the card behind qemu's blkdebug driver: every read that
    covers `sector` of the card fails with EIO, as a card with a bad sector
    answers."""
    conf = ctx.path("blkdebug.conf")
    with open(conf, "w") as f:
        f.write('[inject-error]\nevent = "read_aio"\nerrno = "5"\nsector = "%d"\n' % sector)
    ctx.boots += 1
    # The raw format reads through blkdebug, which fires its rule on the
    # raw driver's "read_aio" event.
    drive = ("if=none,id=card,format=raw,file.driver=blkdebug,file.config=%s,"
             "file.image.driver=file,file.image.filename=%s" % (conf, card))
    p = phone.Phone(ctx.cache, ctx.out, emmc, initrd, name="boot%d" % ctx.boots,
                    qemu_args=["-drive", drive, "-device", "virtio-blk-device,drive=card"])
    p.board = None
    ctx.current = p
    return p


def scenario_card_read_error(ctx):
    """An 8 MiB package on a card that answers EIO to one sector in its
    middle, installed through the menu: the recovery refuses it with a line
    that says the card could not be read, nothing of it runs, and the menu
    comes back and restarts the phone (the recovery does not die of SIGBUS)."""
    ctx.setup()
    keys = ctx.keys()
    package = _big_package(ctx, 8 * phone.MiB)
    card = ctx.card({"update.zip": package})
    with open(card, "rb") as f:
        image = f.read()
    middle = len(package) // 2 // 512 * 512
    at = image.find(package[middle:middle + 64 * 1024])
    check(at >= 0 and at % 512 == 0, "the package's middle is not stored whole on the card image")
    sector = at // 512
    print("package of %d bytes; its byte %d is the card's sector %d" % (len(package), middle, sector))
    emmc = ctx.emmc()
    p = _boot_with_failing_card(ctx, emmc, ctx.initrd({"res/keys": keys}), card, sector)
    install_from_card_menu(p, ctx, wait_menu(p, ctx, "menu"))
    p.wait_for(r"E:Can't read /sdcard/update\.zip \(read error\)", 300)
    p.wait_for(r"E:signature verification failed", 60)
    p.screendump("refused")
    wait_menu(p, ctx, "menu-again")
    p.key("power")
    check(p.wait_exit(60) == "restart", "the menu did not restart the phone")
    check(not p.seen(r"exited with status"), "the recovery died:\n" + p.tail())
    check(not p.seen(r"sample update running"), "the package's program ran")
    check(phone.Image(emmc).ext_file(phone.P_SYSTEM, MARKER_PATH) is None, "the package's program ran")


# Regular files the list preserves, and what apps planted beside them.
PLANTED_LIST = b"misc/akmd_set.txt\nlinked.txt\nraw.img\nfifo\ncdrom/\nlinkdir/inner.txt\n"
PLANTED_KEPT = {
    "misc/akmd_set.txt": b"akmd calibration 12 34 56\n",
    "cdrom/autorun.iso": hashlib.sha256(b"iso").digest() * 2048,
}
PLANTED_FILES = dict(PLANTED_KEPT, **{
    "private/secret.txt": b"another app's private file\n",
    "private/inner.txt": b"reached through a planted folder link\n",
})
# debugfs requests run on the data partition before the first start.
PLANTS = [
    "symlink /linked.txt /data_pseudo/private/secret.txt",  # another app's file
    "symlink /raw.img /dev/block/mmcblk0p7",                # a raw partition
    "symlink /cdrom/link.iso ../private/secret.txt",        # inside a listed folder
    "symlink /linkdir /data_pseudo/private",                # a folder on the way
    "mknod fifo p",                                         # a FIFO nobody writes
    "sif fifo mode 010666",                                 # (debugfs's mknod takes a name in
    "cd /cdrom",                                            # the current folder, mode 0)
    "mknod fifo.iso p",
    "sif fifo.iso mode 010666",
]
SKIPPED = ["linked.txt", "raw.img", "fifo", "cdrom/link.iso", "cdrom/fifo.iso", "linkdir/inner.txt"]


def _plant(emmc, requests):
    """Runs debugfs write requests on the data partition of the image."""
    img = phone.Image(emmc)
    start, _ = img.layout[P_DATA - 1]
    with tempfile.TemporaryDirectory() as t:
        part = img.extract(P_DATA, os.path.join(t, "p"))
        cmds = os.path.join(t, "cmds")
        with open(cmds, "w") as f:
            f.write("\n".join(requests) + "\n")
        out = subprocess.run(["debugfs", "-w", "-f", cmds, part], stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT).stdout.decode(errors="replace")
        check("rror" not in out.replace("debugfs", ""), "debugfs could not plant:\n" + out)
        phone._write_at(emmc, start, part)


def _stat(img, part, path):
    out, _ = img._debugfs(part, "stat " + path)
    return out.decode(errors="replace")


def scenario_wipe_planted_files(ctx):
    """A factory reset whose listed entries on the data partition are links
    (to another app's file, to the raw misc partition, a folder link on the
    way) and FIFOs: none is followed or read, the reset does not block on
    the FIFOs, the regular files come back with owner 1000 and mode 0777,
    and the log names every skipped entry."""
    ctx.setup()
    emmc = ctx.emmc(data_files=PLANTED_FILES,
                    misc=phone.misc_record(b"boot-recovery", b"", b"recovery\n--wipe_data\n"))
    _plant(emmc, PLANTS)
    before = phone.Image(emmc)
    for name in ("linked.txt", "raw.img", "linkdir", "cdrom/link.iso"):
        check("Type: symlink" in _stat(before, P_DATA, "/" + name), "%s not planted as a link" % name)
    for name in ("fifo", "cdrom/fifo.iso"):
        check("Type: FIFO" in _stat(before, P_DATA, "/" + name), "%s not planted as a FIFO" % name)
    p = ctx.boot(emmc, ctx.initrd({"etc/resetFactory.cfg": PLANTED_LIST}))
    p.wait_for(r"Formatting DATA\.\.\. ", 240)
    check(p.wait_exit(400) == "restart", "no restart after the reset")
    img = phone.Image(emmc)
    for name, content in PLANTED_KEPT.items():
        check(img.ext_file(P_DATA, "/" + name) == content, "preserved %s lost or changed" % name)
        st = _stat(img, P_DATA, "/" + name)
        check("User:  1000" in st and "Group:  1000" in st and "Mode:  0777" in st,
              "%s not 1000:1000 0777:\n%s" % (name, st))
    names = img.ext_list(P_DATA) + ["cdrom/" + n for n in img.ext_list(P_DATA, "/cdrom")]
    for name in SKIPPED + ["private", "linkdir"]:
        check(name not in names, "%s is on the data partition after the reset: %s" % (name, names))
    check(img.ext_superblock(P_DATA).get("Filesystem UUID") != phone.UUIDS[P_DATA], "data partition not formatted")
    check(checkpoint_record(emmc) == bytes(32), "checkpoint still set")
    check(boot_record(emmc)[:32] == bytes(32), "boot command not cleared")
    rlog = (img.ext_file(P_CACHE, "/recovery/log") or b"").decode(errors="replace")
    for name in SKIPPED:
        line = "D:/data_pseudo/%s is not a regular file, not copied." % name
        check(line in rlog, "CACHE:recovery/log lacks %r:\n%s" % (line, rlog[-3000:]))
