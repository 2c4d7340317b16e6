// SPDX-License-Identifier: GPL-2.0
/*
 * emuboard: the emulated phone board's own driver, what a maker's kernel
 * gives the recovery on a real device.
 *
 *  - /proc/app_info, the board information with the "charge_flag" entry
 *    (1: the phone was switched on by plugging in a charger);
 *  - the power supplies "battery" (capacity, health, status, present),
 *    "usb" and "ac" (online), through the kernel's power-supply class;
 *  - the LED class devices "red", "green" and "blue";
 *  - /sys/touch_screen/update_firmware, the touch panel's firmware trigger
 *    (not with touch_panel=0: a board without the panel).
 *
 * The battery and charger values are module parameters, writable at run
 * time under /sys/module/emuboard/parameters/ (health and status take the
 * kernel's own words, e.g. "Over voltage"). Every change of a value, every
 * change of an LED's brightness, every blank and unblank of a framebuffer
 * and every write to the touch-panel trigger is recorded, with the time
 * since boot in microseconds, in debugfs (emuboard/events), one line each:
 *
 *     <usec> set <parameter> <value>
 *     <usec> led <name> <brightness>
 *     <usec> fb<N> blank <mode>
 *     <usec> touch_screen update_firmware <bytes written, escaped>
 *
 * debugfs also counts the reads of the supplies' values made by processes
 * (emuboard/reads: "capacity N", "health N", "online N"), so that the host
 * can tell that the program has looked at a value since it changed.
 *
 * The parameters' files exist from before the init runs until after the
 * exit has returned: a value written then is kept, and the power supplies
 * hear of it only while they are registered (board_lock, board_up).
 */
#include <linux/debugfs.h>
#include <linux/delay.h>
#include <linux/fb.h>
#include <linux/kobject.h>
#include <linux/leds.h>
#include <linux/math64.h>
#include <linux/module.h>
#include <linux/moduleparam.h>
#include <linux/mutex.h>
#include <linux/platform_device.h>
#include <linux/power_supply.h>
#include <linux/proc_fs.h>
#include <linux/sched.h>
#include <linux/seq_file.h>
#include <linux/slab.h>
#include <linux/spinlock.h>
#include <linux/string.h>
#include <linux/sysfs.h>
#include <linux/timekeeping.h>

/* ------------------------------------------------------------ event log */

#define EVENTS_SIZE (256 * 1024)

/* Static: parameters given at load time are recorded before the init runs. */
static DEFINE_SPINLOCK(events_lock);
static char events[EVENTS_SIZE];
// Bytes used in events, which is filled from the front and never wraps or is cleared. Changed
// under events_lock, so that a reader taking the lock sees whole lines only.
static size_t events_len;
static bool events_full;

// Formats the line on the stack and takes the lock just for the copy into events. It does not
// sleep or allocate, so callbacks such as led_set, which may be called in atomic context, can use
// it. With 5,000,123,456 ns since boot, an LED switched on gives "5000123 led red 1".
static __printf(1, 2) void record(const char *fmt, ...)
{
	char line[160];
	unsigned long flags;
	va_list args;
	int n;
	// 64-bit division goes through div_u64, as a 32-bit kernel has no plain operator for it.
	u64 usec = div_u64(ktime_get_boottime_ns(), 1000);

	n = scnprintf(line, sizeof(line), "%llu ", usec);
	va_start(args, fmt);
	// The extra byte held back is for the newline below: text too long for the buffer is cut, but
	// the line still ends properly. scnprintf and vscnprintf return what was really stored, so n
	// can be used as an index.
	n += vscnprintf(line + n, sizeof(line) - n - 1, fmt, args);
	va_end(args);
	line[n++] = '\n';

	spin_lock_irqsave(&events_lock, flags);
	// A line goes in whole or not at all. With 262130 of the 262144 bytes used, a line of 20 bytes
	// is dropped, while a later one of 14 bytes still fits exactly. After an overflow the log may
	// therefore have gaps before its last lines.
	if (events_len + n <= EVENTS_SIZE) {
		memcpy(events + events_len, line, n);
		events_len += n;
	} else {
		events_full = true;
	}
	spin_unlock_irqrestore(&events_lock, flags);
}

static int events_show(struct seq_file *m, void *v)
{
	unsigned long flags;
	size_t len;

	/* The log only grows: what was there when the read began is stable. */
	spin_lock_irqsave(&events_lock, flags);
	len = events_len;
	spin_unlock_irqrestore(&events_lock, flags);
	// Copied without the lock, so a long copy does not keep interrupts off. This relies on record
	// only appending: bytes below len are not written again.
	seq_write(m, events, len);
	if (events_full)
		seq_puts(m, "overflow\n");
	return 0;
}

