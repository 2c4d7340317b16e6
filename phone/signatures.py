"""Signatures on the emulated phone: a ramdisk made like the ARM build's one
(mkramdisk with its arguments) that trusts only an ECDSA P-256 key and an
RSA-3072 key (exponent 65537) installs packages that sign-package signed
with either, from the cache and from the card, and refuses a package signed
over SHA-1 with the build's own old-form key."""

import re

import phone
from harness import check, install_from_card_menu, refused_to_menu, wait_menu
from phone import P_CACHE, P_SYSTEM
from harness import MARKER_PATH

# What the log says for each key of the ramdisk's /res/keys, in its order.
VERIFIED = {
    "ec": "I:signature verified with key 1 of /res/keys (ECDSA P-256, SHA-256)",
    "rsa": "I:signature verified with key 2 of /res/keys (RSA-3072, e=65537, SHA-256)",
}


def _new_keys(ctx):
    """Makes the two keys and the ramdisk that trusts them (and nothing
    else); the scenario boots that ramdisk from then on. Returns the keys'
    paths and the build's own key."""
    ctx.setup()
    ctx.tool("sign-package")
    keys = {"ec": ctx.path("ec.pem"), "rsa": ctx.path("rsa3072.pem")}
    phone.run(["openssl", "ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", keys["ec"]])
    phone.run(["openssl", "genrsa", "-out", keys["rsa"], "3072"])
    old = ctx.signing_key
    ctx.ramdisk = phone.make_ramdisk(ctx.ramdisk, ctx.path("ramdisk-new-keys.img"), [keys["ec"], keys["rsa"]])
    text = phone.ramdisk_file(ctx.ramdisk, "res/keys").decode()
    check(text.startswith("ecdsa-p256-sha256 {") and "\nrsa-sha256 {3072,65537," in text and "{64," not in text,
          "the ramdisk's /res/keys is not the two new keys: %r" % text[:200])
    return keys, old


def _package(ctx, key):
    ctx.signing_key = key
    return ctx.package()


def _installed(ctx, emmc, what):
    check(phone.Image(emmc).ext_file(P_SYSTEM, MARKER_PATH) == ("installed by %s\n" % ctx.name).encode(),
          "the %s package did not run" % what)


def scenario_signatures_cache(ctx):
    """Installs from the cache (the command file) a package signed with an
    ECDSA P-256 key, then one signed with an RSA-3072 key, on a ramdisk that
    trusts only those two: each runs, and CACHE:recovery/log names the key
    and the algorithm that verified it."""
    keys, _ = _new_keys(ctx)
    initrd = ctx.initrd()
    for kind in ("ec", "rsa"):
        emmc = ctx.emmc(cache_files={"update.zip": _package(ctx, keys[kind]),
                                     "recovery/command": b"--update_package=CACHE:update.zip\n"})
        p = ctx.boot(emmc, initrd)
        p.wait_for(r"update-binary: sample update running", 180)
        check(p.wait_exit(300) == "restart", "no restart after the %s install" % kind)
        _installed(ctx, emmc, kind)
        rlog = (phone.Image(emmc).ext_file(P_CACHE, "/recovery/log") or b"").decode(errors="replace")
        check(VERIFIED[kind] in rlog, "CACHE:recovery/log lacks %r" % VERIFIED[kind])


def scenario_signatures_card(ctx):
    """Installs from the card through the menu a package signed with an
    ECDSA P-256 key, then one signed with an RSA-3072 key, on a ramdisk that
    trusts only those two."""
    keys, _ = _new_keys(ctx)
    initrd = ctx.initrd()
    for kind in ("ec", "rsa"):
        card = ctx.card({"update.zip": _package(ctx, keys[kind])})
        emmc = ctx.emmc()
        p = ctx.boot(emmc, initrd, card=card)
        install_from_card_menu(p, ctx, wait_menu(p, ctx, kind + "-menu"))
        p.wait_for(r"update-binary: sample update running", 180)
        p.screendump(kind + "-installing")
        check(p.wait_exit(240) == "restart", "no restart after the %s card install" % kind)
        _installed(ctx, emmc, kind)
        p.wait_seen(re.escape(VERIFIED[kind]), 30)


def scenario_signatures_sha1_refused(ctx):
    """A package signed over SHA-1 with the build's own RSA-2048 key (the
    old form) on a ramdisk that trusts only the new keys: "E:signature
    verification failed", the menu, the system partition untouched."""
    _, old = _new_keys(ctx)
    emmc = ctx.emmc(cache_files={"update.zip": _package(ctx, old),
                                 "recovery/command": b"--update_package=CACHE:update.zip\n"})
    p = ctx.boot(emmc, ctx.initrd())
    p.wait_for(r"E:failed to verify whole-file signature", 180)
    p.wait_for(r"E:signature verification failed", 60)
    refused_to_menu(p, ctx, emmc, "the SHA-1 package")
