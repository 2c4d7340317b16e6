"""What every scenario module uses: the scenario's Context (its inputs, its
phones), Skip and check, the host's end of the board's line (Board), the
menu wait against the host's golden picture, and the readers of the misc
partition's records. Every scenario module imports this module (never
scenarios.py, which holds the registry and main()); a scenario is a
function scenario_NAME of a module that scenarios.py lists (scenarios_in).
"""

import io
import os
import shutil
import socket
import subprocess
import tempfile
import time
import zipfile

import phone
from phone import Failure, HEIGHT, P_MISC, P_SYSTEM, WIDTH

SKIP = 77  # the exit status CTest counts as skipped

UPDATE_BINARY_ENTRY = "META-INF/com/quokka/halcyon/update-binary"
MARKER_PATH = "/phone-update.txt"

# The sample update program: speaks the pipe protocol on the descriptor given
# as its second argument and leaves a marker on the system partition.
UPDATE_SCRIPT = """#!/bin/sh
PATH=$PATH:/phone/bin       # the phone's busybox: mount, sleep, mkdir
fd=$2
echo "ui_print phone sample update" >&$fd
echo "ui_print" >&$fd
echo "progress 0.5 2" >&$fd
sleep 1                     # the recovery shows those lines meanwhile
echo "update-binary: sample update running"      # standard output is the recovery log
sleep 2                     # time for a screenshot of the install in progress
mkdir -p /mnt/system
mount -t ext3 /dev/block/mmcblk0p12 /mnt/system || exit 3
echo "installed by %(name)s" > /mnt/system%(marker)s
sync
umount /mnt/system
echo "set_progress 1.0" >&$fd
exit 0
"""


class Skip(Exception):
    """A scenario that cannot run here (a host tool or build it needs is
    missing): ends with the status SKIP."""


def check(cond, msg):
    if not cond:
        raise Failure(msg)


def scenarios_in(namespace):
    """The scenarios of a module's namespace: {NAME: function} of its
    functions scenario_NAME, in name order."""
    return {n[len("scenario_"):]: f for n, f in sorted(namespace.items())
            if n.startswith("scenario_") and callable(f)}


# ---------------------------------------------------------------- the board's line

class Board:
    """The host's end of the board's line (the phone's second serial port,
    ttyAMA1, answered by the board script; see phone/init.board). A request
    is sent only once the board script has said that the line is open, so
    none is lost however fast or slow the phone starts."""

    def __init__(self, phone_, path):
        self.phone, self.path = phone_, path
        self.sock, self.buf, self.count = None, b"", 0

    def _connect(self):
        if self.sock is not None:
            return
        self.phone.wait_seen(r"PHONE: board line ready", 180)
        deadline = time.monotonic() + 30
        while self.sock is None:
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            try:
                s.connect(self.path)
                self.sock = s
            except OSError:
                s.close()
                if time.monotonic() > deadline or self.phone.proc.poll() is not None:
                    self.phone.fail("board line not reachable")
                time.sleep(0.05)

    def send(self, line):
        """Sends one request without waiting for its answer."""
        self._connect()
        self.count += 1
        self.sock.sendall(line.encode() + b"\n")

    def request(self, line, timeout=30):
        """Sends one request; returns its answer (the lines before the
        board's "done")."""
        self.send(line)
        end = ("BOARD: done %d\n" % self.count).encode()
        deadline = time.monotonic() + timeout
        while end not in self.buf:
            left = deadline - time.monotonic()
            if left <= 0:
                self.phone.fail("board did not answer %r" % line)
            self.sock.settimeout(left)
            try:
                chunk = self.sock.recv(65536)
            except socket.timeout:
                continue
            if not chunk:
                self.phone.fail("board line closed during %r" % line)
            self.buf += chunk
        answer, _, self.buf = self.buf.partition(end)
        return answer.decode(errors="replace")

    def set(self, name, value):
        got = self.request("set %s %s" % (name, value)).strip()
        check(got == str(value), "the driver took %s=%r as %r" % (name, value, got))

    def set_last(self, name, value):
        """Sets a value that ends the phone: the power may go before the
        board answers."""
        self.send("set %s %s" % (name, value))

    def read(self, path):
        return self.request("read " + path)

    def insert_card(self):
        """Inserts the late card (a scenario's /etc/phone.late-card): its
        virtio transport is loaded; answers once the kernel has it."""
        got = self.request("card", 60)
        check("card inserted" in got, "the board did not insert the card: %r" % got)

    def written(self, device):
        """Sectors written to a block device (its stat in sysfs) so far."""
        return int(self.request("written %s 0" % device).split()[0])

    def wait_written(self, device, sectors, timeout=300):
        """Waits until at least `sectors` sectors have been written to the
        block device (e.g. mmcblk0p12) since the phone started; gives the
        count."""
        return int(self.request("written %s %d" % (device, sectors), timeout).split()[0])

    def reads(self, value):
        """How often processes have read the supplies' value ("capacity",
        "health" or "online", both chargers') so far."""
        for line in self.read("/sys/kernel/debug/emuboard/reads").splitlines():
            name, _, count = line.partition(" ")
            if name == value:
                return int(count)
        raise Failure("the driver does not count the reads of %s" % value)

    def wait_reads(self, value, more, timeout=60):
        """Waits until processes have read the value `more` times more than
        now: the program has looked at it since."""
        want = self.reads(value) + more
        deadline = time.monotonic() + timeout
        while self.reads(value) < want:
            if time.monotonic() > deadline:
                self.phone.fail("the %s value was not read %d times more within %d s" % (value, more, timeout))
            time.sleep(0.1)

    def events(self):
        """The driver's record: [(seconds since boot, kind, name, value)]."""
        out = []
        for line in self.request("events").splitlines():
            f = line.split(" ", 3)
            if len(f) >= 3 and f[0].isdigit():
                out.append((int(f[0]) / 1e6, f[1], f[2], f[3] if len(f) > 3 else ""))
            elif line == "overflow":
                raise Failure("the driver's event record overflowed")
        return out

    def cpu_ticks(self, name="recovery"):
        """utime + stime of the process, in clock ticks."""
        stat = self.request("stat " + name).strip().splitlines()
        check(len(stat) == 1, "%d processes called %s" % (len(stat), name))
        fields = stat[0].rsplit(")", 1)[1].split()
        return int(fields[11]) + int(fields[12])

    def close(self):
        if self.sock:
            self.sock.close()
            self.sock = None


