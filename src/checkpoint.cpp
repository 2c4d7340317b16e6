// Checkpoint-driven partition maintenance. A factory reset that preserves
// files sets a numbered checkpoint on the misc partition before each stage
// that must not be cut in half; a start that finds one set finishes the reset
// here, working on the fixed block devices directly, and restarts the device.
//
// Every failure site prints "--->[site@operation]"; the site numbers below are
// fixed so that a line in a field log always names the same place.
#include "checkpoint.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/reboot.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include "platform/platform.h"
#include "arguments.h"
#include "bootmsg.h"
#include "preserve.h"
#include "screen/screen.h"
#include "volumes/format.h"
#include "volumes/roots.h"

namespace {

const char kMiscDevice[] = "/dev/block/mmcblk0p7";
const off_t kCheckpointOffset = 1024;
const off_t kBootCommandOffset = 2048;
const char kMagic[] = "checkpoint";
const char kSetFlag = 'Z';
const char kCopyBackOwed = 'C';
const int kMaxCheckpoint = 5;
const char kPreserveList[] = "/etc/resetFactory.cfg";
const size_t kCopyPiece = 65536;

enum Site {
  SITE_OPS_OPEN = 101,
  SITE_OPS_SEEK = 102,
  SITE_OPS_READ = 103,
  SITE_OPS_WRITE = 104,
  SITE_OPS_CLEAR_WITH_BUFFER = 105,
  SITE_OPS_BOOT_SEEK = 106,
  SITE_OPS_BOOT_WITH_BUFFER = 107,
  SITE_OPS_BOOT_WRITE = 108,
  SITE_SET_NUMBER = 201,
  SITE_CLEAR_NUMBER = 301,
  SITE_CLEAR_INVALID = 302,
  SITE_CLEAR_NOT_SET = 303,
  SITE_ERASE_SHELL = 401,
  SITE_MOUNT = 402,
  SITE_UMOUNT = 403,
  SITE_ERASE_TOOL = 404,
  SITE_COPY_OPEN_SOURCE = 501,
  SITE_COPY_MKDIR = 502,
  SITE_COPY_OPEN_DESTINATION = 503,
  SITE_COPY_SIZE = 504,
  SITE_COPY_REWIND = 505,
  SITE_COPY_READ = 506,
  SITE_COPY_WRITE = 507,
  SITE_COPY_INCOMPLETE = 508,
  SITE_COPY_SYNC = 509,
  SITE_RESUME_COPY_FAILED = 601,
};

void site(int number, const char* operation) { screen_print("--->[%d@%s]\n", number, operation); }

// The fixed partitions, indexed by `which`.
struct FixedPartition {
  const char* device;
  const char* mount_point;
  const char* erased;
  const char* mounted;
  const char* mount_failed;
  const char* unmounted;
  const char* unmount_failed;
};
const FixedPartition kPartitions[] = {
    {"/dev/block/mmcblk0p6", "/cache", "--->format cache partition success!\n", "mount cache success!\n",
     "mount cache failed", "umount cache success!\n", "umount cache failed"},
    {"/dev/block/mmcblk0p13", "/data_pseudo", "--->format data partition success!\n", "mount data success!\n",
     "mount data failed", "umount data success!\n", "umount data failed"},
};

const FixedPartition* partition(int which) {
  return which == 0 || which == 1 ? &kPartitions[which] : nullptr;
}

// The two files the resume keeps when the device has no preservation list.
struct FixedFile {
  const char* name;
  const char* data_file;
  const char* cache_file;
  const char* data_dir;
  const char* cache_dir;
};
const FixedFile kFileCopy = {"file_copy", "/data_pseudo/cdrom/autorun.iso", "/cache/cdrom/autorun.iso",
                             "/data_pseudo/cdrom", "/cache/cdrom"};
const FixedFile kFileCopy2 = {"file_copy_2", "/data_pseudo/misc/akmd_set.txt", "/cache/misc/akmd_set.txt",
                              "/data_pseudo/misc", "/cache/misc"};

bool valid_number(int n) { return n >= 0 && n <= kMaxCheckpoint; }

void read_record(CheckpointRecord* record) {
  memset(record, 0, sizeof(*record));
  checkpoint_ops(record, 0);
}

bool record_valid(const CheckpointRecord& record) {
  return memcmp(record.magic, kMagic, sizeof(record.magic)) == 0;
}

int copy_fixed_file(const FixedFile& file, int direction) {
  screen_print("--->%s\n", file.name);
  if (direction != 0 && direction != 1) return 0;
  const char* source = direction == 0 ? file.data_file : file.cache_file;
  const char* destination = direction == 0 ? file.cache_file : file.data_file;
  const char* directory = direction == 0 ? file.cache_dir : file.data_dir;

  // Only a regular file, reached without following links, is copied:
  // anything else an app planted there is nothing to copy.
  int in = open_preserved_source(source);
  if (in < 0) {
    site(SITE_COPY_OPEN_SOURCE, file.name);
    return errno == ENOENT || errno == ENOTDIR ? 1 : -1;
  }
  if (sys_mkdir(directory, 0777) == 0) {
    give_to_system_user(directory);
  } else {
    site(SITE_COPY_MKDIR, file.name);
    // A directory left from an earlier attempt is used as it is: skipping the
    // copy would let the next stage format the only good copy.
    if (errno != EEXIST) {
      sys_close(in);
      return -1;
    }
  }
  int out = sys_open(destination, O_WRONLY | O_CREAT | O_TRUNC | O_SYNC | O_NOFOLLOW | O_NONBLOCK, 0666);
  if (out < 0) {
    site(SITE_COPY_OPEN_DESTINATION, file.name);
    sys_close(in);
    return -1;
  }

  bool ok = false;
  off_t size = sys_lseek(in, 0, SEEK_END);
  screen_print("--->file size %d\n", int(size));
  if (size < 0) {
    site(SITE_COPY_SIZE, file.name);
  } else if (sys_lseek(in, 0, SEEK_SET) != 0) {
    site(SITE_COPY_REWIND, file.name);
  } else {
    // Bounded pieces: a preserved CD image may be far larger than memory.
    off_t copied = copy_descriptor(in, out, kCopyPiece);
    if (copied == COPY_READ_FAILED) {
      site(SITE_COPY_READ, file.name);
    } else if (copied == COPY_WRITE_FAILED) {
      site(SITE_COPY_WRITE, file.name);
    } else if (copied != size) {
      site(SITE_COPY_INCOMPLETE, file.name);
    } else if (sys_fsync(out) != 0) {
      site(SITE_COPY_SYNC, file.name);
    } else {
      ok = true;
    }
  }
  sys_close(in);
  if (sys_close(out) != 0 && ok) {
    site(SITE_COPY_SYNC, file.name);
    ok = false;
  }
  if (!ok) {
    sys_unlink(destination);
    return -1;
  }
  give_to_system_user(destination);
  sys_sync();
  return 0;
}

// The resume preserves what a reset without a power cut preserves: every
// entry of the list; without a list, the two fixed files. 0, or -1 when
// some file that is there was not copied completely.
int copy_preserved(int direction) {
  struct stat st;
  if (sys_stat(kPreserveList, &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) {
    int first = file_copy(direction);
    int second = file_copy_2(direction);
    return first < 0 || second < 0 ? -1 : 0;
  }
  int failed = 0;
  int r = preserve_copy_list(direction, &failed);
  return r < 0 || failed > 0 ? -1 : 0;
}

void restart_device() {
  screen_print("Rebooting...\n");
  sys_sync();
  sys_reboot(LINUX_REBOOT_CMD_RESTART);
}

CheckpointRecord fresh_record(int n) {
  CheckpointRecord record;
  memset(&record, 0, sizeof(record));
  memcpy(record.magic, kMagic, sizeof(record.magic));
  record.flags[n] = kSetFlag;
  return record;
}

bool owed_in(const CheckpointRecord& record) {
  return record_valid(record) && record.flags[2] == kSetFlag && record.owed == kCopyBackOwed;
}

// Stops retrying a stage and says why. The reset's own request (boot
// control record and command file) is withdrawn: it would start the reset
// over. Giving up ends the retries, never the protection of the copies: at
// checkpoint 2 the data partition may be formatted already and the cache
// then holds the only copies, so the record becomes the owed copy back,
// which nothing but a copy back that succeeds clears; at 1 the data
// partition is as it was, at 3 the copies are back, and the record goes.
void give_up(int n) {
  screen_print("E:Factory reset stopped after %d attempts at checkpoint %d.\n", int(RESUME_ATTEMPTS), n);
  screen_print("%s", n == 1   ? "E:The data partition was left as it was.\n"
                     : n == 2 ? "E:Preserved files are kept in /cache.\n"
                              : "E:The cache partition was not formatted.\n");
  if (n == 2) {
    CheckpointRecord record;
    read_record(&record);
    record.owed = kCopyBackOwed;
    checkpoint_ops(&record, 1);
  } else {
    checkpoint_ops(nullptr, 2);
  }
  complete_run(nullptr);
}

// The owed copy back, in a recovery run: the data partition is not formatted
// again, only the preserved files are copied back from the cache. Each start
// tries once; a failure leaves the mark, and the cache, as they are.
bool owed_copy_back() {
  int attempt = count_resume_attempt();
  screen_print("Copying preserved files back...\n");
  bool mounted = mount_root_path("CACHE:") == 0 && mount_root_path("DATA:") == 0;
  int copied = mounted ? copy_preserved(1) : -1;
  unmount_root_path("DATA:");
  if (copied == 0) {
    clear_checkpoint(2);
    return true;
  }
  screen_print("E:Preserved files not copied back (attempt %d).\n", attempt);
  screen_print("E:Preserved files are kept in /cache.\n");
  return false;
}

}  // namespace

int checkpoint_ops(void* buffer, int op) {
  int fd = sys_open(kMiscDevice, O_RDWR | O_SYNC);
  if (fd < 0) {
    site(SITE_OPS_OPEN, "checkpoint_ops");
    return -1;
  }
  int result = -2;
  char zeros[sizeof(CheckpointRecord)] = {};
  char boot_zeros[sizeof(BootMessage)] = {};
  if (sys_lseek(fd, kCheckpointOffset, SEEK_SET) != kCheckpointOffset) {
    site(SITE_OPS_SEEK, "checkpoint_ops");
    goto done;
  }
  switch (op) {
    case 0:
      if (sys_read_full(fd, buffer, sizeof(CheckpointRecord)) != 0) {
        site(SITE_OPS_READ, "checkpoint_ops");
        goto done;
      }
      break;
    case 1:
      if (sys_write_full(fd, buffer, sizeof(CheckpointRecord)) != 0) {
        site(SITE_OPS_WRITE, "checkpoint_ops");
        goto done;
      }
      break;
    case 2:
      if (buffer != nullptr) {
        site(SITE_OPS_CLEAR_WITH_BUFFER, "checkpoint_ops");
        goto done;
      }
      if (sys_write_full(fd, zeros, sizeof(zeros)) != 0) goto done;
      break;
    case 3:
      if (sys_lseek(fd, kBootCommandOffset, SEEK_SET) != kBootCommandOffset) {
        site(SITE_OPS_BOOT_SEEK, "checkpoint_ops");
        goto done;
      }
      if (buffer != nullptr) {
        site(SITE_OPS_BOOT_WITH_BUFFER, "checkpoint_ops");
        goto done;
      }
      // The whole boot control record, not its command alone: the
      // arguments of the reset ("--wipe_data") left in it would reset the
      // device again at the next start of this program.
      if (sys_write_full(fd, boot_zeros, sizeof(boot_zeros)) != 0) {
        site(SITE_OPS_BOOT_WRITE, "checkpoint_ops");
        goto done;
      }
      break;
    default:
      break;
  }
  sys_sync();
  result = 0;
done:
  sys_close(fd);
  return result;
}

int read_checkpoint(int n) {
  if (!valid_number(n)) return 2;
  CheckpointRecord record;
  read_record(&record);
  if (!record_valid(record)) return 2;
  return record.flags[n] == kSetFlag ? 0 : 1;
}

int find_checkpoint() {
  for (int n = 1; n <= 4; n++) {
    if (read_checkpoint(n) == 0) return n;
  }
  return 5;
}

int set_checkpoint(int n) {
  if (!valid_number(n)) {
    site(SITE_SET_NUMBER, "set_checkpoint");
    return 2;
  }
  CheckpointRecord record = fresh_record(n);
  checkpoint_ops(&record, 1);
  CheckpointRecord check;
  read_record(&check);
  return 0;
}

int clear_checkpoint(int n) {
  if (!valid_number(n)) {
    site(SITE_CLEAR_NUMBER, "clear_checkpoint");
    return 2;
  }
  CheckpointRecord record;
  read_record(&record);
  if (!record_valid(record)) {
    site(SITE_CLEAR_INVALID, "clear_checkpoint");
    return 2;
  }
  if (record.flags[n] != kSetFlag) {
    site(SITE_CLEAR_NOT_SET, "clear_checkpoint");
    return 2;
  }
  checkpoint_ops(nullptr, 2);
  return 1;
}

void owe_copy_back() {
  CheckpointRecord record = fresh_record(2);
  record.owed = kCopyBackOwed;
  checkpoint_ops(&record, 1);
}

bool copy_back_owed() {
  CheckpointRecord record;
  read_record(&record);
  return owed_in(record);
}

PendingReset pending_reset(int* n) {
  *n = find_checkpoint();
  if (*n < 1 || *n > 3) return RESET_NONE;
  CheckpointRecord record;
  read_record(&record);
  // An owed copy back is never given up: only its success clears the mark.
  if (*n == 2 && owed_in(record)) return RESET_COPY_BACK;
  return record.attempts >= RESUME_ATTEMPTS ? RESET_GIVE_UP : RESET_RESUME;
}

int count_resume_attempt() {
  CheckpointRecord record;
  read_record(&record);
  if (!record_valid(record)) return 0;
  if (record.attempts < 255) record.attempts++;
  checkpoint_ops(&record, 1);
  return record.attempts;
}

bool finish_pending_reset() {
  int n;
  switch (pending_reset(&n)) {
    case RESET_COPY_BACK:
      return owed_copy_back();
    case RESET_GIVE_UP:
      give_up(n);
      return false;
    default:
      return true;
  }
}

int erase_partition(int which) {
  const FixedPartition* p = partition(which);
  if (p == nullptr) return 0;
  char command[64];
  snprintf(command, sizeof(command), "%s%s", "mke2fs -j ", p->device);
  int status;
  if (!run_format_tool(command, 0, &status)) {
    if (status == -1) {
      screen_print("--->[%d@%s] %d %s\n", SITE_ERASE_SHELL, "erase_partition", errno, p->device);
    } else {
      screen_print("--->[%d@%s] %d %s\n", SITE_ERASE_TOOL, "erase_partition", status, p->device);
    }
    return -1;
  }
  screen_print("%s", p->erased);
  return 0;
}

void mount_partition(int which) {
  const FixedPartition* p = partition(which);
  if (p == nullptr) return;
  if (sys_mount(p->device, p->mount_point, "ext3", MS_NOATIME | MS_NODEV | MS_NODIRATIME, "") == 0) {
    screen_print("%s", p->mounted);
    return;
  }
  screen_print("--->[%d@%s] %d %s\n", SITE_MOUNT, "mount_partition", errno, p->mount_failed);
  // The checkpoint stays set: the next start tries this stage again.
  exit(255);
}

void umount_partition(int which) {
  const FixedPartition* p = partition(which);
  if (p == nullptr) return;
  if (sys_umount(p->mount_point) != 0) {
    screen_print("--->[%d@%s] %d %s\n", SITE_UMOUNT, "umount_partition", errno, p->unmount_failed);
  }
  screen_print("%s", p->unmounted);
}

int file_copy(int direction) { return copy_fixed_file(kFileCopy, direction); }

int file_copy_2(int direction) { return copy_fixed_file(kFileCopy2, direction); }

void checkpoint_screen() {
  screen_init();
  screen_set_background(BACKDROP_INSTALLING);
  screen_show_indeterminate_progress();
}

int checkpoint_stage_one() {
  if (erase_partition(0) != 0) return -2;
  mount_partition(0);
  mount_partition(1);
  int copied = copy_preserved(0);
  umount_partition(1);
  umount_partition(0);
  // A failed copy leaves checkpoint 1 set: the data partition, which still
  // holds the only complete copy, must not be formatted.
  if (copied < 0) return -1;
  clear_checkpoint(1);
  set_checkpoint(2);
  return 0;
}

int checkpoint_stage_two() {
  // An owed copy back comes after the format: the data partition may hold
  // the user's new files by now.
  if (!copy_back_owed() && erase_partition(1) != 0) return -2;
  mount_partition(0);
  mount_partition(1);
  int copied = copy_preserved(1);
  umount_partition(1);
  umount_partition(0);
  // A failed copy back leaves checkpoint 2 set, owing the copy back: the
  // cache, which holds the only copy now, must not be formatted, and the
  // data partition, formatted already, not again.
  if (copied < 0) {
    owe_copy_back();
    return -1;
  }
  clear_checkpoint(2);
  set_checkpoint(3);
  return 0;
}

namespace {

// The last stage. A factory-mode request ends as its run would have: the
// result on the screen and the wait, the request cleared first (it is done).
int finish_reset(bool factory) {
  if (erase_partition(0) != 0) return -2;
  clear_checkpoint(3);
  checkpoint_ops(nullptr, 3);
  if (factory) factory_wait(true);  // the stages before copied everything
  restart_device();
  return 0;
}

}  // namespace

int checkpoint_finish() { return finish_reset(false); }

void resume_from_checkpoint(int n) {
  if (n < 1 || n > 3) return;
  checkpoint_screen();
  screen_print("checkpoint_%d\n", n);
  // The request that started the reset is still in the boot control record.
  bool factory = factory_request_stored();
  // Counted before any work, so that a stage that keeps failing, or keeps
  // ending the program, is given up after RESUME_ATTEMPTS starts.
  count_resume_attempt();
  int r = 0;
  if (n == 1) r = checkpoint_stage_one();
  if (r == 0 && n <= 2) {
    n = 2;
    r = checkpoint_stage_two();
  }
  if (r == 0) {
    n = 3;
    r = finish_reset(factory);
  }
  if (r != 0) {
    site(SITE_RESUME_COPY_FAILED, "resume_from_checkpoint");
    screen_print(r == -1 ? "E:preserved files not copied, checkpoint %d kept\n"
                         : "E:partition not formatted, checkpoint %d kept\n",
                 n);
    restart_device();
  }
}
