/* The decisions of the ramdisk's /init that need no kernel: which kernel
 * command-line words go to a module, what a kernel uevent says, and which
 * link in /dev names a device. Plain C that calls nothing, so that the init
 * (on musl) and the host tests share it. */
#ifndef RECOVERY_INIT_RULES_H
#define RECOVERY_INIT_RULES_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The parameters of the module in `module_file` ("snd-foo.ko", or a path
 * ending in it) among the words of the kernel command line `cmdline`
 * (`length` bytes, not NUL-terminated): every word "MODULE.PARAM=VALUE" or
 * "MODULE.FLAG" whose MODULE names that module, where "-" and "_" are the
 * same character (as the kernel treats them), copied without "MODULE." and
 * separated by blanks into `out`, NUL-terminated. A word in double quotes
 * ("snd.name=\"a b\"") is one word. Returns the length written, or -1 when
 * `out_size` is too small (then `out` holds the empty text). */
int init_module_params(const char* cmdline, size_t length, const char* module_file,
                       char* out, size_t out_size);

/* One kernel uevent: the fields the init uses, each pointing into the
 * message, or null when the message lacks them. */
struct init_uevent {
  const char* action;     /* "add", "remove", "change", ... */
  const char* subsystem;  /* "block", "graphics", "mtd", ... */
  const char* devname;    /* the node below /dev: "mmcblk0p6", "input/event0" */
};

/* Parses a kernel uevent message ("ACTION@DEVPATH" then NUL-separated
 * KEY=VALUE fields, `length` bytes). Returns 0, or -1 for a message that is
 * not a kernel uevent (such as udev's own "libudev" messages). */
int init_uevent_parse(const char* message, size_t length, struct init_uevent* event);

/* The links of the block device `devname` under the board's names: `names`
 * is the text of /etc/init.names (`names_length` bytes; lines
 * "KERNEL PHONE", "#" comments), where the disk KERNEL is also called PHONE
 * and its partition N (KERNEL followed by N, or by "p" and N) PHONE"p"N when
 * PHONE ends in a digit, else PHONE followed by N. `index` picks the link:
 * 0 is the kernel's own name, 1 and up the board's; returns 1 with the link
 * name (below /dev/block) in `out`, or 0 when there is no such link. */
int init_block_link(const char* devname, const char* names, size_t names_length, int index,
                    char* out, size_t out_size);

/* The link in /dev that names the device of a uevent of `subsystem` with
 * node `devname`, for every subsystem but block: "graphics/fbN" for a
 * framebuffer "fbN", "mtd/mtdN" for a writable MTD partition "mtdN" (not
 * the read-only "mtdNro"). Returns 1 with the path below /dev in `out`, or 0
 * when the device gets no link. */
int init_class_link(const char* subsystem, const char* devname, char* out, size_t out_size);

#ifdef __cplusplus
}
#endif

#endif
