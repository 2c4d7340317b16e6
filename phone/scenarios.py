#!/usr/bin/env python3
"""End-to-end scenarios on the emulated phone.

    phone/scenarios.py [--build DIR] [--arm-build DIR] [--out DIR] NAME...
    phone/scenarios.py --list

Each scenario boots its own phone (own disk copies, own monitor socket) with
the ARM build's recovery ramdisk, drives it with keys, takes screenshots and looks at
the partitions from the host afterwards. Exit status: 0 passed, 1 failed,
77 skipped (a host tool it needs has not been built). A scenario is a
function scenario_NAME here or in a module merged below (phone/README.md).
Screenshots (PNG) and serial logs stay in OUT/NAME/.
"""

import argparse
import hashlib
import io
import os
import re
import shutil
import subprocess
import sys
import time
import traceback
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import phone  # noqa: E402
from phone import Failure, P_CACHE, P_DATA, P_MISC, P_SYSTEM, WIDTH, HEIGHT  # noqa: E402,F401
import harness  # noqa: E402
from harness import (SKIP, MARKER_PATH, UPDATE_SCRIPT, Context, Skip, check,  # noqa: E402,F401
                     boot_record, checkpoint_record, golden_menu, install_from_card_menu, refused_to_menu,
                     wait_menu)

