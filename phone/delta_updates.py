"""Incremental updates on the emulated phone: SYSTEM: holds the old image of
a realistic pair (bench/delta/make-pair), the package made by mkupdate
--from carries only what changed, and the host checks the partition byte
for byte, the file system with e2fsck, and that the stash and the progress
record are gone from the cache."""

import os
import random
import re
import subprocess

import phone
from harness import Skip, check
from phone import MiB

import updates

P_SYSTEM, P_CACHE = phone.P_SYSTEM, phone.P_CACHE
PAIR_SIZE = 24  # MiB of the pair's images
PAIR_FILES = 1000
STATE = ("quokka-patch-SYSTEM.stash", "quokka-patch-SYSTEM.progress")
RUNS = int(os.environ.get("PHONE_DELTA_CUTS", "30"))
TWICE = int(os.environ.get("PHONE_DELTA_TWICE", "8"))


def _pair(ctx):
    out = ctx.path("pair")
    if not os.path.exists(os.path.join(out, "new.img")):
        phone.run(["python3", os.path.join(ctx.source, "bench", "delta", "make-pair"), out,
                   "--size", str(PAIR_SIZE), "--files", str(PAIR_FILES)])
    with open(os.path.join(out, "old.img"), "rb") as f:
        old = f.read()
    with open(os.path.join(out, "new.img"), "rb") as f:
        new = f.read()
    return out, old, new


def _package(ctx, pair):
    return updates._mkupdate(ctx, ["--image", "SYSTEM:=" + os.path.join(pair, "new.img"),
                                   "--from", os.path.join(pair, "old.img")])


def _put(emmc, part, data):
    """Writes `data` at the start of partition `part` of the eMMC image."""
    start, size = phone.Image(emmc).layout[part - 1]
    check(len(data) <= size, "%d bytes do not fit partition %d" % (len(data), part))
    with open(emmc, "r+b") as f:
        f.seek(start)
        f.write(data)


def _phone_with(ctx, pkg, system):
    emmc, initrd = updates._boot_install(ctx, pkg)
    _put(emmc, P_SYSTEM, system)
    return emmc, initrd


