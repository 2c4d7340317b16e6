// The fake kernel: the test implementation of src/platform/platform.h.
//
// It keeps a temporary system root and makes the kernel's visible state
// consistent with what the fake calls did: mount and umount rewrite the
// root's "/proc/mounts"; a block device is a regular file; the framebuffer is
// a regular file whose screen information the fake ioctls answer; an input
// device is a FIFO; reboot and power-off are recorded, never performed; the
// shell runs a handler the test installs; the clock can be driven by the
// test. Any call can be made to fail, and the power can be cut at the Nth
// storage-changing call.
#pragma once

#include <errno.h>
#include <stdint.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

// ---- the system root ------------------------------------------------------------

// Creates a fresh, empty system root (with "/proc/mounts", "/tmp", "/dev/block",
// "/dev/graphics", "/dev/input", "/res", "/etc", "/sys") and forgets every
// recorded call, fault, handler, property and log line.
void fake_kernel_reset();
// Removes the system root from the host.
void fake_kernel_cleanup();
const std::string& fake_root();
// The host path of a path inside the system root.
std::string fake_host_path(const std::string& path);

bool fake_write_file(const std::string& path, const std::string& content, int mode = 0644);
std::string fake_read_file(const std::string& path);
// Reads the whole of a host file (a path outside the system root) into
// *content; false, with *content empty, when it cannot be opened.
bool fake_read_host_file(const std::string& host_path, std::string* content);
bool fake_file_exists(const std::string& path);
bool fake_mkdirs(const std::string& path);
// A block device: a regular file of `size` bytes, each `fill`.
bool fake_make_block_device(const std::string& path, size_t size, uint8_t fill = 0);

// ---- failures ---------------------------------------------------------------------

enum FakeCall {
  FAKE_OPEN, FAKE_FOPEN, FAKE_OPENDIR, FAKE_STAT, FAKE_READ, FAKE_WRITE, FAKE_LSEEK,
  FAKE_FSYNC, FAKE_FTRUNCATE, FAKE_CLOSE, FAKE_MKDIR, FAKE_RMDIR, FAKE_UNLINK,
  FAKE_RENAME, FAKE_CHMOD, FAKE_CHOWN, FAKE_SYMLINK, FAKE_UTIMES, FAKE_MOUNT,
  FAKE_UMOUNT, FAKE_IOCTL, FAKE_MMAP, FAKE_SYSTEM, FAKE_REBOOT, FAKE_EXEC,
  FAKE_MPROTECT, FAKE_CACHEFLUSH,  // code memory: no path
  FAKE_THREAD,                     // thread creation: no path
  FAKE_PIPE, FAKE_FORK, FAKE_WAIT,  // child processes: no path
  FAKE_POLL,  // one fault at a time, on any descriptors (path_contains unused)
  FAKE_FADVISE,
};

struct FakeFault {
  FakeCall call;
  std::string path_contains;  // only calls on a path (or a descriptor opened
                              // on a path) containing this text; "" = any
  int error = EIO;            // errno of the failure
  int skip = 0;               // let this many matching calls pass first
  int times = 1;              // then fail this many (-1: for ever)
  long short_len = -1;        // read/write only: transfer at most this many
                              // bytes instead of failing
  unsigned long request = 0;  // ioctl only: the request to fail (0: any)
};
void fake_inject(const FakeFault& fault);
void fake_clear_faults();

// ---- a medium that reads back other bytes --------------------------------------------
// Reads of a descriptor opened on `path` return `bytes` (from the
// descriptor's position, which they advance) instead of what the file holds,
// while a mapping of the file still shows the file: a card or file system
// that serves a second read other bytes than the first. An empty `path` ends
// it; fake_kernel_reset does too.
void fake_serve_reads(const std::string& path, const std::string& bytes);

