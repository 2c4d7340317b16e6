"""Updates on the emulated phone: packages made by tools/mkupdate/mkupdate
with the ARM build's update program (src/update-binary), signed with the
ramdisk's key, installed from the cache by the command file, and checked
from the host (the partition's bytes; debugfs for owners, modes and links)."""

import os
import re
import subprocess

import phone
from harness import Skip, check
from phone import MiB

P_SYSTEM, P_DATA = phone.P_SYSTEM, phone.P_DATA
IMAGE_SIZE = 24 * MiB
TREE = {
    "etc/hello.txt": (b"hello from the package\n", 0o644),
    "bin/tool": (b"#!/bin/sh\necho tool\n", 0o755),
    "lib/blob.bin": (bytes(range(256)) * 4000, 0o644),
}
LINKS = {"bin/alias": "tool"}
OWNERS = "bin/tool 0 2000 0750\netc 1000 1000 0700\n. 0 0 0751\n"
# path -> (mode, uid, gid) as the tree should be installed
EXPECTED = {".": (0o751, 0, 0), "bin": (0o755, 0, 0), "etc": (0o700, 1000, 1000), "lib": (0o755, 0, 0),
            "etc/hello.txt": (0o644, 0, 0), "bin/tool": (0o750, 0, 2000), "lib/blob.bin": (0o644, 0, 0)}


def _system_image(ctx):
    """A whole system partition's file system: an ext3 image of a small tree."""
    path = ctx.path("system.img")
    tree = ctx.path("system-tree")
    files = {"build.prop": b"ro.build.id=NEW\n", "app/big.dat": os.urandom(3 * MiB)}
    phone._tree(tree, files)
    phone._ext3(path, IMAGE_SIZE, "newsystem", tree)
    with open(path, "rb") as f:
        return path, f.read()


def _data_tree(ctx):
    tree = phone._tree(ctx.path("data-tree"), TREE, LINKS)
    owners = ctx.path("owners.txt")
    with open(owners, "w") as f:
        f.write(OWNERS)
    return tree, owners


def _program(ctx, build=None):
    p = os.path.join(build or ctx.args.arm_build, "src", "update-binary")
    if not os.path.isfile(p):
        raise Skip("no update program at %s (build the ARM build's update-binary)" % p)
    return p


def _mkupdate(ctx, args, board="emmc", build=None):
    out = ctx.path("update.zip")
    phone.run(["python3", os.path.join(ctx.source, "tools", "mkupdate", "mkupdate"), "--board", board,
               "--update-binary", _program(ctx, build), "--key", ctx.signing_key,
               "--sign-package", ctx.tool("sign-package"), "-o", out] + args)
    with open(out, "rb") as f:
        return f.read()


def _full_package(ctx):
    img_path, img = _system_image(ctx)
    tree, owners = _data_tree(ctx)
    pkg = _mkupdate(ctx, ["--image", "SYSTEM:=" + img_path, "--tree", "DATA:apps=" + tree, "--owners", owners])
    return pkg, img


def _boot_install(ctx, pkg):
    emmc = ctx.emmc(cache_files={"update.zip": pkg,
                                 "recovery/command": b"--update_package=CACHE:update.zip\n"},
                    data_files={"old/file.txt": b"the old data\n"})
    initrd = ctx.initrd({"res/keys": ctx.keys()})
    return emmc, initrd


def _stat(img, part, path):
    out, _ = img._debugfs(part, "stat " + path)
    text = out.decode(errors="replace")
    m = re.search(r"Mode:\s+(\d+)", text)
    u = re.search(r"User:\s+(\d+)\s+Group:\s+(\d+)", text)
    link = re.search(r'Fast link dest: "([^"]*)"', text)
    if not m or not u:
        return None
    return int(m.group(1), 8), int(u.group(1)), int(u.group(2)), link.group(1) if link else None


def _check_installed(emmc, img):
    image = phone.Image(emmc)
    check(image.read(P_SYSTEM, 0, len(img)) == img, "SYSTEM: does not hold the image byte for byte")
    for name, (data, _) in TREE.items():
        got = image.ext_file(P_DATA, "/apps/" + name)
        check(got == data, "DATA:apps/%s differs (%s bytes)" % (name, None if got is None else len(got)))
    for name, want in EXPECTED.items():
        st = _stat(image, P_DATA, "/apps" if name == "." else "/apps/" + name)
        check(st is not None and st[:3] == want,
              "DATA:apps/%s: mode, owner %s, not %s" % (name, st and (oct(st[0]), st[1], st[2]), (oct(want[0]),) + want[1:]))
    for name, target in LINKS.items():
        st = _stat(image, P_DATA, "/apps/" + name)
        check(st is not None and st[3] == target, "DATA:apps/%s is not a link to %s: %s" % (name, target, st))
    names = image.ext_list(P_DATA, "/apps")
    check(not [n for n in names if n.endswith(".quokka-new")], "a half-made file is left: %s" % names)