# ---------------------------------------------------------------- the scenario

class Context:
    """One scenario's run: its output folder, its inputs and its phones."""

    def __init__(self, args, name):
        self.args = args
        self.name = name
        self.source = phone.SOURCE_DIR
        self.out = os.path.abspath(os.path.join(args.out, name))
        shutil.rmtree(self.out, ignore_errors=True)
        os.makedirs(self.out)
        # What a device maker ships: the ARM build's recovery ramdisk.
        self.ramdisk = os.path.join(args.arm_build, "ramdisk-recovery.img")
        self.signing_key = None  # known once the ramdisk is there
        self.cache = None
        self.boots = 0
        self.current = None      # the phone running now, killed when the scenario ends
        self.golden = None       # the host's menu picture, made on first use

    # -- prerequisites
    def tool(self, name):
        for root, _, files in os.walk(os.path.join(self.args.build, "tools")):
            if name in files and os.access(os.path.join(root, name), os.X_OK):
                return os.path.join(root, name)
        raise Skip("host tool %s not built (in %s/tools)" % (name, self.args.build))

    def setup(self):
        if not os.path.isfile(self.ramdisk):
            raise Failure("no recovery ramdisk at %s (build build-arm first)" % self.ramdisk)
        self.signing_key = self.signing_key or phone.signing_key(self.ramdisk)
        self.cache = phone.prepare(self.args.cache)

    # -- images
    def path(self, name):
        return os.path.join(self.out, name)

    def keys(self):
        """/res/keys for the sample signing key, made by make-keyfile."""
        pub = self.path("signing.pub.pem")
        phone.run(["openssl", "pkey", "-in", self.signing_key, "-pubout", "-out", pub])
        return phone.run([self.tool("make-keyfile"), pub], stderr=subprocess.PIPE)

    def package(self, tamper=False, script=None, payload=None):
        """A signed sample update package (zip by Python's zipfile, signature
        by sign-package); with tamper, one byte of a stored entry flipped;
        with script, that update program instead of the sample one; with
        payload, those bytes as its stored payload.txt."""
        buf = io.BytesIO()
        payload = payload or b"payload of the sample package\n" * 8
        with zipfile.ZipFile(buf, "w") as z:
            info = zipfile.ZipInfo(UPDATE_BINARY_ENTRY, (2024, 1, 1, 0, 0, 0))
            info.external_attr = 0o100755 << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            z.writestr(info, script or UPDATE_SCRIPT % {"name": self.name, "marker": MARKER_PATH})
            z.writestr(zipfile.ZipInfo("payload.txt", (2024, 1, 1, 0, 0, 0)), payload)
        unsigned = self.path("unsigned.zip")
        with open(unsigned, "wb") as f:
            f.write(buf.getvalue())
        signed = self.path("update.zip")
        phone.run([self.tool("sign-package"), unsigned, self.signing_key, signed])
        with open(signed, "rb") as f:
            data = bytearray(f.read())
        if tamper:
            at = data.index(payload) + 5
            data[at] ^= 0x20
        return bytes(data)

    def initrd(self, extra=None, **options):
        """The recovery ramdisk unchanged, followed by the phone's layer with
        the scenario's extra files (and phone_layer's options: modules,
        init_board). The keys are the ramdisk's own: an extra "res/keys"
        only states which keys the scenario needs there."""
        extra = dict(extra or {})
        keys = extra.pop("res/keys", None)
        if keys is not None and phone.ramdisk_file(self.ramdisk, "res/keys") != keys:
            raise Failure("%s does not trust the key %s: build it with that key (RECOVERY_KEYS)"
                          % (self.ramdisk, self.signing_key))
        path = self.path("initrd.gz")
        phone.make_boot_initrd(self.cache, path, self.ramdisk, extra, **options)
        return path

    def emmc(self, **kw):
        path = self.path("emmc.img")
        phone.make_emmc(self.cache, path, **kw)
        return path

    def card(self, files):
        path = self.path("card.img")
        phone.make_card(path, files)
        return path

    def boot(self, emmc, initrd, card=None, append="", board=False):
        """Starts a phone. With board, the phone has the board's line on its
        second serial port: `p.board` (a Board)."""
        self.boots += 1
        qemu_args, path = [], None
        if board:
            sockdir = tempfile.mkdtemp(prefix="phone-board-")
            path = os.path.join(sockdir, "board")
            qemu_args = ["-serial", "unix:%s,server,nowait" % path]
        p = phone.Phone(self.cache, self.out, emmc, initrd, card=card, append=append,
                        name="boot%d" % self.boots, qemu_args=qemu_args)
        p.board = Board(p, path) if board else None
        self.current = p
        return p