// ---- free space and the page cache ------------------------------------------------
// sys_free_bytes answers `bytes` for every path (-1: the host's own figure);
// fake_kernel_reset sets -1.
void fake_set_free_bytes(long long bytes);
// A write cache on the block devices ("/dev/block/..."): at a power cut the
// writes since the device's last sys_fsync (or sys_sync) are lost, all of
// them or every other one (later writes reached storage before earlier
// ones). FAKE_CACHE_OFF (the reset's) writes through.
enum { FAKE_CACHE_OFF = 0, FAKE_CACHE_LOSES_ALL = 1, FAKE_CACHE_LOSES_EVERY_OTHER = 2 };
void fake_set_write_cache(int mode);

// ---- a medium that cannot read a page ---------------------------------------------
// The medium under `path` fails to read the page that holds byte `offset`, as
// a card with a bad sector does: every mapping of the file made with
// sys_mmap, now or later, faults there (SIGBUS) though the file keeps its
// size, and sys_read of a descriptor opened on `path` stops short of the
// page and fails with EIO on it. An empty `path` ends it (mappings made
// meanwhile keep the fault); fake_kernel_reset does too.
void fake_read_error(const std::string& path, off_t offset);

// ---- a page cache that storage did not keep -------------------------------------------
// Storage under every path containing `path_contains` keeps `kept` instead
// of what was written: reads still give what was written (the page cache)
// until the descriptor's pages are dropped (sys_fadvise POSIX_FADV_DONTNEED),
// and from then on give `kept` (from the descriptor's position, which they
// advance) until the path is written again. An empty `path_contains` ends
// it; fake_kernel_reset does too.
void fake_storage_keeps(const std::string& path_contains, const std::string& kept);
// Calls of sys_fadvise with POSIX_FADV_DONTNEED so far.
long fake_cache_drops();

// ---- call hook ----------------------------------------------------------------------
// Called on the calling thread at every platform call that can be failed,
// before the call does its work, with the call and its path (or the path its
// descriptor was opened on). The hook's own platform calls are not passed to
// it. An empty function removes it; fake_kernel_reset does too.
void fake_set_call_hook(std::function<void(FakeCall call, const std::string& path)> hook);

// ---- power cuts -----------------------------------------------------------------------

enum { FAKE_EXIT_RESTART = 42, FAKE_EXIT_POWER_OFF = 43, FAKE_EXIT_POWER_CUT = 44 };
// Storage-changing calls: writes (not to the console or a FIFO), opens that
// create or truncate, fopen for writing, ftruncate, mkdir, rmdir, unlink,
// rename, chmod, chown, symlink, utimes, mount, umount, system, and the MTD
// requests that erase a block or mark it bad.
long fake_storage_calls();
// The process ends with _exit(FAKE_EXIT_POWER_CUT) at the start of the nth
// storage-changing call from now (1-based); 0 disarms.
void fake_power_cut_at(long n);

// ---- recorded kernel calls ---------------------------------------------------------------

// Every reboot request in order (LINUX_REBOOT_CMD_RESTART, ..._POWER_OFF).
std::vector<int> fake_reboots();
// When set, a reboot request ends the process with FAKE_EXIT_RESTART or
// FAKE_EXIT_POWER_OFF instead of returning (for code that never returns).
void fake_set_reboot_exits(bool exits);
// Mounts: "source target type" as the calls gave them.
std::vector<std::string> fake_mount_calls();
// The flags of each mount call, in the same order.
std::vector<unsigned long> fake_mount_flags();
// The data (options text) of each mount call, in the same order ("" for none).
std::vector<std::string> fake_mount_options();
std::vector<std::string> fake_umount_calls();
// Adds a line to "/proc/mounts" as if the kernel had mounted it.
void fake_add_mount(const std::string& source, const std::string& target, const std::string& type);
int fake_sync_count();

// The shell. The default handler records the command and returns 0.
void fake_set_system_handler(std::function<int(const std::string& command)> handler);
std::vector<std::string> fake_system_commands();

// Calls of sys_poll so far.
long fake_poll_calls();

