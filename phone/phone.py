"""The emulated phone: a vexpress-a9 board under qemu-system-arm running
Debian's armmp kernel, a 480x800 RGB565 panel, a 13-partition eMMC image, a
vfat card and an initramfs that starts the ARM `recovery`.

Everything comes from Debian's package registry: the host tools are installed
with apt-get, the armhf kernel and busybox are only downloaded and unpacked
into a cache folder (never installed). The shell and e2fsprogs that the
program runs are the ramdisk's own. Disk images are plain files
written at partition offsets: no loop devices, nothing mounted on the host.

This module holds the parts the scenarios share: `prepare()` (the cache),
`make_boot_initrd()` (the recovery ramdisk plus the phone's layer), `make_emmc()`, `make_card()`, the `Phone` process driver
(serial log markers, monitor keys and screenshots, power cut) and the readers
that look into the images afterwards.
"""

import ctypes
import fcntl
import gzip
import hashlib
import json
import os
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

try:
    import png  # Debian's python3-png
except ImportError:
    # A python3 that is not Debian's (pyenv's, say) does not look in Debian's
    # module folder; pypng is one file of plain Python, right for any 3.x.
    sys.path.append("/usr/lib/python3/dist-packages")
    import png  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.dirname(HERE)

WIDTH, HEIGHT = 480, 800
MiB = 1024 * 1024

# Host packages the phone needs (the guest's are downloaded, see _guest_packages()).
HOST_PACKAGES = ["qemu-system-arm", "device-tree-compiler", "mtools", "dosfstools",
                 "fdisk", "kmod", "e2fsprogs", "qemu-user", "openssl"]

# Kernel modules the init loads (insmod in dependency order): SD controller,
# keyboard, evdev, ext3 (through ext4), vfat with its code pages, virtio disk.
MODULES = ["armmmci", "ambakmi", "evdev", "ext4", "crc32c_generic", "vfat", "nls_cp437",
           "nls_iso8859-1", "nls_ascii", "nls_utf8", "virtio_mmio", "virtio_blk"]

# eMMC layout in MiB, p1..p13 (0 = the rest). The image size must be a power
# of two for QEMU's SD card model.
EMMC_SIZE = 256 * MiB
EMMC_PARTS = [16, 1, 1, 1, 1, 32, 1, 1, 1, 1, 1, 64, 0]
CARD_SIZE = 32 * MiB
P_FAT, P_CACHE, P_MISC, P_SYSTEM, P_DATA = 1, 6, 7, 12, 13


# Bumped whenever the cache's contents change, so that old caches are refilled.
CACHE_FORMAT = 2


class Failure(Exception):
    pass


def log(msg):
    print("phone: " + msg, flush=True)


def run(cmd, **kw):
    """Runs a host command; a failure raises with its output."""
    kw.setdefault("stdout", subprocess.PIPE)
    kw.setdefault("stderr", subprocess.STDOUT)
    p = subprocess.run(cmd, **kw)
    if p.returncode != 0:
        out = p.stdout.decode(errors="replace") if isinstance(p.stdout, bytes) else p.stdout
        raise Failure("command failed (%d): %s\n%s" % (p.returncode, " ".join(cmd), out))
    return p.stdout


# ---------------------------------------------------------------- the cache

def default_cache():
    return os.environ.get("PHONE_CACHE") or os.path.join(SOURCE_DIR, "build", "phone-cache")


def _missing_host_packages():
    missing = []
    for p in HOST_PACKAGES:
        q = subprocess.run(["dpkg-query", "-W", "-f=${Status}", p],
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        if b"install ok installed" not in q.stdout:
            missing.append(p)
    return missing


def install_host_packages():
    missing = _missing_host_packages()
    if not missing:
        return
    log("installing " + " ".join(missing))
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    run(["apt-get", "update", "-q"], env=env)
    run(["apt-get", "install", "-y", "-q", "--no-install-recommends"] + missing, env=env)


def _depends(pkg, kinds=("Depends", "PreDepends")):
    out = run(["apt-cache", "depends", pkg]).decode()
    names = []
    for line in out.splitlines():
        m = re.match(r"\s*\|?(\w+): (\S+)", line)
        if m and m.group(1) in kinds and not m.group(2).startswith("<"):
            names.append(m.group(2))
    return names


def _kernel_package():
    # The versioned name changes with kernel updates: ask the metapackage.
    for attempt in range(2):
        try:
            for name in _depends("linux-image-armmp:armhf", ("Depends",)):
                if name.startswith("linux-image-") and name.endswith("-armmp:armhf"):
                    return name
        except Failure:
            pass
        if attempt == 0:
            # No armhf package lists yet (or stale ones): fetch them once.
            run(["apt-get", "update", "-q"], env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))
    raise Failure("cannot resolve linux-image-armmp:armhf")


def _guest_packages():
    # busybox: the commands of the board scripts and of the scenarios' update
    # programs, never run by the program itself (see phone_layer).
    return ["busybox-static:armhf"]


class Cache:
    """The unpacked guest pieces, made once per cache folder."""

    def __init__(self, root):
        self.root = os.path.abspath(root)
        self.debs = os.path.join(self.root, "debs")
        self.kernel_dir = os.path.join(self.root, "kernel")
        self.userland = os.path.join(self.root, "userland")
        self.dtb = os.path.join(self.root, "vexpress-480x800.dtb")
        self.key = os.path.join(self.root, "testkey.pem")
        self.applets = os.path.join(self.root, "busybox-applets")
        self.info_file = os.path.join(self.root, "info.json")

    @property
    def info(self):
        with open(self.info_file) as f:
            return json.load(f)

    @property
    def kernel(self):
        return os.path.join(self.kernel_dir, "boot", "vmlinuz-" + self.info["version"])

    @property
    def moddir(self):
        return os.path.join(self.kernel_dir, "lib", "modules", self.info["version"])