# ---------------------------------------------------------------- the menu

def boot_record(img):
    return phone.Image(img).read(P_MISC, 2048, 1088)


def checkpoint_record(img):
    return phone.Image(img).read(P_MISC, 1024, 32)


def golden_menu(ctx):
    """The host's picture of the start without arguments (drawn by
    phone-golden on the fake kernel), as RGB 565 values, and the number of
    rows from the top that the menu takes."""
    if ctx.golden is None:
        path = ctx.path("golden-menu.png")
        phone.run([ctx.tool("phone-golden"), ctx.source, path])
        w, h, rgb = phone.read_png(path)
        check((w, h) == (WIDTH, HEIGHT), "golden is %dx%d" % (w, h))
        rgb = phone.as_565(rgb)
        # The menu ends where a run of 16 black rows begins.
        row, black, end = WIDTH * 3, 0, 0
        for y in range(HEIGHT):
            if any(rgb[y * row:(y + 1) * row]):
                end, black = y + 1, 0
            else:
                black += 1
                if black >= 16 and end:
                    break
        ctx.golden = (rgb, end)
    return ctx.golden


def _differing_pixels(a, b):
    return sum(1 for i in range(0, len(a), 3) if a[i:i + 3] != b[i:i + 3])


def wait_menu(p, ctx, name, timeout=120, whole=False):
    """Waits until the main menu is shown with its first item selected: the
    menu rows match those of the host's picture. With whole, every pixel of
    the screen must be equal; otherwise up to 1% of the menu's pixels may
    differ (a moved highlight changes about a fifth), so that a drawing
    difference fails the one scenario that compares pictures, not all.
    A screen that merely stopped changing is not enough: the program draws
    its icon and then its menu with pauses in between. The menu takes keys
    from then on: it empties the key queue before it draws itself."""
    golden, end = golden_menu(ctx)
    p.wait_seen(r"Command:", timeout)
    limit = len(golden) if whole else end * WIDTH * 3
    allowed = 0 if whole else end * WIDTH // 100
    deadline = time.monotonic() + timeout
    while True:
        _, _, rgb = p.screendump(None)
        shown = phone.as_565(rgb)[:limit]
        if shown == golden[:limit] or (allowed and _differing_pixels(shown, golden[:limit]) <= allowed):
            phone.write_png(os.path.join(ctx.out, name + ".png"), WIDTH, HEIGHT, rgb)
            return rgb
        if time.monotonic() > deadline:
            phone.write_png(os.path.join(ctx.out, name + ".png"), WIDTH, HEIGHT, rgb)
            box = phone.diff_box(phone.as_565(rgb)[:limit], golden[:limit], WIDTH)
            p.fail("%s.png never matched the host's golden-menu.png; last differed in %s (%s)"
                   % (name, box, ctx.out))
        time.sleep(0.2)



def refused_to_menu(p, ctx, emmc, what):
    """After an install the recovery refused: "Installation aborted.", the
    error screen with the menu, whose first item restarts the phone; the
    system partition as it was (no marker of `what`'s program)."""
    p.wait_for(r"Installation aborted\.", 60)
    wait_menu(p, ctx, "error-menu")
    p.key("power")
    check(p.wait_exit(60) == "restart", "menu choice did not restart the phone")
    img = phone.Image(emmc)
    check(img.ext_file(P_SYSTEM, MARKER_PATH) is None, "%s ran its program" % what)
    check(img.ext_file(P_SYSTEM, "/build.prop") == b"ro.build.id=PHONE\n", "system changed")

def install_from_card_menu(p, ctx, menu):
    """Chooses "apply sdcard:update.zip" in the menu shown (`menu`, its
    pixels) and waits until the install from the card has begun."""
    p.key("volumedown")
    p.wait_screen_settled(changed_from=menu, name="menu-item1")
    p.key("power")
    p.wait_for(r"-- Install from sdcard", 60)