// ---- platform services ------------------------------------------------------------------

void fake_set_property(const std::string& key, const std::string& value);
// Lines "P/tag: text" as platform_log wrote them (P is I, E or F).
std::vector<std::string> fake_log_lines();

// The clock. Disabled: real time. Enabled: sys_now_us and sys_time follow a
// virtual clock, and sys_usleep blocks until the test has advanced it past
// the sleeper's deadline.
void fake_clock_enable(int64_t start_us = 1000000, time_t wall_seconds = 0);
void fake_clock_advance(int64_t microseconds);
// Waits (really) until at least `n` threads sleep on the virtual clock.
bool fake_clock_wait_sleepers(int n, int timeout_ms = 5000);
// Waits (really) until every sleeper whose deadline has passed has woken
// and at least `n` threads sleep again: after fake_clock_advance, the point
// where the woken threads have done their work.
bool fake_clock_settle(int n, int timeout_ms = 5000);

// ---- framebuffer, console and input ------------------------------------------------------

struct FakeFbConfig {
  int xres = 480;
  int yres = 800;
  int bpp = 16;                 // 16 (RGB 565) or 32
  int pages_in_memory = 2;      // screens the mapping holds
  bool keep_yres_virtual = false;  // driver ignores a new yres_virtual
  int line_padding = 0;         // extra bytes at the end of each line
  // The kernel's framebuffer core refuses FBIOBLANK levels above
  // FB_BLANK_POWERDOWN (EINVAL); a maker's driver may take more.
  bool kernel_blank_levels = false;
  // 32 bpp only: bit offsets of red, green, blue, alpha.
  int red_offset = 0, green_offset = 8, blue_offset = 16, alpha_offset = 24;
};
// Creates "/dev/graphics/fb0" and "/dev/tty0".
void fake_fb_create(const FakeFbConfig& config = FakeFbConfig());
// The page shown by the last FBIOPUT_VSCREENINFO (yoffset / yres), 0 initially.
int fake_fb_shown_page();
// yoffset of every FBIOPUT_VSCREENINFO in order.
std::vector<int> fake_fb_pan_history();
// The last FBIOBLANK argument, or -1.
int fake_fb_last_blank();
// Bytes from one framebuffer line to the next (the fixed information's line length).
int fake_fb_line_length();
// Raw pixel value of a page (16 or 32 bits as stored).
uint32_t fake_fb_pixel(int page, int x, int y);
// The shown page as 8-bit RGB, 0xRRGGBB, widened by bit replication.
uint32_t fake_fb_rgb(int x, int y);
// Saves the shown page as an RGB PNG on the host.
bool fake_fb_save_png(const std::string& host_path);
// The last KDSETMODE argument on "/dev/tty0", or -1.
int fake_tty_mode();

// An input device "/dev/input/<name>": a FIFO the fake keeps open for writing.
bool fake_input_create(const std::string& name);
bool fake_input_send(const std::string& name, int type, int code, int value);

// ---- MTD flash --------------------------------------------------------------------------

// Creates "/dev/mtd/mtd<number>" (a file of `size` bytes of `fill`), the block
// device "/dev/block/mtdblock<number>", and the partition's "/proc/mtd" line.
void fake_mtd_create(int number, const std::string& name, uint32_t size, uint32_t erase_size,
                     uint32_t write_size, uint8_t fill = 0xff);
// Block numbers count erase blocks from the start of the partition.
void fake_mtd_mark_bad(int number, int block);
// Every read touching the block adds these to the ECC statistics.
void fake_mtd_ecc_on_read(int number, int block, int corrected, int failed);
// The next `times` erases of the block fail (-1: all of them).
void fake_mtd_fail_erase(int number, int block, int times = -1);
// The next `times` writes to the block store wrong data (-1: all of them).
void fake_mtd_corrupt_writes(int number, int block, int times = -1);
// Erase requests seen, as block numbers.
std::vector<int> fake_mtd_erased_blocks(int number);