# More than the two files a resume without a list would keep.
PRESERVE_LIST = b"misc/akmd_set.txt\ncdrom/\nvendor/calibration.bin\r\nmedia/ringtone.ogg\n"
PRESERVED = {
    "misc/akmd_set.txt": b"akmd calibration 12 34 56\n" * 3,
    "vendor/calibration.bin": bytes(range(256)) * 64,
    "media/ringtone.ogg": b"OggS not really a ringtone" * 500,
    # Large enough that copying it keeps the reset in its first stage for a
    # while: the power cut at that stage's marker lands inside it.
    "cdrom/autorun.iso": hashlib.sha256(b"iso").digest() * (8 * 1024 * 1024 // 32),
}
USER_FILES = {
    "user/photo.jpg": b"\xff\xd8 not really a photo" * 100,
    "app/settings.db": b"settings",
}


# ---------------------------------------------------------------- scenarios

def scenario_boot(ctx):
    """The harness itself: it boots the ARM build's ramdisk byte for byte,
    the kernel finds the eMMC partitions, the panel and the keyboard, the
    ramdisk's init starts the ARM recovery, its output reaches the
    serial console, and a screenshot of the panel can be taken."""
    ctx.setup()
    emmc = ctx.emmc()
    initrd = ctx.initrd()
    # What boots is the ARM build's ramdisk itself, the phone's layer after it.
    with open(ctx.ramdisk, "rb") as a, open(initrd, "rb") as b:
        shipped = a.read()
        check(b.read(len(shipped)) == shipped, "the initrd does not start with %s" % ctx.ramdisk)
        layer = b.read()[-len(shipped) % 4:]
    # The program's shell and e2fsprogs are the ramdisk's, static ARM
    # programs; the layer adds none of them, nor anything on their paths.
    layer_path = ctx.path("layer.gz")
    with open(layer_path, "wb") as f:
        f.write(layer)
    added = phone.ramdisk_names(layer_path)
    tools = [n for n in added if os.path.basename(n) in phone.TOOL_NAMES or
             n.startswith(("bin/", "system/bin/")) or n in phone.PROGRAM_TOOLS]
    check(not tools, "the phone's layer carries %s" % ", ".join(tools))
    check(not phone.missing_tools(ctx.ramdisk), "%s lacks %s" % (ctx.ramdisk, phone.missing_tools(ctx.ramdisk)))
    for t in phone.PROGRAM_TOOLS:
        elf = phone.ramdisk_file(ctx.ramdisk, t)
        check(elf[:4] == b"\x7fELF" and elf[18] == 40, "/%s of the ramdisk is not an ARM program" % t)
    p = ctx.boot(emmc, initrd, append="phone.selftest=1")
    m = p.wait_for(r"PHONE: devices (.*)", 120)
    for dev in ["mmcblk0p1 ", "mmcblk0p6 ", "mmcblk0p7 ", "mmcblk0p12 ", "mmcblk0p13 ",
                "fb0 ", "event0 "]:
        check(dev in m.group(1) + " ", "device %s missing: %s" % (dev.strip(), m.group(1)))
    check(p.seen(r"clcd@10020000 hardware, 480x800"), "panel not probed at 480x800")
    # Rows 200-299 filled with the 16-bit word 0xF8F8 (RGB 565): the monitor
    # shows it as (31 << 3, 7 << 2, 24 << 3).
    p.wait_for(r"PHONE: test picture drawn")
    w, h, rgb = p.screendump("test-picture")
    check((w, h) == (WIDTH, HEIGHT), "screendump is %dx%d" % (w, h))
    for x, y, want in [(0, 200, (248, 28, 192)), (479, 299, (248, 28, 192)),
                       (240, 199, (0, 0, 0)), (240, 300, (0, 0, 0))]:
        got = tuple(rgb[3 * (y * w + x):3 * (y * w + x) + 3])
        check(got == want, "pixel (%d, %d) is %s, not %s" % (x, y, got, want))
    p.key("a")
    p.wait_for(r"PHONE: key seen", 30)
    p.wait_for(r"PHONE: starting recovery")
    # The first thing the program says (the charge flag, or a build that is
    # still a stub) arrives on the console.
    p.wait_for(r"charge_flag|recovery: ", 60)
    p.screendump("screen")
    p.kill()
    print("boot: %.1f s to the program's first line" % p.seconds())


def scenario_menu_reboot(ctx):
    """No arguments: the menu appears, pixel for pixel as the host draws it,
    "reboot system now" restarts the phone, and the run's log lands in
    CACHE:recovery/log."""
    ctx.setup()
    emmc = ctx.emmc()
    p = ctx.boot(emmc, ctx.initrd())
    # The host draws the same start with its portable pipeline: the phone's
    # generated ARM scanlines must give the same 16-bit pixels, everywhere.
    wait_menu(p, ctx, "menu", whole=True)
    p.key("power")                       # item 0 is selected: "reboot system now"
    check(p.wait_exit(60) == "restart", "menu choice did not restart the phone")
    img = phone.Image(emmc)
    rlog = img.ext_file(P_CACHE, "/recovery/log")
    check(rlog is not None, "CACHE:recovery/log missing")
    check(b"Starting recovery on" in rlog and b"Command:" in rlog,
          "CACHE:recovery/log lacks this run's log:\n" + rlog[:2000].decode(errors="replace"))
    check(boot_record(emmc) == bytes(1088), "boot record not cleared")


def _update_from_command(ctx, tamper):
    # A refused package ends in the menu.
    ctx.setup()
    keys = ctx.keys()
    pkg = ctx.package(tamper=tamper)
    emmc = ctx.emmc(cache_files={"update.zip": pkg,
                                 "recovery/command": b"--update_package=CACHE:update.zip\n",
                                 "sentinel.txt": b"made by the harness\n"})
    p = ctx.boot(emmc, ctx.initrd({"res/keys": keys}))
    return emmc, p


def _cache_was_formatted(emmc):
    img = phone.Image(emmc)
    sb = img.ext_superblock(P_CACHE)
    check(sb.get("Filesystem UUID") != phone.UUIDS[P_CACHE], "cache partition not formatted")
    check("has_journal" in sb.get("Filesystem features", ""), "formatted cache has no journal")
    check(sb.get("Block size") == "4096", "formatted cache block size %s" % sb.get("Block size"))
    names = img.ext_list(P_CACHE)
    check("sentinel.txt" not in names and "update.zip" not in names,
          "old cache contents survived: %s" % names)


def scenario_update_command(ctx):
    """--update_package=CACHE:update.zip from the command file with a package
    made by sign-package: the update program writes its marker onto the system
    partition, then the package is deleted, the cache formatted, the boot
    record cleared and the phone restarted."""
    emmc, p = _update_from_command(ctx, tamper=False)
    p.wait_for(r"update-binary: sample update running", 180)
    p.screendump("installing")
    check(p.wait_exit(300) == "restart", "no restart after the install")
    check(not p.seen(r"E:/fat mkdir err"), "the install could not make /fat")
    img = phone.Image(emmc)
    marker = img.ext_file(P_SYSTEM, MARKER_PATH)
    check(marker == ("installed by %s\n" % ctx.name).encode(), "no marker on system: %r" % marker)
    _cache_was_formatted(emmc)
    check(boot_record(emmc) == bytes(1088), "boot record not cleared")
    rlog = img.ext_file(P_CACHE, "/recovery/log") or b""
    check(b"update-binary: sample update running" in rlog,
          "the update program's output is not in CACHE:recovery/log")
    names = img.ext_list(P_CACHE)
    check("command" not in img.ext_list(P_CACHE, "/recovery") if "recovery" in names else True,
          "command file left behind")


def scenario_update_tampered(ctx):
    """A package with one flipped byte: "E:signature verification failed",
    the error screen with the menu, the system partition untouched."""
    emmc, p = _update_from_command(ctx, tamper=True)
    p.wait_for(r"E:signature verification failed", 180)
    refused_to_menu(p, ctx, emmc, "tampered package")


def _reset_files():
    data = dict(USER_FILES)
    data.update(PRESERVED)
    data["cdrom/readme.txt"] = b"also in the listed folder\n"
    return data


def _check_reset_result(emmc):
    img = phone.Image(emmc)
    for name, content in PRESERVED.items():
        got = img.ext_file(P_DATA, "/" + name)
        check(got == content, "preserved %s lost or changed (%s bytes)" % (
            name, None if got is None else len(got)))
    for name in USER_FILES:
        check(img.ext_file(P_DATA, "/" + name) is None, "user file %s survived" % name)
    check(img.ext_superblock(P_DATA).get("Filesystem UUID") != phone.UUIDS[P_DATA],
          "data partition not formatted")
    check(checkpoint_record(emmc) == bytes(32), "checkpoint still set: %r" % checkpoint_record(emmc))
    check(boot_record(emmc)[:32] == bytes(32), "boot command not cleared")


def scenario_wipe_data(ctx):
    """--wipe_data (from the boot message) with a preservation list: the
    user's files are gone, the preserved ones are back byte for byte, the
    cache formatted by e2fsprogs, the boot message cleared."""
    ctx.setup()
    emmc = ctx.emmc(data_files=_reset_files(),
                    cache_files={"sentinel.txt": b"made by the harness\n"},
                    misc=phone.misc_record(b"boot-recovery", b"", b"recovery\n--wipe_data\n"))
    p = ctx.boot(emmc, ctx.initrd({"etc/resetFactory.cfg": PRESERVE_LIST}))
    p.wait_for(r"Formatting DATA\.\.\. ", 240)
    p.screendump("wiping")
    check(p.wait_exit(400) == "restart", "no restart after the wipe")
    _check_reset_result(emmc)
    img = phone.Image(emmc)
    check(img.ext_file(P_DATA, "/cdrom/readme.txt") == _reset_files()["cdrom/readme.txt"],
          "file of the listed folder cdrom/ not restored")
    check(boot_record(emmc) == bytes(1088), "boot message not cleared")
    _cache_was_formatted(emmc)


# Where the power is cut, by the log line that shows the stage is running.
CUTS = {
    1: r"D:filenum",               # checkpoint 1: copying the preserved files to the cache
    2: r"Formatting DATA\.\.\. ",  # checkpoint 2: formatting the data partition
    3: r"Formatting CACHE\.\.\.",  # checkpoint 3: formatting the cache partition
}


def _set_checkpoint(emmc, where):
    rec = checkpoint_record(emmc)
    check(rec[:10] == b"checkpoint" and b"Z" in rec[16:22],
          "the cut at %r missed the reset: no checkpoint set (%r)" % (where, rec))
    n = rec.index(b"Z", 16) - 16
    print("cut at %r with checkpoint %d set" % (where, n))
    return n


def _powercut(ctx, stage, again=None):
    """Cuts the power at the stage's marker, then (with again) once more at
    that marker of the resume, and boots until the reset is complete."""
    ctx.setup()
    emmc = ctx.emmc(data_files=_reset_files(),
                    cache_files={"recovery/command": b"--wipe_data\n"})
    initrd = ctx.initrd({"etc/resetFactory.cfg": PRESERVE_LIST})
    p = ctx.boot(emmc, initrd)
    p.wait_for(CUTS[stage], 300)
    p.kill()
    on_disk = _set_checkpoint(emmc, CUTS[stage])
    for cut in ([again] if again else []) + [None]:
        # The resume reports on the console (its log is not redirected).
        p = ctx.boot(emmc, initrd)
        m = p.wait_for(r"checkpoint_([123])", 120)
        check(int(m.group(1)) == on_disk,
              "resumed at checkpoint %s, not at %d" % (m.group(1), on_disk))
        print("resumed at checkpoint %s" % m.group(1))
        if cut:
            p.wait_for(cut, 300)
            p.kill()
            on_disk = _set_checkpoint(emmc, cut)
    check(p.wait_exit(400) == "restart", "no restart after the resume")
    # _check_reset_result found the checkpoint and the boot command cleared:
    # the boot loader starts the normal system next time.
    _check_reset_result(emmc)


def scenario_powercut_1(ctx):
    """Power cut while the preserved files are copied to the cache, and
    again while the resume copies them back."""
    # The resume's second stage starts by formatting the data partition.
    _powercut(ctx, 1, again=r"--->format data partition success!")


def scenario_powercut_2(ctx):
    """Power cut while the data partition is formatted."""
    _powercut(ctx, 2)


def scenario_powercut_3(ctx):
    """Power cut while the cache is formatted at the end of the reset."""
    _powercut(ctx, 3)


# A data partition of 12 MiB: the phone's own format (a 4 MiB journal and
# the tool's default inodes) leaves less room than the image below, which the
# harness's image of the same partition (few inodes, no resize blocks) holds.
SMALL_DATA_MIB = 12
SMALL_DATA_FILES = {
    "misc/akmd_set.txt": b"akmd calibration 12 34 56\n",
    "cdrom/autorun.iso": hashlib.sha256(b"small").digest() * (7400 * 1024 // 32),
    "user/photo.jpg": b"\xff\xd8 not really a photo" * 100,
}
SMALL_DATA_LIST = b"misc/akmd_set.txt\ncdrom/\n"


def _small_data_emmc(ctx, misc):
    emmc = ctx.emmc(misc=misc)
    phone.run(["sfdisk", "-q", "-N", str(P_DATA), emmc], input=b",%dMiB\n" % SMALL_DATA_MIB)
    start, size = phone.Image(emmc).layout[P_DATA - 1]
    tree = phone._tree(ctx.path("small-data"), SMALL_DATA_FILES)
    img = ctx.path("small-data.img")
    phone.run(["mke2fs", "-q", "-F", "-t", "ext3", "-b", "4096", "-N", "32", "-O", "^resize_inode",
               "-L", "data", "-U", phone.UUIDS[P_DATA], "-d", tree, img, str(size // 4096)],
              env=dict(os.environ, E2FSPROGS_FAKE_TIME="1700000000"))
    phone._write_at(emmc, start, img)
    shutil.rmtree(tree, ignore_errors=True)
    return emmc


def _write_data_file(ctx, emmc, name, data):
    """Writes a file onto the data partition as the phone's system would."""
    work = ctx.path("data-write")
    os.makedirs(work, exist_ok=True)
    try:
        img = phone.Image(emmc)
        part = img.extract(P_DATA, os.path.join(work, "p13"))
        src = os.path.join(work, "file")
        with open(src, "wb") as f:
            f.write(data)
        phone.run(["debugfs", "-w", "-R", "write %s %s" % (src, name), part], stderr=subprocess.DEVNULL)
        phone._write_at(emmc, img.layout[P_DATA - 1][0], part)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def _reset_whose_copy_back_fails(ctx):
    """Boots into a --wipe_data whose copy back does not fit: gives the
    phone's eMMC, its initrd and the phone, showing the menu."""
    ctx.setup()
    emmc = _small_data_emmc(ctx, phone.misc_record(b"boot-recovery", b"", b"recovery\n--wipe_data\n"))
    initrd = ctx.initrd({"etc/resetFactory.cfg": SMALL_DATA_LIST})
    p = ctx.boot(emmc, initrd)
    p.wait_for(r"E:-->copy file failed!  \[cache--->data\]", 300)
    p.wait_for(r"Data wipe failed\.", 60)
    wait_menu(p, ctx, "copy-back-failed")
    return emmc, initrd, p


def scenario_wipe_copy_back_fails(ctx):
    """--wipe_data on a phone whose data partition is too small for the
    preserved files: the copy back fails, the error screen with the menu
    says so, the copies stay in the cache, and a later start tries the copy
    back again without formatting the data partition a second time."""
    emmc, initrd, p = _reset_whose_copy_back_fails(ctx)
    iso = SMALL_DATA_FILES["cdrom/autorun.iso"]
    check(not p.seen(r"Data wipe complete"), "the failed reset was reported complete")
    p.key("power")
    check(p.wait_exit(60) == "restart", "menu choice did not restart the phone")
    img = phone.Image(emmc)
    check(img.ext_file(P_CACHE, "/cdrom/autorun.iso") == iso, "the preserved image left the cache")
    rec = checkpoint_record(emmc)
    check(rec[:10] == b"checkpoint" and rec[18:19] == b"Z", "no checkpoint 2 owing the copy back: %r" % rec)
    check(img.ext_file(P_DATA, "/user/photo.jpg") is None, "data partition not formatted")
    uuid = img.ext_superblock(P_DATA).get("Filesystem UUID")
    check(uuid != phone.UUIDS[P_DATA], "data partition not formatted")
    check(boot_record(emmc) == bytes(1088), "boot record not cleared: the system could not boot")

    # The system ran and the user wrote; then the phone starts this program.
    _write_data_file(ctx, emmc, "/written-later.txt", b"written after the reset\n")
    p = ctx.boot(emmc, initrd)
    p.wait_for(r"E:Preserved files not copied back \(attempt 1\)", 240)
    wait_menu(p, ctx, "copy-back-failed-again")
    p.key("power")
    check(p.wait_exit(60) == "restart", "menu choice did not restart the phone")
    img = phone.Image(emmc)
    check(img.ext_superblock(P_DATA).get("Filesystem UUID") == uuid, "data partition formatted again")
    check(img.ext_file(P_DATA, "/written-later.txt") == b"written after the reset\n",
          "the user's file written after the reset is gone")
    check(img.ext_file(P_CACHE, "/cdrom/autorun.iso") == iso, "the preserved image left the cache")
    check(img.ext_file(P_DATA, "/misc/akmd_set.txt") == SMALL_DATA_FILES["misc/akmd_set.txt"],
          "the preserved file that fits was not copied back")


def scenario_wipe_owed_copies_kept(ctx):
    """wipe_copy_back_fails taken past the give-up: the copy back fails at
    more starts than a resume is given, then the system asks for a cache
    wipe and for a factory reset. Neither formats the cache: the screen says
    why, the copies stay in the cache and the copy back is still owed. The
    cache wipe leaves the data partition alone; the factory reset formats it
    (that is where a reset begins) and tries the owed copy back after."""
    emmc, initrd, p = _reset_whose_copy_back_fails(ctx)
    iso = SMALL_DATA_FILES["cdrom/autorun.iso"]
    p.key("power")
    check(p.wait_exit(60) == "restart", "menu choice did not restart the phone")
    uuid = phone.Image(emmc).ext_superblock(P_DATA).get("Filesystem UUID")
    record_at = phone.Image(emmc).layout[P_MISC - 1][0] + 2048
    for attempt, request in enumerate([None, None, None, b"--wipe_cache", b"--wipe_data"], 1):
        if request:
            rec = phone.misc_record(b"boot-recovery", b"", b"recovery\n" + request + b"\n")[2048:]
            phone._write_at(emmc, record_at, rec)
        p = ctx.boot(emmc, initrd)
        p.wait_for(r"E:Preserved files not copied back \(attempt %d\)" % attempt, 240)
        if request == b"--wipe_data":
            p.wait_for(r"Preserved files are still in /cache: formatting DATA first\.", 120)
            p.wait_for(r"E:-->copy file failed!  \[cache--->data\]", 300)
        if request:
            p.wait_for(r"E:Preserved files are still in /cache; not wiping\.", 120)
        wait_menu(p, ctx, "owed-%d" % attempt)
        p.key("power")
        check(p.wait_exit(60) == "restart", "menu choice did not restart the phone")
        img = phone.Image(emmc)
        what = "start %d (%s)" % (attempt, (request or b"no request").decode())
        check(img.ext_file(P_CACHE, "/cdrom/autorun.iso") == iso, "%s: the preserved image left the cache" % what)
        formatted = img.ext_superblock(P_DATA).get("Filesystem UUID") != uuid
        check(formatted == (request == b"--wipe_data"),
              "%s: data partition %sformatted" % (what, "" if formatted else "not "))
        rec = checkpoint_record(emmc)
        check(rec[:10] == b"checkpoint" and rec[18:19] == b"Z", "%s: the copy back is no longer owed: %r" % (what, rec))
        check(boot_record(emmc) == bytes(1088), "%s: boot record not cleared" % what)
    check(not p.seen(r"Formatting CACHE"), "a cache format was started")


def _install_from_card(ctx, emmc, initrd, card, prefix):
    """Boots with the card, installs its sample package through the menu
    and checks that it ran; the screenshots' names start with prefix."""
    p = ctx.boot(emmc, initrd, card=card)
    install_from_card_menu(p, ctx, wait_menu(p, ctx, prefix + "menu"))
    p.wait_for(r"update-binary: sample update running", 180)
    p.screendump(prefix + "installing")
    check(p.wait_exit(240) == "restart", "no restart after the card install")
    check(phone.Image(emmc).ext_file(P_SYSTEM, MARKER_PATH) == ("installed by %s\n" % ctx.name).encode(),
          "the card's package did not run")
    return p


def scenario_card_install(ctx):
    """Install from the card through the menu with the volume and power
    keys; the touch-panel request without its sysfs file."""
    ctx.setup()
    keys = ctx.keys()
    card = ctx.card({"update.zip": ctx.package()})
    emmc = ctx.emmc()
    initrd = ctx.initrd({"res/keys": keys})
    p = _install_from_card(ctx, emmc, initrd, card, "")
    check("update.zip" in phone.Image(card).vfat_list(1), "the card's package was removed")
    # The program makes the FAT: mount point itself: the ramdisk must not have it.
    check(not p.seen(r"E:/fat mkdir err"), "the install could not make /fat")
    # Second boot: the last menu item, on a board without a touch panel.
    p = ctx.boot(emmc, initrd, card=card, append="emuboard.touch_panel=0")
    menu = wait_menu(p, ctx, "menu2")
    p.keys("volumedown", "volumedown", "volumedown", "volumedown")
    p.wait_screen_settled(changed_from=menu, name="menu-item4")
    p.key("power")
    p.wait_for(r"-- updat the tp firmware", 60)
    p.wait_for(r"E:update failed!\.", 60)
    wait_menu(p, ctx, "touch-panel")     # the menu starts again on item 0
    p.key("power")
    check(p.wait_exit(60) == "restart", "reboot from the menu failed")


# A card update program that reads its own package through its third
# argument (as the sample package does with unzip) and says what it found.
CARD_LOG_SCRIPT = """#!/bin/sh
PATH=$PATH:/phone/bin
fd=$2
echo "ui_print card log sample" >&$fd
echo "ui_print" >&$fd
echo "update-binary: package argument $3"
echo "update-binary: payload md5 $(unzip -p "$3" payload.txt | md5sum | cut -d' ' -f1)"
echo "ui_print last words without a line end" >&$fd
exit 0
"""


def scenario_card_install_log(ctx):
    """After a successful install from the card through the menu, the run's
    log (the verification and the update program's output, read from the
    package through its third argument) is in CACHE:recovery/log before the
    immediate restart."""
    ctx.setup()
    keys = ctx.keys()
    package = ctx.package(script=CARD_LOG_SCRIPT)
    payload = zipfile.ZipFile(io.BytesIO(package)).read("payload.txt")
    card = ctx.card({"update.zip": package})
    emmc = ctx.emmc()
    p = ctx.boot(emmc, ctx.initrd({"res/keys": keys}), card=card)
    install_from_card_menu(p, ctx, wait_menu(p, ctx, "menu"))
    check(p.wait_exit(300) == "restart", "no restart after the card install")
    rlog = (phone.Image(emmc).ext_file(P_CACHE, "/recovery/log") or b"").decode(errors="replace")
    for line in ("-- Install from sdcard...", "Verifying update package...",
                 "I:whole-file signature verified", "Installing update...", "card log sample",
                 "update-binary: package argument /proc/self/fd/",
                 "update-binary: payload md5 " + hashlib.md5(payload).hexdigest(),
                 # the recovery's own line after an open ui_print starts a line
                 "last words without a line end\n"):
        check(line in rlog, "CACHE:recovery/log lacks %r:\n%s" % (line, rlog[-3000:]))


def scenario_single_buffer(ctx):
    """This LCD controller keeps yres_virtual = yres: every frame must still
    reach the panel. Moving the highlight down and back up shows the menu
    rows change and then the very first picture again, pixel for pixel."""
    ctx.setup()
    emmc = ctx.emmc()
    p = ctx.boot(emmc, ctx.initrd())
    first = wait_menu(p, ctx, "frame-a")
    p.key("down")
    second = p.wait_screen_settled(changed_from=first, name="frame-b")
    box = phone.diff_box(first, second, WIDTH)
    check(box is not None and box[3] - box[1] < HEIGHT // 3,
          "moving the highlight changed %s, not just two menu rows" % box)
    p.key("up")
    third = p.wait_screen_settled(changed_from=second, name="frame-c")
    check(third == first, "back on item 0 the panel differs from the first frame in %s"
          % phone.diff_box(first, third, WIDTH))
    p.key("power")
    check(p.wait_exit(60) == "restart", "menu choice did not restart the phone")


def scenario_install_descriptors(ctx):
    """The update program of an install from the cache starts with standard
    input, output and error, the pipe its second argument names and the
    package its third argument opens, nothing else: its listing of
    /proc/self/fd reaches CACHE:recovery/log."""
    ctx.setup()
    keys = ctx.keys()
    script = ("#!/bin/sh\n"
              "PATH=$PATH:/phone/bin\n"
              "echo \"fd-list-begin $2 ${3#/proc/self/fd/}\"\n"
              "ls -l /proc/self/fd\n"
              "echo fd-list-end\n"
              "echo \"ui_print descriptors listed\" >&$2\n")
    emmc = ctx.emmc(cache_files={"update.zip": ctx.package(script=script),
                                 "recovery/command": b"--update_package=CACHE:update.zip\n"})
    p = ctx.boot(emmc, ctx.initrd({"res/keys": keys}))
    check(p.wait_exit(300) == "restart", "no restart after the install")
    rlog = (phone.Image(emmc).ext_file(P_CACHE, "/recovery/log") or b"").decode(errors="replace")
    m = re.search(r"fd-list-begin (\d+) (\d+)\n(.*?)fd-list-end\n", rlog, re.S)
    check(m is not None, "no descriptor listing in CACHE:recovery/log:\n" + rlog[-3000:])
    pipe_fd, package_fd = m.group(1), m.group(2)
    fds = {}
    for line in m.group(3).splitlines():
        if " -> " not in line:
            continue
        left, target = line.split(" -> ", 1)
        if re.fullmatch(r"/proc/\d+/fd", target):
            continue  # the listing's own directory
        fds[left.split()[-1]] = target
    check(set(fds) == {"0", "1", "2", pipe_fd, package_fd}, "the program inherited more:\n" + m.group(3))
    check(fds[pipe_fd].startswith("pipe:"), "descriptor %s is %s, not the pipe" % (pipe_fd, fds[pipe_fd]))
    check(fds[package_fd] == "/cache/update.zip",
          "descriptor %s is %s, not the package" % (package_fd, fds[package_fd]))
    check("descriptors listed" in rlog, "the pipe's line did not reach the log")


# The update program of the late card: says what the ramdisk's init did for
# it (the card's link, the module parameter given with dashes, orphans
# reaped) and leaves the sample marker.
LATE_CARD_SCRIPT = """#!/bin/sh
PATH=$PATH:/phone/bin       # the phone's busybox: ls, sed, cat, sleep
fd=$2
say() { echo "ui_print late card: $1" >&$fd; echo "ui_print" >&$fd; }
say "link=$(ls -l /dev/block/mmcblk1p1 2>&1 | sed 's/.*-> //')"
say "queue_depth=$(cat /sys/module/virtio_blk/parameters/queue_depth)"
# Five orphans: each shell ends at once, its sleep becomes process 1's child.
for i in 1 2 3 4 5; do sh -c 'sleep 0.1 & exit 0'; done
sleep 1
zombies=0
for s in /proc/[0-9]*/stat; do
    { read -r line < "$s"; } 2>/dev/null || continue
    case "$line" in *") Z 1 "*) zombies=$((zombies + 1)) ;; esac
done
say "zombies of init: $zombies"
""" + UPDATE_SCRIPT[UPDATE_SCRIPT.index("mkdir -p /mnt/system"):]


def scenario_late_card(ctx):
    """A card that appears after the menu is up (its virtio transport loaded
    late, when the host asks the board) is named /dev/block/mmcblk1p1 by the
    ramdisk's init, and the menu's card install finds it and installs. Its
    update program sees the module parameter given with dashes on the
    command line ("virtio-blk.queue_depth") and no zombie orphans under
    process 1."""
    ctx.setup()
    keys = ctx.keys()
    script = LATE_CARD_SCRIPT % {"name": ctx.name, "marker": MARKER_PATH}
    card = ctx.card({"update.zip": ctx.package(script=script)})
    emmc = ctx.emmc()
    # The init loads everything but the card's transport, which the board
    # loads when the host asks it on the board's line.
    modules = [m for m in phone.MODULES if m != "virtio_mmio"]
    loaded = phone._module_order(ctx.cache, modules)
    late = [m for m in phone._module_order(ctx.cache, ["virtio_mmio"]) if m not in loaded]
    check([os.path.basename(m) for m in late] == ["virtio_mmio.ko"], "virtio_mmio needs %s" % late)
    with open(os.path.join(ctx.cache.moddir, late[0]), "rb") as f:
        files = {"res/keys": keys, "etc/phone.late-card": b"", "lib/modules/late/virtio_mmio.ko": f.read()}
    initrd = ctx.initrd(files, modules=modules)
    p = ctx.boot(emmc, initrd, card=card, append="virtio-blk.queue_depth=77", board=True)
    menu = wait_menu(p, ctx, "menu")
    check(not p.seen(r"PHONE: card inserted|named /dev/block/mmcblk1"), "the card was there before the menu")
    p.board.insert_card()
    p.wait_for(r"PHONE: card inserted", 30)
    # The init names the card while the board loads its transport.
    p.wait_seen(r"init: [0-9.]+ named /dev/block/mmcblk1p1\b", 60)
    install_from_card_menu(p, ctx, menu)
    link = p.wait_for(r"late card: link=(\S+)", 120).group(1)
    check(link == "../vda1", "/dev/block/mmcblk1p1 is %r, not a link to ../vda1" % link)
    depth = p.wait_for(r"late card: queue_depth=(\S*)", 60).group(1)
    check(depth == "77", "virtio_blk's queue_depth is %r: virtio-blk.queue_depth=77 was not passed" % depth)
    zombies = p.wait_for(r"late card: zombies of init: (\d+)", 60).group(1)
    check(zombies == "0", "%s orphans stayed zombies under process 1" % zombies)
    check(p.wait_exit(240) == "restart", "no restart after the card install")
    check(phone.Image(emmc).ext_file(P_SYSTEM, MARKER_PATH) is not None, "the late card's package did not run")
    check("update.zip" in phone.Image(card).vfat_list(1), "the card's package was removed")


def scenario_run_tool(ctx):
    """phone/run as a maker runs it: a signed package installed from the
    card through the menu, --keep leaves the disk images, --list and
    --fetch read the cache, the system partition and the card afterwards."""
    ctx.setup()
    ctx.keys()                           # make-keyfile built, or a skip
    package = ctx.path("update-signed.zip")
    with open(package, "wb") as f:
        f.write(ctx.package())
    out = ctx.path("run")
    tool = [sys.executable, os.path.join(ctx.source, "phone", "run"), "--package", package, "--card",
            "--arm-build", ctx.args.arm_build, "--build", ctx.args.build, "--out", out, "--keep",
            "--list", "cache:/recovery", "--list", "card:", "--fetch", "system:" + MARKER_PATH,
            "--fetch", "card:update.zip", "--fetch", "CACHE:recovery/log", "--fetch", "build.prop"]
    env = dict(os.environ, PHONE_CACHE=ctx.cache.root)
    env.pop("PHONE_KEEP", None)
    run = subprocess.run(tool, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env, timeout=900)
    text = run.stdout.decode(errors="replace")
    with open(ctx.path("run.txt"), "w") as f:
        f.write(text)
    check(run.returncode == 0, "phone/run ended with %d:\n%s" % (run.returncode, text[-3000:]))
    check("install succeeded" in text, "phone/run did not say the install succeeded:\n" + text[-2000:])
    for name in ("emmc.img", "card.img"):
        check(os.path.isfile(os.path.join(out, name)), "--keep did not keep %s" % name)
    check(re.search(r"(?m)^phone/run: CACHE:/recovery\n(  .*\n)*  \d+ +\d+ log\n", text),
          "--list cache:/recovery does not show the log:\n" + text[-2000:])
    check(re.search(r"(?m)^phone/run: CARD:/\n  update\.zip$", text), "--list card: does not show update.zip")
    fetched = {"system" + MARKER_PATH: ("installed by %s\n" % ctx.name).encode(),
               "card/update.zip": open(package, "rb").read(), "system/build.prop": b"ro.build.id=PHONE\n"}
    for name, want in fetched.items():
        path = os.path.join(out, name)
        check(os.path.isfile(path) and open(path, "rb").read() == want, "--fetch gave no or another %s" % name)
    with open(os.path.join(out, "cache", "recovery", "log"), "rb") as f:
        check(b"Installing update..." in f.read(), "--fetch CACHE:recovery/log gave another log")
    for name in ("emmc.img", "card.img"):
        os.unlink(os.path.join(out, name))


def scenario_demo(ctx):
    """The demo: a signed sample package on the card is installed from the
    menu with the keys; then a tampered one is refused. Screenshots and
    serial logs are left in the output folder."""
    ctx.setup()
    missing = []
    try:
        keys, good, bad = ctx.keys(), ctx.package(), ctx.package(tamper=True)
    except Skip as e:
        missing.append(str(e))
    emmc = ctx.emmc()
    if missing:
        # Not everything is built yet: show what the program does so far.
        print("demo: " + "; ".join(missing) + " - booting the program as it is")
        p = ctx.boot(emmc, ctx.initrd())
        try:
            p.wait_for(r"Command:", 120)
            p.wait_screen_settled(timeout=30, quiet=1.5, name="1-screen")
        except Failure:
            pass                         # the program was done before that
        print("demo: the phone ended with a %s" % p.wait_exit(120))
        return
    initrd = ctx.initrd({"res/keys": keys})
    _install_from_card(ctx, emmc, initrd, ctx.card({"update.zip": good}), "1-")
    marker = phone.Image(emmc).ext_file(P_SYSTEM, MARKER_PATH)
    print("demo: system partition now holds %s: %r" % (MARKER_PATH, marker))
    card = ctx.card({"update.zip": bad})
    p = ctx.boot(emmc, initrd, card=card)
    install_from_card_menu(p, ctx, wait_menu(p, ctx, "4-menu-again"))
    p.wait_for(r"E:signature verification failed", 180)
    p.wait_for(r"Installation aborted\.", 60)
    wait_menu(p, ctx, "5-error-tampered-package")
    p.key("power")
    check(p.wait_exit(60) == "restart", "reboot from the menu failed")


import nand  # noqa: E402  (the NAND phone's scenarios)
import updates  # noqa: E402  (packages from mkupdate)
import delta_updates  # noqa: E402  (incremental packages)
import charging  # noqa: E402  (the charging mode and the board's files)
import signatures  # noqa: E402  (keys of every kind on the phone)
import trust  # noqa: E402  (a failing card, planted files at preserved entries)

# The registry: every module's scenario_NAME functions (harness.scenarios_in).
MODULES = [sys.modules[__name__], nand, updates, delta_updates, charging, signatures, trust]
SCENARIOS = {}
for _module in MODULES:
    for _name, _f in harness.scenarios_in(vars(_module)).items():
        if _name in SCENARIOS:
            raise SystemExit("scenario %s is defined twice (%s)" % (_name, _module.__name__))
        SCENARIOS[_name] = _f


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[1])
    ap.add_argument("--build", default=os.path.join(phone.SOURCE_DIR, "build"))
    ap.add_argument("--arm-build", default=os.path.join(phone.SOURCE_DIR, "build-arm"))
    ap.add_argument("--arm-nand-build", default=os.path.join(phone.SOURCE_DIR, "build-arm-nand"))
    ap.add_argument("--out", default=None)
    ap.add_argument("--cache", default=None)
    ap.add_argument("--list", action="store_true")
    ap.add_argument("names", nargs="*")
    args = ap.parse_args()
    args.build = os.path.abspath(args.build)
    args.arm_build = os.path.abspath(args.arm_build)
    args.arm_nand_build = os.path.abspath(args.arm_nand_build)
    args.out = args.out or os.path.join(args.build, "phone-runs")
    args.cache = args.cache or os.path.join(args.build, "phone-cache")
    if args.list or not args.names:
        for n, f in SCENARIOS.items():
            print("%-18s %s" % (n, f.__doc__.split("\n")[0]))
        return 0
    status = 0
    for name in args.names:
        ctx = Context(args, name)
        start = time.monotonic()
        try:
            SCENARIOS[name](ctx)
            print("%s: passed in %.0f s (%s)" % (name, time.monotonic() - start, ctx.out))
            # The disk images of a passed scenario are only bulk; a failed
            # one keeps them for a look (PHONE_KEEP=1 keeps them always).
            if not os.environ.get("PHONE_KEEP"):
                for n in os.listdir(ctx.out):
                    if n.endswith(".img"):
                        os.unlink(os.path.join(ctx.out, n))
        except Skip as e:
            print("%s: skipped: %s" % (name, e))
            status = status or SKIP
        except Failure as e:
            print("%s: FAILED: %s" % (name, e))
            status = 1
        except Exception:
            traceback.print_exc()
            status = 1
        finally:
            if ctx.current:
                ctx.current.kill()
    return status


if __name__ == "__main__":
    sys.exit(main())