static int events_open(struct inode *inode, struct file *file)
{
	// The buffer is sized for a full log, with a page to spare for the overflow line. With a
	// smaller one seq_file would throw the output away and run events_show again with a bigger
	// buffer.
	return single_open_size(file, events_show, NULL, EVENTS_SIZE + PAGE_SIZE);
}

static const struct file_operations events_fops = {
	.owner = THIS_MODULE,
	.open = events_open,
	.read = seq_read,
	.llseek = seq_lseek,
	.release = single_release,
};

/* ------------------------------------------------------------ parameters */

static int charge_flag;
// Read-only after loading and outside board_value_ops, so it gets no "set" line; emuboard_init
// puts its value in the "loaded" line instead.
module_param(charge_flag, int, 0444);
MODULE_PARM_DESC(charge_flag, "1: switched on by plugging in a charger (in /proc/app_info)");

/* The registered supplies, set and cleared under board_lock: NULL (and
 * board_up false) until the init has registered everything, and again from
 * the start of the exit. */
static DEFINE_MUTEX(board_lock);
static bool board_up;
static struct power_supply *battery_psy, *usb_psy, *ac_psy;

static int capacity = 50;
static int usb_online = 1;
static int ac_online;

/* The kernel's words (power_supply_sysfs.c), by enum value. */
static const char *const health_words[] = {
	[POWER_SUPPLY_HEALTH_UNKNOWN] = "Unknown",
	[POWER_SUPPLY_HEALTH_GOOD] = "Good",
	[POWER_SUPPLY_HEALTH_OVERHEAT] = "Overheat",
	[POWER_SUPPLY_HEALTH_DEAD] = "Dead",
	[POWER_SUPPLY_HEALTH_OVERVOLTAGE] = "Over voltage",
	[POWER_SUPPLY_HEALTH_UNSPEC_FAILURE] = "Unspecified failure",
	[POWER_SUPPLY_HEALTH_COLD] = "Cold",
	[POWER_SUPPLY_HEALTH_WATCHDOG_TIMER_EXPIRE] = "Watchdog timer expire",
	[POWER_SUPPLY_HEALTH_SAFETY_TIMER_EXPIRE] = "Safety timer expire",
	[POWER_SUPPLY_HEALTH_OVERCURRENT] = "Over current",
	[POWER_SUPPLY_HEALTH_CALIBRATION_REQUIRED] = "Calibration required",
	[POWER_SUPPLY_HEALTH_WARM] = "Warm",
	[POWER_SUPPLY_HEALTH_COOL] = "Cool",
	[POWER_SUPPLY_HEALTH_HOT] = "Hot",
	[POWER_SUPPLY_HEALTH_NO_BATTERY] = "No battery",
};
// The index of a word is the enum value that battery_get hands to the power-supply class, so
// entries must stay tied to their constants. A gap would be a null pointer, which ends the search
// for a word early.
static const char *const status_words[] = {
	[POWER_SUPPLY_STATUS_UNKNOWN] = "Unknown",
	[POWER_SUPPLY_STATUS_CHARGING] = "Charging",
	[POWER_SUPPLY_STATUS_DISCHARGING] = "Discharging",
	[POWER_SUPPLY_STATUS_NOT_CHARGING] = "Not charging",
	[POWER_SUPPLY_STATUS_FULL] = "Full",
};

static int health = POWER_SUPPLY_HEALTH_GOOD;
static int status = POWER_SUPPLY_STATUS_CHARGING;

/* A value parameter: its variable, its words (NULL for a number) and the
 * supply to tell about a change. */
struct board_value {
	int *value;
	const char *const *words;
	unsigned int nwords;
	struct power_supply **supply;
	// Inclusive limits for a number; unused when there are words, where being in the table is the
	// check.
	int min, max;
};

static int board_value_set(const char *text, const struct kernel_param *kp)
{
	const struct board_value *v = kp->arg;
	int n;

	if (v->words) {
		n = __sysfs_match_string(v->words, v->nwords, text);
		if (n < 0)
			return -EINVAL;
	} else if (kstrtoint(text, 10, &n) || n < v->min || n > v->max) {
		return -EINVAL;
	}
	WRITE_ONCE(*v->value, n);
	if (v->words)
		record("set %s %s", kp->name, v->words[n]);
	else
		record("set %s %d", kp->name, n);
	mutex_lock(&board_lock);
	if (board_up)
		power_supply_changed(*v->supply);
	mutex_unlock(&board_lock);
	return 0;
}