def scenario_update_image_and_tree(ctx):
    """A package from mkupdate writes a whole system image to eMMC SYSTEM:
    and a tree with owners, modes and a link onto DATA:, each read back."""
    ctx.setup()
    pkg, img = _full_package(ctx)
    emmc, initrd = _boot_install(ctx, pkg)
    p = ctx.boot(emmc, initrd)
    p.wait_for(r"Writing the image of SYSTEM:", 300)
    check(p.wait_exit(600) == "restart", "no restart after the install")
    rlog = (phone.Image(emmc).ext_file(phone.P_CACHE, "/recovery/log") or b"").decode(errors="replace")
    check("Update complete." in rlog, "the update program did not finish:\n" + rlog[-3000:])
    _check_installed(emmc, img)


def scenario_update_other_board(ctx):
    """A package made for another board is refused before anything is
    written: SYSTEM: and DATA: stay as they were."""
    ctx.setup()
    img_path, _ = _system_image(ctx)
    pkg = _mkupdate(ctx, ["--image", "SYSTEM:=" + img_path], board="nand")
    emmc, initrd = _boot_install(ctx, pkg)
    before = phone.Image(emmc).read(P_SYSTEM, 0, IMAGE_SIZE)
    p = ctx.boot(emmc, initrd)
    p.wait_for(r'E:This package is for the "nand" board; this phone is a "emmc"', 300)
    p.wait_for(r"Installation aborted\.", 60)
    p.kill()
    check(phone.Image(emmc).read(P_SYSTEM, 0, IMAGE_SIZE) == before, "SYSTEM: changed")


def _digest_mismatch_package(ctx):
    """A package whose manifest gives the image another SHA-1 than it has."""
    import zipfile
    img_path, img = _system_image(ctx)
    good = _mkupdate(ctx, ["--image", "SYSTEM:=" + img_path])
    # The same package with one digit of the image's digest changed in the
    # manifest, signed again.
    src = ctx.path("update.zip")
    bad_unsigned = ctx.path("bad-unsigned.zip")
    with zipfile.ZipFile(src) as zin, zipfile.ZipFile(bad_unsigned, "w") as zout:
        for info in zin.infolist():
            data = zin.read(info)
            if info.filename.endswith("update-manifest"):
                digest = re.search(rb"images/system.img \d+ ([0-9a-f]{40})", data).group(1)
                data = data.replace(digest, (b"0" if digest[:1] != b"0" else b"1") + digest[1:])
            info.comment = b""
            zout.writestr(info, data)
    phone.run([ctx.tool("sign-package"), bad_unsigned, ctx.signing_key, src])
    with open(src, "rb") as f:
        pkg = f.read()
    check(pkg != good, "the package did not change")
    return pkg


def scenario_update_hash_mismatch(ctx):
    """A package whose image does not have the manifest's SHA-1 fails once
    the image is written and read back: "E:" names both digests and the
    install fails."""
    ctx.setup()
    emmc, initrd = _boot_install(ctx, _digest_mismatch_package(ctx))
    p = ctx.boot(emmc, initrd)
    p.wait_for(r"E:SYSTEM: reads back with SHA-1 [0-9a-f]{40} after writing, not [0-9a-f]{40}", 400)
    p.wait_for(r"Installation aborted\.", 60)
    p.kill()


def _sectors_read(board, device):
    """Sectors read from a block device so far (its stat in sysfs)."""
    return int(board.read("/sys/class/block/%s/stat" % device).split()[2])


