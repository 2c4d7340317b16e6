"""The charging mode and the board's files on the emulated phone.

The board's own driver (phone/board-driver/emuboard.c, built by phone.py
against Debian's headers for the phone's kernel) gives the program what a
maker's kernel gives it: /proc/app_info with the charge flag (the kernel
command line's emuboard.charge_flag), the power supplies battery, usb and
ac through the kernel's power-supply class, the LED class devices red,
green and blue, and /sys/touch_screen/update_firmware. It records every LED
change, every blank and unblank of the framebuffer and every write to the
touch-panel trigger with its time in debugfs (emuboard/events).

The host reaches the board through the second serial port (ttyAMA1, a unix
socket here): the board script sets the driver's values, returns its event
record and reads files on request (see phone/init.board).
"""

import os
import re
import struct
import tempfile
import time

import phone
from harness import Board, check, golden_menu, wait_menu  # noqa: F401  (Board: for the benchmarks)
from phone import Failure, HEIGHT, P_MISC, WIDTH

HERE = os.path.dirname(os.path.abspath(__file__))
LEVELS = ["level%d" % i for i in range(6)]
# The LED colours by capacity: (lowest capacity, red, green, blue).
LED_TABLE = [(90, 0, 1, 0), (10, 1, 1, 0), (-1, 1, 0, 0)]


def boot(ctx, emmc, initrd, card=None, append=""):
    """A phone with the board's line on its second serial port; returns
    (phone, board)."""
    p = ctx.boot(emmc, initrd, card=card, append=append, board=True)
    return p, p.board


def charging_boot(ctx, emmc=None, **values):
    """A start with the charge flag 1 and the board's values (capacity,
    health, ...) given at load time; waits until the charging mode runs."""
    emmc = emmc or ctx.emmc()
    args = ["emuboard.charge_flag=1"] + ["emuboard.%s=%s" % kv for kv in sorted(values.items())]
    p, board = boot(ctx, emmc, ctx.initrd(), append=" ".join(args))
    p.wait_for(r"E:power_charge flag from app_info is: 1", 120)
    p.wait_for(r"E:recovery: charge_flag=1", 30)
    return p, board, emmc


# ---------------------------------------------------------------- what the phone shows