static int board_value_get(char *buffer, const struct kernel_param *kp)
{
	const struct board_value *v = kp->arg;
	int n = READ_ONCE(*v->value);

	if (v->words)
		return sysfs_emit(buffer, "%s\n", v->words[n]);
	return sysfs_emit(buffer, "%d\n", n);
}

static const struct kernel_param_ops board_value_ops = {
	.set = board_value_set,
	.get = board_value_get,
};

// Defines name##_value and a parameter called after the variable itself, so the variable's name is
// also what users see under parameters/ and in the log.
#define BOARD_NUMBER(name, supply, lo, hi)                                           \
	static struct board_value name##_value = { &name, NULL, 0, &supply, lo, hi }; \
	module_param_cb(name, &board_value_ops, &name##_value, 0644)
#define BOARD_WORD(name, supply, table)                                                        \
	static struct board_value name##_value = { &name, table, ARRAY_SIZE(table), &supply }; \
	module_param_cb(name, &board_value_ops, &name##_value, 0644)

BOARD_NUMBER(capacity, battery_psy, 0, 100);
MODULE_PARM_DESC(capacity, "battery capacity in percent");
BOARD_WORD(health, battery_psy, health_words);
MODULE_PARM_DESC(health, "battery health, in the kernel's words (Good, Dead, Over voltage, ...)");
BOARD_WORD(status, battery_psy, status_words);
MODULE_PARM_DESC(status, "battery status, in the kernel's words (Charging, Full, ...)");
BOARD_NUMBER(usb_online, usb_psy, 0, 1);
MODULE_PARM_DESC(usb_online, "1: USB power present");
BOARD_NUMBER(ac_online, ac_psy, 0, 1);
MODULE_PARM_DESC(ac_online, "1: mains power present");

/* ------------------------------------------------------------ power supplies */

static enum power_supply_property battery_props[] = {
	POWER_SUPPLY_PROP_STATUS,
	POWER_SUPPLY_PROP_HEALTH,
	POWER_SUPPLY_PROP_PRESENT,
	POWER_SUPPLY_PROP_CAPACITY,
};

static enum power_supply_property charger_props[] = {
	POWER_SUPPLY_PROP_ONLINE,
};

/* Reads of the values by processes (the kernel's own uevents left out). */
static atomic_t capacity_reads, health_reads, online_reads;

static void count_read(atomic_t *reads)
{
	if (!(current->flags & PF_KTHREAD))
		atomic_inc(reads);
}

static int reads_show(struct seq_file *m, void *v)
{
	seq_printf(m, "capacity %d\nhealth %d\nonline %d\n", atomic_read(&capacity_reads),
		   atomic_read(&health_reads), atomic_read(&online_reads));
	return 0;
}
DEFINE_SHOW_ATTRIBUTE(reads);

static int battery_get(struct power_supply *psy, enum power_supply_property psp,
		       union power_supply_propval *val)
{
	if (psp == POWER_SUPPLY_PROP_CAPACITY)
		count_read(&capacity_reads);
	else if (psp == POWER_SUPPLY_PROP_HEALTH)
		count_read(&health_reads);
	switch (psp) {
	case POWER_SUPPLY_PROP_STATUS:
		val->intval = READ_ONCE(status);
		return 0;
	case POWER_SUPPLY_PROP_HEALTH:
		val->intval = READ_ONCE(health);
		return 0;
	case POWER_SUPPLY_PROP_PRESENT:
		val->intval = READ_ONCE(health) != POWER_SUPPLY_HEALTH_NO_BATTERY;
		return 0;
	case POWER_SUPPLY_PROP_CAPACITY:
		val->intval = READ_ONCE(capacity);
		return 0;
	default:
		return -EINVAL;
	}
}

static int charger_get(struct power_supply *psy, enum power_supply_property psp,
		       union power_supply_propval *val)
{
	if (psp != POWER_SUPPLY_PROP_ONLINE)
		return -EINVAL;
	count_read(&online_reads);
	val->intval = READ_ONCE(*(int *)power_supply_get_drvdata(psy));
	return 0;
}

// The class links supplies by name, so this must stay equal to battery_desc.name.
static char *battery_supplicants[] = { "battery" };

static const struct power_supply_desc battery_desc = {
	.name = "battery",
	.type = POWER_SUPPLY_TYPE_BATTERY,
	.properties = battery_props,
	.num_properties = ARRAY_SIZE(battery_props),
	.get_property = battery_get,
};
static const struct power_supply_desc usb_desc = {
	.name = "usb",
	.type = POWER_SUPPLY_TYPE_USB,
	.properties = charger_props,
	.num_properties = ARRAY_SIZE(charger_props),
	.get_property = charger_get,
};
static const struct power_supply_desc ac_desc = {
	.name = "ac",
	.type = POWER_SUPPLY_TYPE_MAINS,
	.properties = charger_props,
	.num_properties = ARRAY_SIZE(charger_props),
	.get_property = charger_get,
};

// A non-null online marks a charger: it becomes the driver data that charger_get reads, and the
// supply is declared as feeding the battery. The battery passes NULL and gets neither. Failure
// comes back as an error pointer, not as null.
static struct power_supply *register_supply(struct device *parent, const struct power_supply_desc *desc,
					    int *online)
{
	struct power_supply_config cfg = { .drv_data = online };

	if (online) {
		cfg.supplied_to = battery_supplicants;
		cfg.num_supplicants = ARRAY_SIZE(battery_supplicants);
	}
	return power_supply_register(parent, desc, &cfg);
}

/* ------------------------------------------------------------ LEDs */

struct board_led {
	struct led_classdev cdev;
	// Starts at 0, so switching off an LED that was never lit is not logged.
	enum led_brightness last;
};

static struct board_led leds[] = {
	{ .cdev = { .name = "red" } },
	{ .cdev = { .name = "green" } },
	{ .cdev = { .name = "blue" } },
};

static void led_set(struct led_classdev *cdev, enum led_brightness value)
{
	struct board_led *led = container_of(cdev, struct board_led, cdev);

	/* The class calls this for every write; only changes are recorded. */
	if (value != led->last) {
		led->last = value;
		record("led %s %d", cdev->name, value);
	}
}

/* ------------------------------------------------------------ framebuffer */

static int fb_event(struct notifier_block *nb, unsigned long action, void *data)
{
	// For a blank event, data points to the mode as an int, where 0 means unblanked: "fb0 blank 0"
	// is the screen coming on.
	struct fb_event *event = data;

	/* Sent only once the framebuffer's driver has blanked or unblanked. */
	if (action == FB_EVENT_BLANK)
		record("fb%d blank %d", event->info->node, *(int *)event->data);
	return NOTIFY_OK;
}

static struct notifier_block fb_notifier = { .notifier_call = fb_event };

/* ------------------------------------------------------------ touch panel */

static bool touch_panel = true;
module_param(touch_panel, bool, 0444);
MODULE_PARM_DESC(touch_panel, "0: a board without a touch panel (no /sys/touch_screen)");

static struct kobject *touch_screen;
// Keeps firmware_request and its length in step, so that a read cannot pair the bytes of one write
// with the length of another.
static DEFINE_MUTEX(firmware_lock);
static char firmware_request[64];
static size_t firmware_request_len;

static ssize_t update_firmware_show(struct kobject *kobj, struct kobj_attribute *attr, char *buf)
{
	ssize_t n;

	mutex_lock(&firmware_lock);
	// Escaped because the bytes may be anything and have no terminator: the two bytes of "echo 1"
	// show as 1\n on a single line. Even 64 bytes of four characters each stay far below a page.
	n = sysfs_emit(buf, "%*pE\n", (int)firmware_request_len, firmware_request);
	mutex_unlock(&firmware_lock);
	return n;
}

static ssize_t update_firmware_store(struct kobject *kobj, struct kobj_attribute *attr, const char *buf,
				     size_t count)
{
	size_t n = min(count, sizeof(firmware_request));

	mutex_lock(&firmware_lock);
	memcpy(firmware_request, buf, n);
	firmware_request_len = n;
	mutex_unlock(&firmware_lock);
	// Logs from buf, not from firmware_request, which another writer may have replaced once the
	// mutex is released.
	record("touch_screen update_firmware %*pE", (int)n, buf);
	// Claims the whole write even when just the first 64 bytes were kept. Returning n would make a
	// typical writer send the rest as a second request.
	return count;
}

static struct kobj_attribute update_firmware_attr = __ATTR_RW_MODE(update_firmware, 0644);

/* ------------------------------------------------------------ /proc/app_info */

static int app_info_show(struct seq_file *m, void *v)
{
	seq_puts(m, "board_id:\nemuboard\n");
	// Each entry is a name with a colon on one line and its value on the next, so a parser has to
	// read the line after "charge_flag:".
	seq_printf(m, "charge_flag:\n%d\n", charge_flag);
	return 0;
}

/* ------------------------------------------------------------ module */

/* Test instruments: hold the init in a failure (its last supply refused)
 * or the exit after its teardown for this many milliseconds, so that the
 * board can write the parameters in those windows. */
static unsigned int fail_init_ms;
module_param(fail_init_ms, uint, 0644);
MODULE_PARM_DESC(fail_init_ms, "test: the init fails at its last power supply and waits this long before it unwinds");
static unsigned int exit_hold_ms;
module_param(exit_hold_ms, uint, 0644);
MODULE_PARM_DESC(exit_hold_ms, "test: the exit waits this long after its teardown");

static struct platform_device *board;
static struct proc_dir_entry *app_info;
static struct dentry *debug_dir;

static int __init emuboard_init(void)
{
	struct power_supply *battery, *usb, *ac;
	int i, err;

	board = platform_device_register_simple("emuboard", -1, NULL, 0);
	if (IS_ERR(board))
		return PTR_ERR(board);

	app_info = proc_create_single("app_info", 0444, NULL, app_info_show);
	if (!app_info) {
		err = -ENOMEM;
		goto err_board;
	}

	/* An instrument: the board works without it. */
	debug_dir = debugfs_create_dir("emuboard", NULL);
	debugfs_create_file("events", 0444, debug_dir, NULL, &events_fops);
	debugfs_create_file("reads", 0444, debug_dir, NULL, &reads_fops);

	battery = register_supply(&board->dev, &battery_desc, NULL);
	if (IS_ERR(battery)) {
		err = PTR_ERR(battery);
		goto err_debugfs;
	}
	usb = register_supply(&board->dev, &usb_desc, &usb_online);
	if (IS_ERR(usb)) {
		err = PTR_ERR(usb);
		goto err_battery;
	}
	ac = fail_init_ms ? ERR_PTR(-ENODEV) : register_supply(&board->dev, &ac_desc, &ac_online);
	if (IS_ERR(ac)) {
		err = PTR_ERR(ac);
		if (fail_init_ms)
			msleep(fail_init_ms);
		goto err_usb;
	}

	for (i = 0; i < ARRAY_SIZE(leds); i++) {
		leds[i].cdev.max_brightness = 1;
		leds[i].cdev.brightness_set = led_set;
		err = led_classdev_register(&board->dev, &leds[i].cdev);
		if (err)
			goto err_leds;
	}

	err = fb_register_client(&fb_notifier);
	if (err)
		goto err_leds;

	if (touch_panel) {
		touch_screen = kobject_create_and_add("touch_screen", NULL);
		if (!touch_screen) {
			err = -ENOMEM;
			goto err_fb;
		}
		err = sysfs_create_file(touch_screen, &update_firmware_attr.attr);
		if (err)
			goto err_touch_screen;
	}

	mutex_lock(&board_lock);
	battery_psy = battery;
	usb_psy = usb;
	ac_psy = ac;
	board_up = true;
	mutex_unlock(&board_lock);
	record("loaded charge_flag %d", charge_flag);
	return 0;

err_touch_screen:
	kobject_put(touch_screen);
	touch_screen = NULL;
err_fb:
	fb_unregister_client(&fb_notifier);
err_leds:
	while (i--)
		led_classdev_unregister(&leds[i].cdev);
	power_supply_unregister(ac);
err_usb:
	power_supply_unregister(usb);
err_battery:
	power_supply_unregister(battery);
err_debugfs:
	debugfs_remove_recursive(debug_dir);
	debug_dir = NULL;
	proc_remove(app_info);
	app_info = NULL;
err_board:
	platform_device_unregister(board);
	board = NULL;
	return err;
}

static void __exit emuboard_exit(void)
{
	struct power_supply *battery, *usb, *ac;
	int i;

	mutex_lock(&board_lock);
	board_up = false;
	battery = battery_psy;
	usb = usb_psy;
	ac = ac_psy;
	battery_psy = usb_psy = ac_psy = NULL;
	mutex_unlock(&board_lock);

	if (touch_screen) {
		kobject_put(touch_screen);
		touch_screen = NULL;
	}
	fb_unregister_client(&fb_notifier);
	for (i = ARRAY_SIZE(leds); i--;)
		led_classdev_unregister(&leds[i].cdev);
	power_supply_unregister(ac);
	power_supply_unregister(usb);
	power_supply_unregister(battery);
	debugfs_remove_recursive(debug_dir);
	debug_dir = NULL;
	proc_remove(app_info);
	app_info = NULL;
	platform_device_unregister(board);
	board = NULL;
	if (exit_hold_ms)
		msleep(exit_hold_ms);
}

module_init(emuboard_init);
module_exit(emuboard_exit);
MODULE_DESCRIPTION("The emulated phone board: app_info, battery, chargers, LEDs, touch-panel trigger");
MODULE_LICENSE("GPL");