def scenario_update_reads_back_from_storage(ctx):
    """The image is read back from the device, not from the page cache its
    writes went through: while the image step runs (from its line to the
    end of the failed install, which leaves the phone up: the manifest's
    digest is another), the partition's read counter grows by at least the
    image's size."""
    ctx.setup()
    emmc, initrd = _boot_install(ctx, _digest_mismatch_package(ctx))
    p = ctx.boot(emmc, initrd, board=True)
    p.wait_for(r"Writing the image of SYSTEM:", 300)
    before = _sectors_read(p.board, "mmcblk0p12")
    p.wait_for(r"E:SYSTEM: reads back with SHA-1", 400)
    p.wait_for(r"Installation aborted\.", 60)
    after = _sectors_read(p.board, "mmcblk0p12")
    p.kill()
    check(after - before >= IMAGE_SIZE // 512,
          "SYSTEM: gave %d sectors during the check, the image has %d" % (after - before, IMAGE_SIZE // 512))


def scenario_update_cut_after_property_check(ctx):
    """A package that checks a property of SYSTEM: and writes a new image
    there: the power is cut once a third of the image is on the partition
    (its file system half new, its build.prop gone). The next start finishes
    the install (the checks were decided before the first write): the
    system is the new image, whole."""
    ctx.setup()
    img_path, img = _system_image(ctx)
    pkg = _mkupdate(ctx, ["--property", "SYSTEM:build.prop:ro.build.id=PHONE", "--image", "SYSTEM:=" + img_path])
    emmc, initrd = _boot_install(ctx, pkg)
    p = ctx.boot(emmc, initrd, board=True)
    p.wait_for(r"Writing the image of SYSTEM:", 300)
    start = p.board.written("mmcblk0p12")
    p.board.wait_written("mmcblk0p12", start + IMAGE_SIZE // 512 // 3)
    p.kill()
    p = ctx.boot(emmc, initrd)
    check(p.wait_exit(600) == "restart", "no restart after the install resumed")
    rlog = (phone.Image(emmc).ext_file(phone.P_CACHE, "/recovery/log") or b"").decode(errors="replace")
    check("Update complete." in rlog, "the resumed install did not finish:\n" + rlog[-3000:])
    check("E:This package is for" not in rlog, "the resumed install checked the half-new system again")
    check(phone.Image(emmc).read(P_SYSTEM, 0, len(img)) == img, "SYSTEM: does not hold the new image")


# Where the power is cut: after the step's log line, once the guest's block
# device has taken that many more sectors (512 bytes) of the step's writes.
CUTS = [("during the image", r"Writing the image of SYSTEM:", "mmcblk0p12", IMAGE_SIZE // 512 // 3),
        ("between the steps", r"Installing the files of DATA:apps", None, 0),
        ("during the tree", r"Installing the files of DATA:apps", "mmcblk0p13", 64)]


def scenario_update_power_cut(ctx):
    """The power is cut during the image, between the steps and during the
    tree; the next start runs the package again and ends with the whole new
    system in place."""
    ctx.setup()
    pkg, img = _full_package(ctx)
    for name, marker, device, sectors in CUTS:
        emmc, initrd = _boot_install(ctx, pkg)
        p = ctx.boot(emmc, initrd, board=True)
        p.wait_for(marker, 400)
        if device:
            start = p.board.written(device)
            p.board.wait_written(device, start + sectors)
        p.kill()
        print("power cut %s" % name)
        p = ctx.boot(emmc, initrd)
        check(p.wait_exit(600) == "restart", "no restart after the install resumed (%s)" % name)
        _check_installed(emmc, img)


def scenario_update_nand_image(ctx):
    """The NAND phone: a package for the nand board writes an image to the
    MTD SYSTEM: partition, whose third block is bad; the image lies in the
    good blocks in order, the rest of its last block zero and every later
    block erased."""
    import nand
    n = nand.NandPhone(ctx)
    ctx.signing_key = phone.signing_key(n.ramdisk)
    blocks = 10
    img = os.urandom(blocks * nand.BLOCK + 1000)
    img_path = ctx.path("system.img")
    with open(img_path, "wb") as f:
        f.write(img)
    pkg = _mkupdate(ctx, ["--image", "SYSTEM:=" + img_path], board="nand", build=ctx.args.arm_nand_build)
    nand.make_flash(n.flash)
    bad = [nand.chip_block("system", 2)]
    n.set_up_cache({"update.zip": pkg, "recovery/command": b"--update_package=CACHE:update.zip\n"}, bad=bad)
    p = n.boot(n.initrd(), bad=bad)
    p.wait_for(r"Writing the image of SYSTEM:", 300)
    check(p.wait_exit(400) == "restart", "no restart after the install")
    check(p.seen(r"Update complete\."), "the update program did not finish")
    fl = nand.Flash(n.flash)
    part, bad_blocks = fl.part("system"), fl.bad("system")
    check(2 in bad_blocks, "the bad block is not marked: %s" % bad_blocks)
    good = b"".join(part[b * nand.BLOCK:(b + 1) * nand.BLOCK] for b in range(len(part) // nand.BLOCK)
                    if b not in bad_blocks)
    check(good[:len(img)] == img, "the image is not in the good blocks in order")
    end = (blocks + 1) * nand.BLOCK
    check(good[len(img):end] == bytes(end - len(img)), "the last block is not padded with zeros")
    check(good[end:] == b"\xff" * (len(good) - end), "the blocks after the image are not erased")