def _check_target(emmc, new, pair):
    image = phone.Image(emmc)
    check(image.read(P_SYSTEM, 0, len(new)) == new, "SYSTEM: does not hold the new image byte for byte")
    left = [n for n in image.ext_list(P_CACHE, "/") if n in STATE]
    check(not left, "left on the cache: %s" % left)
    part = image.extract(P_SYSTEM, os.path.join(pair, "system-check.img"))
    with open(part, "r+b") as f:
        f.truncate(len(new))
    r = subprocess.run(["e2fsck", "-fn", part], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    os.unlink(part)
    check(r.returncode == 0, "e2fsck finds the new SYSTEM: damaged:\n%s" % r.stdout.decode(errors="replace")[-2000:])


def _recovery_log(emmc):
    return (phone.Image(emmc).ext_file(P_CACHE, "/recovery/log") or b"").decode(errors="replace")


def scenario_update_incremental_image(ctx):
    """An incremental package updates SYSTEM: from the old image to the new
    one in place; the package is a small part of the full one."""
    ctx.setup()
    pair, old, new = _pair(ctx)
    pkg = _package(ctx, pair)
    full = updates._mkupdate(ctx, ["--image", "SYSTEM:=" + os.path.join(pair, "new.img")])
    print("incremental package %d bytes, full package %d bytes (%.1f %%)"
          % (len(pkg), len(full), 100.0 * len(pkg) / len(full)))
    emmc, initrd = _phone_with(ctx, pkg, old)
    p = ctx.boot(emmc, initrd)
    p.wait_for(r"Updating the image of SYSTEM:", 300)
    check(p.wait_exit(600) == "restart", "no restart after the install")
    check("Update complete." in _recovery_log(emmc), "the update program did not finish:\n" + _recovery_log(emmc)[-3000:])
    _check_target(emmc, new, pair)


def scenario_update_incremental_wrong_source(ctx):
    """A phone whose SYSTEM: differs from the package's source in one block
    refuses the package with nothing written."""
    ctx.setup()
    pair, old, new = _pair(ctx)
    pkg = _package(ctx, pair)
    other = bytearray(old)
    # A block the plan reads: the superblock's group, which every pair changes.
    other[4096 + 100] ^= 0xff
    emmc, initrd = _phone_with(ctx, pkg, bytes(other))
    before = phone.Image(emmc).read(P_SYSTEM, 0, len(old))
    p = ctx.boot(emmc, initrd)
    p.wait_for(r"E:SYSTEM: does not hold the version this package updates \(block \d+ differs\)", 400)
    p.wait_for(r"Installation aborted\.", 60)
    p.kill()
    check(phone.Image(emmc).read(P_SYSTEM, 0, len(old)) == before, "SYSTEM: changed")
    check(not [n for n in phone.Image(emmc).ext_list(P_CACHE, "/") if n in STATE], "a stash was left")


def scenario_update_incremental_already_new(ctx):
    """A phone that already holds the new image: nothing is written and the
    install succeeds."""
    ctx.setup()
    pair, old, new = _pair(ctx)
    pkg = _package(ctx, pair)
    emmc, initrd = _phone_with(ctx, pkg, new)
    p = ctx.boot(emmc, initrd, board=True)
    p.wait_for(r"SYSTEM: already holds images/system.patch\.", 400)
    written = p.board.written("mmcblk0p12")
    check(p.wait_exit(600) == "restart", "no restart after the install")
    check(written == 0, "%d sectors written to SYSTEM:" % written)
    _check_target(emmc, new, pair)


def scenario_update_incremental_power_cuts(ctx):
    """Power cuts at random moments of the incremental install (on SYSTEM:
    or on the cache's stash), some with a second cut during the resumed
    run: every time, the next start ends with the new image exactly."""
    ctx.setup()
    pair, old, new = _pair(ctx)
    pkg = _package(ctx, pair)
    # What a whole install writes, to place the cuts within it.
    emmc, initrd = _phone_with(ctx, pkg, old)
    p = ctx.boot(emmc, initrd, board=True)
    p.wait_for(r"Updating the image of SYSTEM:", 300)
    base = {d: p.board.written(d) for d in ("mmcblk0p12", "mmcblk0p6")}
    p.wait_for(r"Update complete\.", 600)
    total = {d: p.board.written(d) - base[d] for d in base}
    check(p.wait_exit(600) == "restart", "no restart after the install")
    print("a whole install writes %s sectors" % total)
    rng = random.Random(33)
    corrupt = 0
    for run in range(RUNS):
        emmc, initrd = _phone_with(ctx, pkg, old)
        # The first cut anywhere in the install: on SYSTEM: or on the cache
        # (the stash, the record); the second, in the resumed run, on
        # SYSTEM: within what that run must write again (from the record,
        # which is at most 4 MiB behind the first cut, on).
        device = rng.choice(("mmcblk0p12", "mmcblk0p12", "mmcblk0p6"))
        sectors = rng.randrange(1, int(total[device] * 0.9))
        cuts = [(device, sectors)]
        if run < TWICE:
            left = total["mmcblk0p12"] - (sectors if device == "mmcblk0p12" else 0)
            cuts.append(("mmcblk0p12", rng.randrange(1, max(2, int(left * 0.5)))))
        texts, ended = [], False
        for device, sectors in cuts:
            p = ctx.boot(emmc, initrd, board=True)
            p.wait_for(r"Updating the image of SYSTEM:", 300)
            start = p.board.written(device)
            try:
                p.board.wait_written(device, start + sectors, 300)
            except phone.Failure:
                # The run wrote less than that (a resumed run skips what is
                # done) and the phone restarted: no cut this time.
                ended = p.wait_exit(60) == "restart"
                check(ended, "the phone neither wrote on nor restarted")
            p.kill()
            texts.append(p.text())
            if ended:
                break
        where = ", ".join("%s+%d" % c for c in cuts[:len(texts)]) + (" (the last after the end)" if ended else "")
        if not ended:
            p = ctx.boot(emmc, initrd)
            check(p.wait_exit(600) == "restart", "no restart after the resumed install (%s)" % where)
            texts.append(p.text())
        try:
            for t in texts:
                bad = re.search(r"(?m)Installation aborted|^E:(?!power_charge|recovery: charge_flag).*", t)
                check(bad is None, "a run gave up: %s" % (bad and bad.group(0)))
            check("Update complete." in texts[-1], "the last run did not finish the update")
            _check_target(emmc, new, pair)
        except Exception as e:
            corrupt += 1
            print("run %d (%s): %s" % (run, where, e))
            continue
        print("run %d: cut at %s, then the new image" % (run, where))
    check(corrupt == 0, "%d of %d runs did not end with the new image" % (corrupt, RUNS))


def _tree_pair(ctx):
    rng = random.Random(7)
    big = bytes(rng.randrange(256) for _ in range(300000))
    edited = big[:5000] + b"an edit" + big[5007:150000] + b"and an insertion" + big[150000:]
    old = {"a/keep.txt": b"the same in both\n", "a/edit.bin": big, "gone.txt": b"only in the old\n",
           "olddir/x": b"a folder only in the old\n"}
    new = {"a/keep.txt": b"the same in both\n", "a/edit.bin": edited, "new.txt": b"only in the new\n"}
    old_dir = phone._tree(ctx.path("old-tree"), old)
    new_dir = phone._tree(ctx.path("new-tree"), new)
    owners = ctx.path("tree-owners.txt")
    with open(owners, "w") as f:
        f.write("a/keep.txt 1000 1000 0600\n")
    return old, new, old_dir, new_dir, owners


def scenario_update_incremental_tree(ctx):
    """An incremental tree: DATA:apps holds the old tree; the package keeps
    the file both hold (its new owner and mode set), patches the edited
    one against the installed file, brings the new one and deletes what
    only the old tree had; the host reads it all back."""
    ctx.setup()
    old, new, old_dir, new_dir, owners = _tree_pair(ctx)
    pkg = updates._mkupdate(ctx, ["--tree", "DATA:apps=" + new_dir, "--from", "DATA:apps=" + old_dir,
                                  "--owners", owners])
    full = updates._mkupdate(ctx, ["--tree", "DATA:apps=" + new_dir, "--owners", owners])
    print("incremental package %d bytes, full package %d bytes" % (len(pkg), len(full)))
    check(len(full) - len(pkg) > 250000, "the package carries the edited file whole")
    emmc = ctx.emmc(cache_files={"update.zip": pkg, "recovery/command": b"--update_package=CACHE:update.zip\n"},
                    data_files={"apps/" + k: v for k, v in old.items()})
    p = ctx.boot(emmc, ctx.initrd({"res/keys": ctx.keys()}))
    p.wait_for(r"Updating the files of DATA:apps", 300)
    check(p.wait_exit(600) == "restart", "no restart after the install")
    check("Update complete." in _recovery_log(emmc), "the update program did not finish:\n" + _recovery_log(emmc)[-3000:])
    image = phone.Image(emmc)
    for name, data in new.items():
        got = image.ext_file(phone.P_DATA, "/apps/" + name)
        check(got == data, "DATA:apps/%s differs (%s bytes)" % (name, None if got is None else len(got)))
    st = updates._stat(image, phone.P_DATA, "/apps/a/keep.txt")
    check(st is not None and st[:3] == (0o600, 1000, 1000), "DATA:apps/a/keep.txt: mode and owner %s" % (st,))
    names = image.ext_list(phone.P_DATA, "/apps")
    check("gone.txt" not in names and "olddir" not in names, "what only the old tree had is left: %s" % names)
    check(not [n for n in image.ext_list(phone.P_DATA, "/apps/a") if n.endswith(".quokka-new")], "a half-made file")


def scenario_update_incremental_tree_wrong_source(ctx):
    """DATA:apps holds another version of a file the package patches: the
    package is refused with nothing written."""
    ctx.setup()
    old, new, old_dir, new_dir, owners = _tree_pair(ctx)
    pkg = updates._mkupdate(ctx, ["--tree", "DATA:apps=" + new_dir, "--from", "DATA:apps=" + old_dir,
                                  "--owners", owners])
    other = dict(old)
    other["a/edit.bin"] = b"another version\n"
    emmc = ctx.emmc(cache_files={"update.zip": pkg, "recovery/command": b"--update_package=CACHE:update.zip\n"},
                    data_files={"apps/" + k: v for k, v in other.items()})
    p = ctx.boot(emmc, ctx.initrd({"res/keys": ctx.keys()}))
    p.wait_for(r"E:DATA:apps does not hold the version this package updates \(file a/edit.bin differs\)", 400)
    p.wait_for(r"Installation aborted\.", 60)
    p.kill()
    image = phone.Image(emmc)
    check(image.ext_file(phone.P_DATA, "/apps/a/edit.bin") == b"another version\n", "a/edit.bin changed")
    check(image.ext_file(phone.P_DATA, "/apps/gone.txt") == old["gone.txt"], "gone.txt was deleted")