# Where the program draws a battery image: centred on the panel.
IMAGE_W, IMAGE_H = 120, 200
BOX = ((WIDTH - IMAGE_W) // 2, (HEIGHT - IMAGE_H) // 2,
       (WIDTH - IMAGE_W) // 2 + IMAGE_W, (HEIGHT - IMAGE_H) // 2 + IMAGE_H)


def _box(rgb):
    left, top, right, _ = BOX
    return b"".join(rgb[(y * WIDTH + left) * 3:(y * WIDTH + right) * 3] for y in range(top, BOX[3]))


class Levels:
    """Tells which battery image a screenshot shows, by the least mean
    difference from the ramdisk's own images (RGB 565 values)."""

    def __init__(self, ramdisk):
        self.images = []
        with tempfile.TemporaryDirectory() as t:
            for name in LEVELS:
                path = os.path.join(t, name + ".png")
                with open(path, "wb") as f:
                    f.write(phone.ramdisk_file(ramdisk, "res/images/%s.png" % name))
                w, h, rgb = phone.read_png(path)
                check((w, h) == (IMAGE_W, IMAGE_H), "%s is %dx%d" % (name, w, h))
                self.images.append(phone.as_565(rgb))

    def which(self, rgb):
        """The image's index, or None when no image is clearly nearest."""
        shown = phone.as_565(_box(rgb))
        d = []
        for img in self.images:
            d.append(sum(abs(a - b) for a, b in zip(shown[::7], img[::7])) / (len(shown) // 7))
        best = min(range(len(d)), key=d.__getitem__)
        second = min(v for i, v in enumerate(d) if i != best)
        return best if d[best] < 4 and second > 3 * d[best] + 2 else None


def frames(p, seconds, every=0.2, until=None):
    """Screenshots for `seconds`: [(host time, rgb)] of each change. With
    until, ends as soon as until(pictures so far) holds, and fails when it
    does not within `seconds`."""
    out = []
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        _, _, rgb = p.screendump(None)
        if not out or rgb != out[-1][1]:
            out.append((time.monotonic(), rgb))
            if until and until(out):
                return out
        time.sleep(every)
    if until:
        p.fail("the panel did not show what was awaited within %d s (%d pictures)" % (seconds, len(out)))
    return out


def wait_image(p, levels, timeout=60):
    """Waits until the panel shows a battery image; returns its index."""
    deadline = time.monotonic() + timeout
    while True:
        _, _, rgb = p.screendump(None)
        n = levels.which(rgb)
        if n is not None:
            return n
        if time.monotonic() > deadline:
            p.fail("no battery image on the panel")
        time.sleep(0.2)


def wait_event(p, board, kind, name, value=None, since=0.0, timeout=30):
    """Waits until the driver has recorded the event (at or after `since`,
    guest seconds since boot); returns its time."""
    deadline = time.monotonic() + timeout
    while True:
        for t, k, n, v in board.events():
            if t >= since and k == kind and n == name and (value is None or v == str(value)):
                return t
        if time.monotonic() > deadline:
            p.fail("the driver never recorded %s %s %s" % (kind, name, value))
        time.sleep(0.3)


def wait_leds(p, board, colour, timeout=30):
    """Waits until the LED class last set the LEDs to colour (red, green,
    blue); gives the driver's record."""
    deadline = time.monotonic() + timeout
    while True:
        events = board.events()
        if led_state_at(events, float("inf")) == colour:
            return events
        if time.monotonic() > deadline:
            p.fail("the LEDs never showed (red, green, blue) %s: %s" % (colour, led_state_at(events, float("inf"))))
        time.sleep(0.2)


def led_state_at(events, t):
    """(red, green, blue) as the LED class last set them before time t."""
    state = {"red": 0, "green": 0, "blue": 0}
    for when, kind, name, value in events:
        if when < t and kind == "led":
            state[name] = int(value)
    return (state["red"], state["green"], state["blue"])


def led_colour(capacity):
    for lowest, r, g, b in LED_TABLE:
        if capacity >= lowest:
            return (r, g, b)
    return LED_TABLE[-1][1:]


def vendor_record(emmc):
    """magic, which_parti, disable_charge, reserved of the misc partition's
    vendor record."""
    raw = phone.Image(emmc).read(P_MISC, 0, 20)
    return (raw[:8],) + struct.unpack("<iii", raw[8:20])


# ---------------------------------------------------------------- scenarios

def _differs_in_image_only(a, b):
    box = phone.diff_box(a, b, WIDTH)
    return box is None or (box[0] >= BOX[0] and box[1] >= BOX[1] and box[2] <= BOX[2] and box[3] <= BOX[3])


def scenario_charging_animation(ctx):
    """Charge flag 1: the battery animation steps through its six images
    once a second, each picture differing from the last in the battery
    image only, and the LED class sees the LEDs follow the capacity table
    as the capacity changes."""
    ctx.setup()
    levels = Levels(ctx.ramdisk)
    p, board, _ = charging_boot(ctx)
    wait_image(p, levels)
    shots = frames(p, 60, until=lambda shots: len(shots) >= 9)
    for i, (_, rgb) in enumerate(shots):
        phone.write_png(ctx.path("frame%d.png" % i), WIDTH, HEIGHT, rgb)
    shown = [levels.which(rgb) for _, rgb in shots]
    print("images shown: %s" % shown)
    check(None not in shown, "a picture shows no battery image clearly: %s" % shown)
    for (_, a), (_, b) in zip(shots, shots[1:]):
        check(_differs_in_image_only(a, b), "a step changed %s, outside the battery image %s"
              % (phone.diff_box(a, b, WIDTH), BOX))
    steps = list(zip(shown, shown[1:]))
    check(all(b == (a + 1) % 6 for a, b in steps), "the images do not advance one by one: %s" % shown)
    gaps = sorted(b[0] - a[0] for a, b in zip(shots[1:], shots[2:]))
    print("seconds between steps: %s" % ", ".join("%.2f" % g for g in gaps))
    check(0.6 <= gaps[len(gaps) // 2] <= 1.5, "the animation does not step once a second: %s" % gaps)

    # The capacity table, its edges included, as the LED class saw it.
    # Each capacity is held until the LEDs show its colour.
    capacities = [50, 95, 9, 10, 89, 90, 100, 0, 60]
    wait_leds(p, board, led_colour(capacities[0]))
    for c in capacities[1:]:
        board.set("capacity", c)
        events = wait_leds(p, board, led_colour(c))
    sets = [(t, int(v)) for t, k, n, v in events if k == "set" and n == "capacity"]
    check([c for _, c in sets] == capacities[1:], "capacity changes recorded: %s" % sets)
    periods = [(min(t for t, k, _, _ in events if k == "led"), capacities[0])] + sets
    for i, (_, c) in enumerate(periods):
        end = periods[i + 1][0] if i + 1 < len(periods) else float("inf")
        got = led_state_at(events, end)
        check(got == led_colour(c), "capacity %d: LEDs (red, green, blue) %s, not %s"
              % (c, got, led_colour(c)))
    writes = [e for e in events if e[1] == "led"]
    print("LED changes seen by the LED class: %d" % len(writes))


def scenario_charging_full(ctx):
    """Capacity 100: the animation stops on the full image; at 99 it starts
    again from the first image."""
    ctx.setup()
    levels = Levels(ctx.ramdisk)
    p, board, _ = charging_boot(ctx, capacity=100)
    wait_image(p, levels)
    shots = frames(p, 4)
    shown = [levels.which(rgb) for _, rgb in shots]
    phone.write_png(ctx.path("full.png"), WIDTH, HEIGHT, shots[-1][1])
    check(shown == [5], "at capacity 100 the panel showed %s, not the full image (5) alone" % shown)
    board.set("capacity", 99)
    shots = frames(p, 30, until=lambda shots: levels.which(shots[-1][1]) == 1)
    shown = [levels.which(rgb) for _, rgb in shots]
    print("images after 99: %s" % shown)
    check(shown[:3] == [5, 0, 1] or shown[:2] == [0, 1],
          "at 99 the animation did not start again from the first image: %s" % shown)


def scenario_charging_unplugged(ctx):
    """Mains power alone keeps the charging mode going; with USB and mains
    both offline the program says "charge is disconnect" and the phone
    really powers off."""
    ctx.setup()
    p, board, _ = charging_boot(ctx)
    board.set("ac_online", 1)
    board.set("usb_online", 0)
    check(board.read("/sys/class/power_supply/usb/online") == "0\n", "usb/online does not read 0")
    board.wait_reads("online", 4)        # the program has looked at both chargers twice since
    check(p.proc.poll() is None and not p.seen(r"charge is disconnect"),
          "the phone went off with mains power present")
    board.set_last("ac_online", 0)
    p.wait_for(r"E:charge is disconnect, system will power down!", 30)
    check(p.wait_exit(30) == "poweroff", "the unplugged phone did not power off")


def scenario_charging_health(ctx):
    """Battery health in the kernel's words: "Over voltage" lets the
    charging go on, "Dead" gives the "battery is removed" line and a real
    power-off."""
    ctx.setup()
    p, board, _ = charging_boot(ctx)
    board.set("health", "Over voltage")
    check(board.read("/sys/class/power_supply/battery/health") == "Over voltage\n",
          "the kernel does not report the health \"Over voltage\"")
    board.wait_reads("health", 2)        # the program has looked at the health twice since
    check(p.proc.poll() is None and not p.seen(r"battery is removed"),
          "the phone went off with the health \"Over voltage\"")
    board.set_last("health", "Dead")
    p.wait_for(r"E:battery is removed, system will power down!", 30)
    check(p.wait_exit(30) == "poweroff", "the phone with a dead battery did not power off")


def scenario_charging_display(ctx):
    """The display goes off through the framebuffer driver more than 10 s
    after the last key (the panel stops showing the animation) and comes
    back on with a volume key."""
    ctx.setup()
    p, board, _ = charging_boot(ctx)
    start = wait_event(p, board, "led", "red", 1)
    off = wait_event(p, board, "fb0", "blank", 4, timeout=40)
    print("display off %.1f s after the charging mode started" % (off - start))
    check(10 <= off - start <= 13, "the display went off %.1f s after the start, not after 10 s"
          % (off - start))
    time.sleep(0.5)
    blank = frames(p, 3.5)
    phone.write_png(ctx.path("off.png"), WIDTH, HEIGHT, blank[-1][1])
    check(len(blank) == 1, "the blanked panel still shows the animation (%d pictures)" % len(blank))
    p.key("volumeup")
    on = wait_event(p, board, "fb0", "blank", 0, since=off, timeout=10)
    check(not p.seen(r"active fb swap failed"), "a display switch failed")
    back = frames(p, 30, until=lambda shots: len(shots) >= 2)
    phone.write_png(ctx.path("on-again.png"), WIDTH, HEIGHT, back[-1][1])
    check(len(back) >= 2, "the panel does not show the animation again after the volume key")
    off2 = wait_event(p, board, "fb0", "blank", 4, since=on, timeout=20)
    check(10 <= off2 - on <= 13, "after the key the display went off %.1f s later" % (off2 - on))


def scenario_charging_power_key(ctx):
    """A short press of the power key changes nothing; held for more than a
    second it sets disable_charge in the misc partition's vendor record and
    the phone really restarts."""
    ctx.setup()
    p, board, emmc = charging_boot(ctx)
    wait_event(p, board, "led", "red", 1)
    p.key("power", hold_ms=100)
    time.sleep(2.5)
    check(p.proc.poll() is None, "a short press of the power key ended the charging mode")
    check(vendor_record(emmc)[2] == 0, "disable_charge set by a short press")
    p.key("power", hold_ms=3000)
    check(p.wait_exit(30) == "restart", "holding the power key did not restart the phone")
    record = vendor_record(emmc)
    check(record == (b"MISC!!!!", 0, 1, 0), "vendor record after the restart: %r" % (record,))


def scenario_touch_panel_update(ctx):
    """The menu's touch-panel action with a card present: the panel's
    driver receives the request "2" and the screen shows the line asking
    to check the firmware on the card. A normal start reads the charge
    flag from the board's /proc/app_info."""
    ctx.setup()
    card = ctx.card({"readme.txt": b"no firmware here\n"})
    p, board = boot(ctx, ctx.emmc(), ctx.initrd(), card=card)
    menu = wait_menu(p, ctx, "menu")
    check(p.seen(r"E:recovery: charge_flag=0"), "the normal start did not read the charge flag 0")
    check(not p.seen(r"read charge_flag error"), "the charge flag could not be read")
    p.keys("volumedown", "volumedown", "volumedown", "volumedown")
    item = p.wait_screen_settled(changed_from=menu, name="menu-item4")
    p.key("power")
    p.wait_for(r"-- updat the tp firmware", 60)
    p.wait_for(r"E:please check the firmware in your sdcard!", 60)
    check(board.read("/sys/touch_screen/update_firmware") == "2\n", "the driver holds %r"
          % board.read("/sys/touch_screen/update_firmware"))
    writes = [e for e in board.events() if e[1] == "touch_screen"]
    check([e[3] for e in writes] == ["2"], "the driver saw the writes %s" % writes)
    after = wait_menu(p, ctx, "after-request")
    box = phone.diff_box(item, after, WIDTH)
    _, end = golden_menu(ctx)
    check(box is not None and box[3] > end, "the request's lines are not on the screen (%s)" % box)
    p.key("power")
    check(p.wait_exit(60) == "restart", "reboot from the menu failed")



def scenario_board_driver_reload(ctx):
    """The board's driver unloaded, loaded with an init that fails at its
    last power supply, and loaded again, while another process writes its
    parameters all along: no write reaches a supply that is not registered
    (the kernel reports no fault), the failed load leaves nothing behind,
    and the driver loaded again gives /proc/app_info, the supplies and its
    event record in debugfs."""
    ctx.setup()
    p = ctx.boot(ctx.emmc(), ctx.initrd(), append="phone.board_reload=1")
    p.wait_for(r"PHONE: board reload done", 120)
    log = p.text()
    p.kill()
    faults = re.findall(r"(?m)^.*(?:Unable to handle|Internal error|BUG:|Oops|Segmentation fault|Killed).*$", log)
    check(not faults, "the kernel reported faults:\n" + "\n".join(faults))
    unloaded = re.search(r"PHONE: board unloaded status (\d+) (.*)", log)
    check(unloaded and unloaded.group(1) == "0", "the driver was not unloaded: %s" % (unloaded and unloaded.group(0)))
    check(unloaded.group(2).count("No such") == 2, "the unloaded driver left %s" % unloaded.group(2))
    failed = re.search(r"PHONE: failing load status (\d+) (.*)", log)
    check(failed and failed.group(1) != "0", "the load with a failing init succeeded: %s" % (failed and failed.group(0)))
    check(failed.group(2).count("No such") == 2, "the failed load left %s" % failed.group(2))
    check(re.search(r"PHONE: board loaded again status 0", log), "the driver did not load again")
    check(re.search(r"PHONE: board app_info board_id: emuboard charge_flag: 0", log), "no /proc/app_info after the reload")
    check(re.search(r"PHONE: board supplies ac battery usb capacity=50", log), "the supplies after the reload: %s"
          % re.search(r"PHONE: board supplies.*", log))
    check(re.search(r"PHONE: board events \d+ \d+ set capacity 77", log), "the event record after the reload: %s"
          % re.search(r"PHONE: board events.*", log))