def prepare(cache_root=None, install=True):
    """Fills the cache (idempotent, safe to call from parallel scenarios)."""
    cache = Cache(cache_root or default_cache())
    os.makedirs(cache.root, exist_ok=True)
    with open(os.path.join(cache.root, ".lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if os.path.exists(cache.info_file) and cache.info.get("format") == CACHE_FORMAT:
            return cache
        if install:
            install_host_packages()
        _fill_cache(cache)
    return cache


def _fill_cache(cache):
    shutil.rmtree(cache.debs, ignore_errors=True)
    os.makedirs(cache.debs)
    kpkg = _kernel_package()
    pkgs = [kpkg] + _guest_packages()
    log("downloading " + " ".join(pkgs))
    # apt drops privileges to _apt for downloads: the folder must be writable for it.
    os.chmod(cache.debs, 0o777)
    run(["apt-get", "download", "-q"] + pkgs, cwd=cache.debs)
    debs = os.listdir(cache.debs)
    kname = kpkg.split(":")[0]
    kdeb = [d for d in debs if d.startswith(kname + "_")]
    if len(kdeb) != 1:
        raise Failure("kernel package not downloaded: %s" % debs)
    for d in (cache.kernel_dir, cache.userland):
        shutil.rmtree(d, ignore_errors=True)
        os.makedirs(d)
    run(["dpkg-deb", "-x", os.path.join(cache.debs, kdeb[0]), cache.kernel_dir])
    for d in debs:
        if d != kdeb[0]:
            run(["dpkg-deb", "-x", os.path.join(cache.debs, d), cache.userland])
    version = kname[len("linux-image-"):]
    # The package ships no modules.dep (its postinst makes it); kmod's depmod
    # handles foreign modules.
    run(["depmod", "-b", cache.kernel_dir, version])
    bb = os.path.join(cache.userland, "bin", "busybox")
    applets = run(["qemu-arm", bb, "--list"], stderr=subprocess.DEVNULL).decode().split()
    with open(cache.applets, "w") as f:
        f.write("\n".join(a for a in applets if a != "busybox"))
    dtb_dir = os.path.join(cache.kernel_dir, "usr", "lib", "linux-image-" + version)
    patch_dtb(os.path.join(dtb_dir, "vexpress-v2p-ca9.dtb"), cache.dtb, WIDTH, HEIGHT)
    # A throwaway signing key for the sample packages (exponent 3, 2048 bits).
    run(["openssl", "genrsa", "-3", "-out", cache.key, "2048"])
    with open(cache.info_file, "w") as f:
        json.dump({"format": CACHE_FORMAT, "version": version, "kernel_package": kpkg}, f)
    log("cache ready in " + cache.root)


def patch_dtb(src, out, width, height, pixclk=30000000):
    """Hangs a panel-dpi of width x height off the daughterboard CLCD.

    The stock tree wires the PL111 to a DVI bridge that only the DRM driver
    knows; Debian builds just the fbdev driver (amba-clcd), which probes only
    with a directly attached panel-dpi. Its depth comes from the controller's
    max-memory-bandwidth: with 95 MB/s a 24-47 MHz pixel clock gives 16 bpp.
    The porches must be at least 6, or every FBIOPUT_VSCREENINFO fails.
    """
    dts = run(["dtc", "-q", "-I", "dtb", "-O", "dts", src]).decode()
    start = dts.index("clcd@10020000 {")
    ep = dts.index("endpoint {", start)
    ep_end = dts.index("};", ep)
    block = dts[ep:ep_end]
    own = re.search(r"phandle = <(0x[0-9a-f]+)>", block)
    if not own:
        raise Failure("clcd endpoint without phandle")
    used = [int(x, 16) for x in re.findall(r"phandle = <(0x[0-9a-f]+)>", dts)]
    panel_ep = max(used) + 1
    block = re.sub(r"remote-endpoint = <0x[0-9a-f]+>",
                   "remote-endpoint = <%#x>" % panel_ep, block)
    dts = dts[:ep] + block + dts[ep_end:]
    panel = """
	phone-panel {
		compatible = "panel-dpi";
		port {
			endpoint {
				remote-endpoint = <%s>;
				phandle = <%#x>;
			};
		};
		panel-timing {
			clock-frequency = <%d>;
			hactive = <%d>;
			vactive = <%d>;
			hfront-porch = <16>;
			hback-porch = <16>;
			hsync-len = <8>;
			vfront-porch = <4>;
			vback-porch = <4>;
			vsync-len = <2>;
		};
	};
""" % (own.group(1), panel_ep, pixclk, width, height)
    end = dts.rindex("};")
    dts = dts[:end] + panel + dts[end:]
    run(["dtc", "-q", "-I", "dts", "-O", "dtb", "-o", out, "-"], input=dts.encode())


# ---------------------------------------------------------------- the board's driver

BOARD_DRIVER_DIR = os.path.join(HERE, "board-driver")
BOARD_MODULE = "emuboard.ko"


def _kernel_deb_version(cache):
    """The Debian version of the cached kernel package (e.g. 6.1.195-1)."""
    kname = cache.info["kernel_package"].split(":")[0]
    for d in os.listdir(cache.debs):
        if d.startswith(kname + "_"):
            return d.split("_")[1].replace("%3a", ":")
    raise Failure("no %s package in %s" % (kname, cache.debs))


def _board_headers(cache):
    """Debian's headers and kbuild for the cached kernel, unpacked (never
    installed) into the cache; returns the folder to build against. The
    headers' ABI is the kernel's; their version is the kernel package's when
    the registry still has it."""
    abi = cache.info["version"]
    root = os.path.join(cache.root, "headers-" + abi)
    headers = os.path.join(root, "usr", "src", "linux-headers-" + abi)
    done = os.path.join(root, ".unpacked")
    if os.path.exists(done):
        return headers
    shutil.rmtree(root, ignore_errors=True)
    debs = os.path.join(root, "debs")
    os.makedirs(debs)
    os.chmod(debs, 0o777)
    version = _kernel_deb_version(cache)
    series = ".".join(version.split(".")[:2])
    common = "-".join(abi.split("-")[:-1])
    names = ["linux-headers-%s:armhf" % abi, "linux-headers-%s-common" % common,
             "linux-kbuild-%s" % series]
    try:
        run(["apt-get", "download", "-q"] + ["%s=%s" % (n, version) for n in names], cwd=debs)
    except Failure:
        log("headers %s not in the registry; taking the current ones of ABI %s" % (version, abi))
        run(["apt-get", "download", "-q"] + names, cwd=debs)
    for d in sorted(os.listdir(debs)):
        run(["dpkg-deb", "-x", os.path.join(debs, d), root])
    # The flavour's Makefile includes the common one by its installed path.
    mk = os.path.join(headers, "Makefile")
    with open(mk) as f:
        text = f.read()
    with open(mk, "w") as f:
        f.write(text.replace("/usr/src/", os.path.join(root, "usr", "src") + "/"))
    open(done, "w").close()
    return headers


def board_driver(cache):
    """The board's kernel module (phone/board-driver), built with the
    kernel's own build system against Debian's headers for the phone's
    kernel and kept in the cache by the hash of its sources."""
    sources = sorted(n for n in os.listdir(BOARD_DRIVER_DIR) if n.endswith((".c", ".h")) or n == "Kbuild")
    h = hashlib.sha256(cache.info["version"].encode())
    for n in sources:
        with open(os.path.join(BOARD_DRIVER_DIR, n), "rb") as f:
            h.update(n.encode() + b"\0" + f.read())
    out_dir = os.path.join(cache.root, "board-driver", h.hexdigest()[:16])
    module = os.path.join(out_dir, BOARD_MODULE)
    with open(os.path.join(cache.root, ".board-lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if os.path.exists(module):
            return module
        headers = _board_headers(cache)
        work = tempfile.mkdtemp(prefix="board-build-", dir=cache.root)
        try:
            for n in sources:
                shutil.copy(os.path.join(BOARD_DRIVER_DIR, n), work)
            run(["make", "-s", "-C", headers, "M=" + work, "ARCH=arm",
                 "CROSS_COMPILE=arm-linux-gnueabihf-", "modules"])
            os.makedirs(out_dir, exist_ok=True)
            shutil.move(os.path.join(work, BOARD_MODULE), module)
        finally:
            shutil.rmtree(work, ignore_errors=True)
        log("board driver built in " + out_dir)
    return module


# ---------------------------------------------------------------- initramfs

def _module_order(cache, modules=MODULES):
    deps = {}
    with open(os.path.join(cache.moddir, "modules.dep")) as f:
        for line in f:
            path, _, rest = line.partition(":")
            deps[path] = rest.split()
    by_name = {}
    for path in deps:
        by_name.setdefault(os.path.basename(path)[:-3].replace("-", "_"), path)
    order = []

    def add(path):
        if path in order:
            return
        for d in deps[path]:
            add(d)
        order.append(path)

    for m in modules:
        path = by_name.get(m.replace("-", "_"))
        if not path:
            raise Failure("kernel module %s not found" % m)
        add(path)
    return order


# The programs the recovery runs: the shell and e2fsprogs, by these paths and
# ("mke2fs") through the PATH the ramdisk's init sets. They must come from the
# ramdisk under test, never from the phone's layer.
PROGRAM_TOOLS = ["bin/sh", "system/bin/mke2fs", "system/bin/tune2fs", "system/bin/e2fsck"]
# Names no file of the layer may have, wherever it lies: a shell or an ext2/3
# tool the program could reach.
TOOL_NAMES = {"sh", "ash", "dash", "hush", "bash", "mke2fs", "tune2fs", "e2fsck", "mkfs.ext2",
              "mkfs.ext3", "mkfs.ext4", "fsck.ext2", "fsck.ext3", "fsck.ext4", "e2fsck.static"}
# The folder of the layer's busybox and its applets: on no PATH of the
# program; the board scripts and the scenarios' update programs add it to
# their own PATH.
INSTRUMENTS = "phone/bin"


def _mkramdisk():
    """The ramdisk tool as a module: the phone's layer uses its archive writer."""
    from importlib.machinery import SourceFileLoader
    import importlib.util
    path = os.path.join(SOURCE_DIR, "tools", "mkramdisk", "mkramdisk")
    loader = SourceFileLoader("mkramdisk", path)
    spec = importlib.util.spec_from_loader("mkramdisk", loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


def ramdisk_arguments(ramdisk):
    """The mkramdisk arguments the ARM build made its ramdisk with (the
    .args file beside it), as a list of (option, value)."""
    path = os.path.splitext(ramdisk)[0] + ".args"
    if not os.path.isfile(path):
        return []
    with open(path) as f:
        lines = f.read().splitlines()
    return list(zip(lines[0::2], lines[1::2]))


def is_private_key(path):
    return subprocess.run(["openssl", "pkey", "-in", path, "-noout"], stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL).returncode == 0


def signing_key(ramdisk):
    """The key the sample packages are signed with: the first private key
    among those the ramdisk was made with (by default the build directory's
    keys/testkey.pem)."""
    keys = [v for o, v in ramdisk_arguments(ramdisk) if o == "--key"]
    for k in keys:
        if is_private_key(k):
            return k
    raise Failure("%s trusts only public keys (%s): the phone cannot sign packages for it"
                  % (ramdisk, " ".join(keys)))


def make_ramdisk(ramdisk, out, keys):
    """Makes a ramdisk like the ARM build's one (its arguments), trusting
    `keys` instead."""
    args = [x for o, v in ramdisk_arguments(ramdisk) if o != "--key" for x in (o, v)]
    if not args:
        raise Failure("no %s beside %s" % (os.path.splitext(ramdisk)[0] + ".args", ramdisk))
    for k in keys:
        args += ["--key", os.path.abspath(k)]
    run([sys.executable, os.path.join(SOURCE_DIR, "tools", "mkramdisk", "mkramdisk"), "-o", out] + args)
    return out


def ramdisk_names(ramdisk):
    """The paths in a ramdisk (gzip'ed cpio), as bsdtar lists them."""
    out = run(["bsdtar", "-t", "-f", ramdisk], stderr=subprocess.PIPE).decode()
    return [n.rstrip("/") for n in out.split("\n") if n and n != "."]


def ramdisk_file(ramdisk, name):
    """The bytes of one file of a ramdisk."""
    return run(["bsdtar", "-x", "-O", "-f", ramdisk, name], stderr=subprocess.PIPE)


def phone_layer(cache, files=None, modules=MODULES, init_board=None):
    """The phone's own additions to the recovery ramdisk, as a second
    gzip'ed newc archive, test instruments only: busybox with its applets
    under /phone/bin (for the board scripts and the scenarios' update
    programs, on no PATH of the program), the kernel modules and the board's
    own driver with /lib/modules/modules.load for the ramdisk's init, /etc/init.board
    (init_board, default phone/init.board) and the scenario's files (guest
    path: bytes, e.g. "etc/resetFactory.cfg"). The shell and e2fsprogs the
    program runs are the ramdisk's own (check_layer). Another board of the
    phone names its own modules and board script."""
    mk = _mkramdisk()
    a = mk.Archive()

    def copy(name, host, mode):
        with open(host, "rb") as f:
            a.file(name, f.read(), mode)

    copy(INSTRUMENTS + "/busybox", os.path.join(cache.userland, "bin", "busybox"), 0o755)
    with open(cache.applets) as f:
        for ap in f.read().split():
            if ap != "busybox" and ap not in TOOL_NAMES:
                a.symlink(INSTRUMENTS + "/" + ap, "busybox")
    order = _module_order(cache, modules)
    for p in order:
        copy("lib/modules/" + os.path.basename(p), os.path.join(cache.moddir, p), 0o644)
    # The board's own driver comes last: it needs only the kernel.
    copy("lib/modules/" + BOARD_MODULE, board_driver(cache), 0o644)
    a.file("lib/modules/modules.load", "".join(os.path.basename(p) + "\n" for p in order + [BOARD_MODULE]).encode())
    copy("etc/init.board", init_board or os.path.join(HERE, "init.board"), 0o644)
    for name, data in sorted((files or {}).items()):
        a.file(name, data, 0o644)
    return a


def check_layer(names):
    """Refuses a layer (its guest paths) that carries a program the recovery
    runs: a shell or an ext2/3 tool, anywhere, or anything in /bin or
    /system/bin."""
    carried = sorted(n for n in names if os.path.basename(n) in TOOL_NAMES
                     or n.startswith(("bin/", "system/bin/")))
    if carried:
        raise Failure("the phone's layer carries %s: the program's shell and e2fsprogs must be "
                      "the ramdisk's own" % ", ".join("/" + n for n in carried))


def missing_tools(ramdisk):
    """The program's tools that a ramdisk lacks (guest paths)."""
    shipped = set(ramdisk_names(ramdisk))
    return [t for t in PROGRAM_TOOLS if t not in shipped]


def make_boot_initrd(cache, out, ramdisk, files=None, **options):
    """Writes the initrd the phone boots: the recovery ramdisk's bytes
    unchanged, followed by the phone's layer (the kernel unpacks both into
    the same root). The layer adds files only: one that would replace a file
    of the ramdisk is refused, and so is a layer that carries a tool of the
    program (check_layer). The options go to phone_layer."""
    if not os.path.isfile(ramdisk):
        raise Failure("no recovery ramdisk at %s (build the ARM build's target ramdisk)" % ramdisk)
    layer = phone_layer(cache, files, **options)
    check_layer(layer.entries)
    shipped = set(ramdisk_names(ramdisk))
    replaced = sorted(n for n, e in layer.entries.items() if n in shipped and e[0] != "dir")
    if replaced:
        raise Failure("the phone's layer would replace %s of %s: the emulated board brings its "
                      "own kernel modules, board script and instruments; boot a ramdisk made "
                      "without them" % (", ".join("/" + n for n in replaced), ramdisk))
    with open(ramdisk, "rb") as f:
        data = f.read()
    with open(out, "wb") as f:
        f.write(data)
        f.write(b"\0" * (-len(data) % 4))
        f.write(gzip.compress(layer.bytes(), 1, mtime=0))


# ---------------------------------------------------------------- disk images

def _sfdisk_layout(img):
    out = run(["sfdisk", "-J", img]).decode()
    parts = json.loads(out)["partitiontable"]["partitions"]
    return [(p["start"] * 512, p["size"] * 512) for p in parts]


def _write_at(img, offset, data_or_file):
    with open(img, "r+b") as out:
        out.seek(offset)
        if isinstance(data_or_file, (bytes, bytearray)):
            out.write(data_or_file)
        else:
            # Zero blocks are skipped, so that the image stays sparse.
            zero = bytes(64 * 1024)
            with open(data_or_file, "rb") as f:
                while True:
                    b = f.read(len(zero))
                    if not b:
                        break
                    if b == zero[:len(b)]:
                        out.seek(len(b), os.SEEK_CUR)
                    else:
                        out.write(b)


def _ext3(path, size, label, tree=None, uuid=None):
    if os.path.exists(path):
        os.unlink(path)
    cmd = ["mke2fs", "-q", "-F", "-t", "ext3", "-b", "4096", "-L", label]
    if uuid:
        cmd += ["-U", uuid]
    if tree:
        cmd += ["-d", tree]
    run(cmd + [path, str(size // 4096)], env=dict(os.environ, E2FSPROGS_FAKE_TIME="1700000000"))


def _vfat(path, size, label, files):
    if os.path.exists(path):
        os.unlink(path)
    with open(path, "wb") as f:
        f.truncate(size)
    run(["mkfs.vfat", "-n", label, path])
    for name, data in sorted(files.items()):
        parts = name.split("/")
        for i in range(1, len(parts)):
            subprocess.run(["mmd", "-i", path, "::/" + "/".join(parts[:i])],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        with tempfile.NamedTemporaryFile() as t:
            t.write(data)
            t.flush()
            run(["mcopy", "-o", "-i", path, t.name, "::/" + name])


def _tree(root, files, links=None):
    """Lays files out in a staging folder: {relative path: bytes, or
    (bytes, mode)}, and symbolic links {relative path: target}."""
    os.makedirs(root, exist_ok=True)
    for name, data in files.items():
        data, mode = data if isinstance(data, tuple) else (data, None)
        p = os.path.join(root, name)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, "wb") as f:
            f.write(data)
        if mode is not None:
            os.chmod(p, mode)
    for name, target in (links or {}).items():
        p = os.path.join(root, name)
        if not os.path.lexists(p):
            os.makedirs(os.path.dirname(p), exist_ok=True)
            os.symlink(target, p)
    return root


# Fixed UUIDs, so that a check can tell a file system the program made from
# the one the harness made.
UUIDS = {P_CACHE: "c0c0c0c0-0000-4000-8000-000000000006",
         P_SYSTEM: "c0c0c0c0-0000-4000-8000-000000000012",
         P_DATA: "c0c0c0c0-0000-4000-8000-000000000013"}


def emmc_layout(sizes=None):
    """(image bytes, partition sizes in MiB, 0 = the rest) of the eMMC with
    the sizes in MiB of {"cache", "system", "data"} changed from the
    defaults. The image grows to the power of two QEMU's SD card model
    needs; the data partition takes what is left (at least its size)."""
    parts = list(EMMC_PARTS)
    sizes = {k: v for k, v in (sizes or {}).items() if v}
    if not sizes:
        return EMMC_SIZE, parts
    for name, n in (("cache", P_CACHE), ("system", P_SYSTEM)):
        if name in sizes:
            parts[n - 1] = sizes[name]
    fixed = sum(parts) * MiB
    default_data = EMMC_SIZE - sum(EMMC_PARTS) * MiB - 2 * MiB
    need = fixed + sizes.get("data", default_data // MiB) * MiB + 2 * MiB   # and the GPT's copies
    size = EMMC_SIZE
    while size < need:
        size *= 2
    return size, parts


def make_emmc(cache, out, cache_files=None, data_files=None, system_files=None,
              fat_files=None, misc=b"", sizes=None):
    """The eMMC, 256 MiB by default: p1 vfat, p6 cache, p7 misc (raw), p12
    system, p13 data; `sizes` changes partition sizes (emmc_layout)."""
    if os.path.exists(out):
        os.unlink(out)
    image_size, parts = emmc_layout(sizes)
    with open(out, "wb") as f:
        f.truncate(image_size)
    script = "label: gpt\n" + "".join(
        ("size=%dMiB, name=p%d\n" % (s, i + 1)) if s else "name=p%d\n" % (i + 1)
        for i, s in enumerate(parts))
    run(["sfdisk", "-q", out], input=script.encode())
    layout = _sfdisk_layout(out)
    work = tempfile.mkdtemp(prefix="emmc-", dir=os.path.dirname(os.path.abspath(out)))
    try:
        sysfiles = dict(system_files or {})
        sysfiles.setdefault("build.prop", b"ro.build.id=PHONE\n")
        systree = _tree(os.path.join(work, "system"), sysfiles)
        trees = {P_CACHE: ("cache", _tree(os.path.join(work, "cache"), cache_files or {})),
                 P_SYSTEM: ("system", systree),
                 P_DATA: ("data", _tree(os.path.join(work, "data"), data_files or {}))}
        for n, (label, tree) in trees.items():
            img = os.path.join(work, "p%d" % n)
            _ext3(img, layout[n - 1][1], label, tree, UUIDS[n])
            _write_at(out, layout[n - 1][0], img)
        fat = os.path.join(work, "p1")
        _vfat(fat, layout[P_FAT - 1][1], "PHONE", fat_files or {})
        _write_at(out, layout[P_FAT - 1][0], fat)
        if misc:
            _write_at(out, layout[P_MISC - 1][0], misc)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def make_card(out, files=None, size=CARD_SIZE):
    """The memory card: one vfat partition (the guest's mmcblk1p1)."""
    if os.path.exists(out):
        os.unlink(out)
    with open(out, "wb") as f:
        f.truncate(size)
    run(["sfdisk", "-q", out], input=b"label: dos\ntype=c\n")
    off, size = _sfdisk_layout(out)[0]
    part = out + ".p1"
    _vfat(part, size, "CARD", files or {})
    _write_at(out, off, part)
    os.unlink(part)


def misc_record(command=b"", status=b"", recovery=b""):
    """Misc partition bytes with a boot message at 2048."""
    def field(v, n):
        return v[:n].ljust(n, b"\0")
    return b"\0" * 2048 + field(command, 32) + field(status, 32) + field(recovery, 1024)


# ---------------------------------------------------------------- readers

class Image:
    """Looks into an image file's partitions from the host (read only)."""

    def __init__(self, path):
        self.path = path
        self.layout = _sfdisk_layout(path)

    def read(self, part, offset, length):
        start, size = self.layout[part - 1]
        with open(self.path, "rb") as f:
            f.seek(start + offset)
            return f.read(min(length, size - offset))

    def extract(self, part, out):
        start, size = self.layout[part - 1]
        with open(self.path, "rb") as f, open(out, "wb") as o:
            f.seek(start)
            left = size
            while left:
                b = f.read(min(left, 4 * MiB))
                o.write(b)
                left -= len(b)
        return out

    def _debugfs(self, part, request):
        with tempfile.TemporaryDirectory() as t:
            img = self.extract(part, os.path.join(t, "p"))
            p = subprocess.run(["debugfs", "-R", request, img], stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE)
            return p.stdout, p.stderr.decode(errors="replace")

    def ext_file(self, part, path):
        """The file's bytes, or None when it does not exist."""
        out, err = self._debugfs(part, "cat " + path)
        if "File not found" in err or "not found by ext2_lookup" in err:
            return None
        return out

    def ext_list(self, part, path="/"):
        return [name for name, _, _ in self.ext_entries(part, path) or []]

    def ext_superblock(self, part):
        with tempfile.TemporaryDirectory() as t:
            img = self.extract(part, os.path.join(t, "p"))
            out = run(["dumpe2fs", "-h", img], stderr=subprocess.DEVNULL).decode()
        fields = {}
        for line in out.splitlines():
            k, sep, v = line.partition(":")
            if sep:
                fields[k.strip()] = v.strip()
        return fields

    def ext_entries(self, part, path="/"):
        """[(name, mode, size)] of a folder of an ext2/3 partition, or None
        when it is not there."""
        out, err = self._debugfs(part, "ls -p " + path)
        if "File not found" in err or "not found by ext2_lookup" in err:
            return None
        entries = []
        for line in out.decode(errors="replace").splitlines():
            f = line.strip().split("/")
            if len(f) >= 7 and f[5] not in (".", ".."):
                entries.append((f[5], int(f[2], 8), int(f[6] or 0)))
        return entries

    def vfat_list(self, part, path="/"):
        with tempfile.TemporaryDirectory() as t:
            img = self.extract(part, os.path.join(t, "p"))
            out = run(["mdir", "-b", "-i", img, "::/" + path.strip("/")]).decode()
        return [os.path.basename(l.strip().rstrip("/")) for l in out.splitlines() if l.strip()]

    def vfat_file(self, part, path):
        """The bytes of a file of a vfat partition, or None."""
        with tempfile.TemporaryDirectory() as t:
            img = self.extract(part, os.path.join(t, "p"))
            target = os.path.join(t, "file")
            p = subprocess.run(["mcopy", "-n", "-i", img, "::/" + path.strip("/"), target],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            if p.returncode != 0 or not os.path.isfile(target):
                return None
            with open(target, "rb") as f:
                return f.read()


# ---------------------------------------------------------------- screenshots

def read_ppm(path):
    with open(path, "rb") as f:
        data = f.read()
    m = re.match(rb"P6\s+(\d+)\s+(\d+)\s+(\d+)\s", data)
    if not m:
        raise Failure("not a PPM screendump: " + path)
    w, h = int(m.group(1)), int(m.group(2))
    return w, h, data[m.end():m.end() + w * h * 3]


def write_png(path, w, h, rgb):
    with open(path, "wb") as f:
        png.Writer(w, h, greyscale=False, bitdepth=8).write_array(f, rgb)


def read_png(path):
    """(w, h, RGB bytes) of a PNG (its alpha dropped)."""
    try:
        w, h, rows, info = png.Reader(filename=path).asDirect()
    except png.Error as e:
        raise Failure("%s: %s" % (path, e))
    if info["bitdepth"] != 8 or info["greyscale"]:
        raise Failure("not an 8-bit colour PNG: " + path)
    out = bytearray()
    for row in rows:
        line = bytearray(row)
        if info["alpha"]:
            del line[3::4]
        out += line
    return w, h, bytes(out)


def as_565(rgb):
    """RGB bytes reduced to the bits an RGB 565 pixel holds: the monitor
    widens 565 by shifting, the fake kernel by bit replication."""
    out = bytearray(rgb)
    five = bytes(v & 0xF8 for v in range(256))
    six = bytes(v & 0xFC for v in range(256))
    out[0::3] = out[0::3].translate(five)
    out[1::3] = out[1::3].translate(six)
    out[2::3] = out[2::3].translate(five)
    return bytes(out)


def diff_box(a, b, w):
    """The bounding box (left, top, right, bottom) of differing pixels, or None."""
    box = None
    for i in range(0, min(len(a), len(b)), 3):
        if a[i:i + 3] != b[i:i + 3]:
            x, y = (i // 3) % w, (i // 3) // w
            if box is None:
                box = [x, y, x + 1, y + 1]
            else:
                box = [min(box[0], x), min(box[1], y), max(box[2], x + 1), max(box[3], y + 1)]
    return box


# ---------------------------------------------------------------- the phone

def _die_with_parent():
    # A driver killed by a test timeout must not leave its emulator running.
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


class Phone:
    """One run of the emulator, from power-on to its exit or a power cut.

    The board script copies the recovery log to the console line by line,
    looking every 0.05 s, so the last lines before a restart may never reach
    the serial log: wait for the exit and read CACHE:recovery/log instead.

    The serial console goes to `serial_log`; the monitor listens on its own
    socket. Every wait has a timeout; on a timeout the phone is killed and
    the failure carries the tail of the serial log.

    Each serial line is stamped as it arrives (`stamped()`, and
    NAME.serial.times.log once the phone ends) with the guest's time: the
    host's clock, which the emulated clock follows, set against the
    kernel's own time stamps on its early lines.
    """

    def __init__(self, cache, workdir, emmc, initrd, card=None, append="", name="boot", qemu_args=()):
        self.cache, self.workdir, self.name = cache, workdir, name
        self.serial_log = os.path.join(workdir, name + ".serial.log")
        # Unix socket paths are short: keep the monitor in /tmp.
        self.sockdir = tempfile.mkdtemp(prefix="phone-mon-")
        self.monitor_path = os.path.join(self.sockdir, "mon")
        cmd = ["qemu-system-arm", "-M", "vexpress-a9", "-smp", "1", "-m", "512",
               "-kernel", cache.kernel, "-dtb", cache.dtb, "-initrd", initrd,
               "-append", ("console=ttyAMA0 phone=1 " + append).strip(),
               "-drive", "if=sd,file=%s,format=raw,cache=writeback" % emmc,
               "-display", "none", "-serial", "file:" + self.serial_log,
               "-monitor", "unix:%s,server,nowait" % self.monitor_path,
               "-global", "virtio-mmio.force-legacy=false", "-nic", "none", "-no-reboot"]
        if card:
            cmd += ["-drive", "if=none,file=%s,format=raw,id=card" % card,
                    "-device", "virtio-blk-device,drive=card"]
        cmd += list(qemu_args)
        open(self.serial_log, "wb").close()
        self.started = time.monotonic()
        with open(os.path.join(workdir, name + ".qemu.log"), "wb") as qlog:
            self.proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=qlog,
                                         stderr=subprocess.STDOUT, preexec_fn=_die_with_parent)
        self.cursor = 0
        self.board = None                # harness.Context.boot(board=True) gives the board's line
        self.mon = None
        self.shots = 0
        self.arrivals = []               # (host seconds since start, line)
        self._stamping = threading.Thread(target=self._stamp, daemon=True)
        self._stamping.start()

    # -- time stamps
    def _stamp(self, period=0.005):
        """Reads the serial log as it grows and notes when each line came."""
        pending, pos = b"", 0
        while True:
            running = self.proc.poll() is None
            try:
                with open(self.serial_log, "rb") as f:
                    f.seek(pos)
                    chunk = f.read()
            except OSError:
                chunk = b""
            if chunk:
                now = time.monotonic() - self.started
                pos += len(chunk)
                lines = (pending + chunk).split(b"\n")
                pending = lines.pop()
                self.arrivals.extend((now, l.decode(errors="replace").rstrip("\r")) for l in lines)
            elif not running:
                if pending:
                    self.arrivals.append((time.monotonic() - self.started, pending.decode(errors="replace")))
                return
            time.sleep(period)

    def lag(self):
        """Host seconds since the start less guest seconds since the
        kernel's start: the least lag of a kernel line behind its own stamp
        "[ seconds]" (none can come before it is printed)."""
        lags = [host - float(m.group(1)) for host, line in list(self.arrivals)
                for m in [re.match(r"\[\s*(\d+\.\d+)\]", line)] if m]
        return min(lags) if lags else 0.0

    def stamped(self):
        """[(guest seconds, line)] of the serial lines so far."""
        lag = self.lag()
        return [(host - lag, line) for host, line in list(self.arrivals)]

    def guest_time(self, pattern):
        """The guest time of the first serial line matching `pattern`, or None."""
        rx = re.compile(pattern)
        for t, line in self.stamped():
            if rx.search(line):
                return t
        return None

    def _write_times(self):
        self._stamping.join(2)
        with open(os.path.join(self.workdir, self.name + ".serial.times.log"), "w") as f:
            f.writelines("%9.3f %s\n" % (t, line) for t, line in self.stamped())

    # -- serial log
    def text(self):
        with open(self.serial_log, "rb") as f:
            return f.read().decode(errors="replace")

    def tail(self, n=60):
        return "\n".join(self.text().splitlines()[-n:])

    def fail(self, msg):
        self.kill()
        raise Failure("%s: %s\n---- serial log (%s), last lines:\n%s" % (
            self.name, msg, self.serial_log, self.tail()))

    def _wait(self, pattern, timeout, start):
        rx = re.compile(pattern)
        deadline = time.monotonic() + timeout
        while True:
            m = rx.search(self.text(), start)
            if m:
                return m
            if self.proc.poll() is not None:
                self.fail("emulator exited (rc %d) before %r" % (self.proc.returncode, pattern))
            if time.monotonic() > deadline:
                self.fail("timed out after %d s waiting for %r" % (timeout, pattern))
            time.sleep(0.05)

    def wait_for(self, pattern, timeout=90, after_cursor=True):
        """Waits for a regular expression in the serial log past the cursor;
        moves the cursor behind the match (never back) and returns the
        match. With after_cursor false the whole log is searched."""
        m = self._wait(pattern, timeout, self.cursor if after_cursor else 0)
        self.cursor = max(self.cursor, m.end())
        return m

    def wait_seen(self, pattern, timeout=90):
        """Waits for a regular expression anywhere in the serial log; the
        cursor stays where it is."""
        return self._wait(pattern, timeout, 0)

    def seen(self, pattern):
        return re.search(pattern, self.text()) is not None

    # -- monitor
    def _monitor(self):
        if self.mon is None:
            deadline = time.monotonic() + 30
            while True:
                try:
                    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                    s.connect(self.monitor_path)
                    break
                except OSError:
                    s.close()
                    if time.monotonic() > deadline or self.proc.poll() is not None:
                        self.fail("monitor socket not reachable")
                    time.sleep(0.05)
            self.mon = s
            self._read_prompt()
        return self.mon

    def _read_prompt(self, timeout=30):
        buf = b""
        deadline = time.monotonic() + timeout
        while not buf.endswith(b"(qemu) "):
            left = deadline - time.monotonic()
            if left <= 0:
                self.fail("monitor did not answer")
            r, _, _ = select.select([self.mon], [], [], left)
            if r:
                try:
                    chunk = self.mon.recv(65536)
                except OSError as e:
                    self.fail("monitor: %s" % e)
                if not chunk:
                    self.fail("monitor closed")
                buf += chunk
        return re.sub(rb"\x1b\[[0-9;]*[A-Za-z]", b"", buf).decode(errors="replace")

    def monitor(self, command):
        s = self._monitor()
        try:
            s.sendall(command.encode() + b"\n")
        except OSError as e:
            self.fail("monitor command %r: %s" % (command, e))
        return self._read_prompt()

    def key(self, name, hold_ms=100, gap=0.35):
        """Presses one key. The gap paces presses so that each reaches the
        input thread as its own press-release pair."""
        self.monitor("sendkey %s %d" % (name, hold_ms))
        time.sleep(hold_ms / 1000.0 + gap)

    def keys(self, *names):
        for n in names:
            self.key(n)

    def screendump(self, name):
        """Saves the panel as workdir/<name>.png; returns (w, h, rgb)."""
        ppm = os.path.join(self.sockdir, "shot.ppm")
        if os.path.exists(ppm):
            os.unlink(ppm)
        self.monitor("screendump " + ppm)
        deadline = time.monotonic() + 20
        while not os.path.exists(ppm) or os.path.getsize(ppm) < WIDTH * HEIGHT * 3:
            if time.monotonic() > deadline:
                self.fail("screendump not written")
            time.sleep(0.02)
        w, h, rgb = read_ppm(ppm)
        if name:
            write_png(os.path.join(self.workdir, name + ".png"), w, h, rgb)
        return w, h, rgb

    def wait_screen_settled(self, timeout=60, quiet=0.8, changed_from=None, name=None):
        """Waits until the panel has not changed for `quiet` seconds (and,
        if given, differs from `changed_from`); returns its pixels."""
        deadline = time.monotonic() + timeout
        last, since = None, time.monotonic()
        while True:
            _, _, rgb = self.screendump(None)
            now = time.monotonic()
            if rgb != last:
                last, since = rgb, now
            elif now - since >= quiet and rgb != changed_from and any(rgb):
                if name:
                    write_png(os.path.join(self.workdir, name + ".png"), WIDTH, HEIGHT, rgb)
                return rgb
            if now > deadline:
                self.fail("screen did not settle within %d s" % timeout)
            time.sleep(0.1)

    # -- power
    def wait_exit(self, timeout=120):
        """Waits for the guest to end the emulator (restart or power-off);
        returns "restart" or "poweroff"."""
        try:
            self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.fail("phone did not restart or power off within %d s" % timeout)
        self._close()
        t = self.text()
        if "reboot: Restarting system" in t:
            return "restart"
        if "reboot: Power down" in t:
            return "poweroff"
        raise Failure("%s: emulator ended (rc %s) without a restart or power-off\n%s" % (
            self.name, self.proc.returncode, self.tail()))

    def kill(self):
        """Power cut: the emulator dies at once, unsynced guest data is lost."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
            self.proc.wait()
        self._close()

    def _close(self):
        if self.mon:
            self.mon.close()
            self.mon = None
        shutil.rmtree(self.sockdir, ignore_errors=True)
        if self.proc.poll() is not None and not getattr(self, "_times_written", False):
            self._times_written = True
            self._write_times()

    def seconds(self):
        return time.monotonic() - self.started


def main(argv):
    import argparse
    ap = argparse.ArgumentParser(description="Fills the emulated phone's cache folder.")
    ap.add_argument("command", choices=["prepare"])
    ap.add_argument("--cache", default=None)
    args = ap.parse_args(argv)
    try:
        board_driver(prepare(args.cache))
    except Failure as e:
        print("phone: " + str(e))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
