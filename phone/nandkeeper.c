/* The NAND phone's flash keeper (static ARM, run by the phone's init).
 *
 * The kernel's NAND simulator keeps its flash in RAM, so the phone's flash
 * would be blank at every start. The keeper makes it persistent on a virtio
 * disk ("the flash image": the data of each MTD partition in order, then one
 * byte per erase block, 1 = marked bad):
 *
 *   nandkeeper restore IMAGE MTD...      write the image into the partitions
 *                                        and mark its bad blocks bad again
 *   nandkeeper run IMAGE MTD... [--cut N] -- PROGRAM ARGS...
 *                                        run PROGRAM and copy every change of
 *                                        the partitions into the image as it
 *                                        happens; before PROGRAM's restart or
 *                                        power-off goes through, a last copy
 *                                        is made. With --cut N the Nth write
 *                                        to an MTD device is held: the flash
 *                                        as it is then (the block erased, the
 *                                        data not yet programmed) is saved and
 *                                        "PHONE: cut power" printed, for the
 *                                        host to cut the power.
 *   nandkeeper probe MTD                 print what the kernel answers to the
 *                                        MTD requests on the partition's edges
 *
 * The restart is caught with a seccomp filter that hands the reboot call
 * (and, for --cut, every write) to the keeper, which then lets it go on.
 * MTD is a device number N of /dev/mtdN. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <mtd/mtd-user.h>
#include <poll.h>
#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#define MAX_PARTS 8

struct part {
  int number;
  uint32_t size, erase_size, write_size;
  off_t base;         /* of its data in the image */
  off_t bad_base;     /* of its bad-block bytes in the image */
  unsigned char* shadow;  /* the image's copy of its data */
  unsigned char* bad;     /* the image's bad-block bytes */
};

static struct part parts[MAX_PARTS];
static int part_count;
static int image_fd = -1;

static void die(const char* what) {
  printf("PHONE: nandkeeper: %s: %s\n", what, strerror(errno));
  fflush(stdout);
  exit(2);
}

static int open_mtd(int number, int flags) {
  char path[32];
  snprintf(path, sizeof(path), "/dev/mtd%d", number);
  return open(path, flags);
}

static void load_parts(char** names, int count) {
  off_t base = 0;
  for (int i = 0; i < count && i < MAX_PARTS; i++) {
    struct part* p = &parts[part_count++];
    p->number = atoi(names[i]);
    int fd = open_mtd(p->number, O_RDONLY);
    if (fd < 0) die("open mtd");
    struct mtd_info_user info;
    if (ioctl(fd, MEMGETINFO, &info) != 0) die("MEMGETINFO");
    close(fd);
    p->size = info.size;
    p->erase_size = info.erasesize;
    p->write_size = info.writesize;
    p->base = base;
    base += p->size;
  }
  for (int i = 0; i < part_count; i++) {
    struct part* p = &parts[i];
    p->bad_base = base;
    base += p->size / p->erase_size;
    p->shadow = malloc(p->size);
    p->bad = malloc(p->size / p->erase_size);
    if (!p->shadow || !p->bad) die("malloc");
    if (pread(image_fd, p->shadow, p->size, p->base) != (ssize_t)p->size) die("read image");
    if (pread(image_fd, p->bad, p->size / p->erase_size, p->bad_base) != (ssize_t)(p->size / p->erase_size))
      die("read image");
  }
}

static int all_ff(const unsigned char* b, size_t n) {
  for (size_t i = 0; i < n; i++)
    if (b[i] != 0xff) return 0;
  return 1;
}

static int restore(void) {
  int failures = 0;
  for (int i = 0; i < part_count; i++) {
    struct part* p = &parts[i];
    int fd = open_mtd(p->number, O_RDWR);
    if (fd < 0) die("open mtd");
    for (uint32_t b = 0; b < p->size / p->erase_size; b++) {
      loff_t at = (loff_t)b * p->erase_size;
      if (ioctl(fd, MEMGETBADBLOCK, &at) > 0) continue;
      if (p->bad[b]) {
        ioctl(fd, MEMSETBADBLOCK, &at);
        continue;
      }
      const unsigned char* data = p->shadow + at;
      if (all_ff(data, p->erase_size)) continue; /* the simulator starts erased */
      struct erase_info_user e = {(uint32_t)at, p->erase_size};
      if (ioctl(fd, MEMERASE, &e) != 0 || pwrite(fd, data, p->erase_size, at) != (ssize_t)p->erase_size) {
        printf("PHONE: nandkeeper: cannot restore block %u of mtd%d: %s\n", b, p->number, strerror(errno));
        failures++;
      }
    }
    close(fd);
  }
  return failures;
}

/* Copies what changed on the flash into the image; raw reads, so that the
 * copying neither corrects nor counts ECC errors the program would see. */
static void save_part(struct part* p) {
  int fd = open_mtd(p->number, O_RDONLY);
  if (fd < 0) return;
  ioctl(fd, MTDFILEMODE, MTD_FILE_MODE_RAW);
  unsigned char* block = malloc(p->erase_size);
  for (uint32_t b = 0; b < p->size / p->erase_size; b++) {
    loff_t at = (loff_t)b * p->erase_size;
    unsigned char bad = ioctl(fd, MEMGETBADBLOCK, &at) > 0;
    if (bad != p->bad[b]) {
      p->bad[b] = bad;
      pwrite(image_fd, &bad, 1, p->bad_base + b);
    }
    if (pread(fd, block, p->erase_size, at) != (ssize_t)p->erase_size) continue;
    if (memcmp(block, p->shadow + at, p->erase_size) != 0) {
      memcpy(p->shadow + at, block, p->erase_size);
      pwrite(image_fd, block, p->erase_size, p->base + at);
    }
  }
  free(block);
  close(fd);
}

static void save(void) {
  for (int i = 0; i < part_count; i++) save_part(&parts[i]);
}

static int is_mtd_fd(pid_t pid, int fd) {
  char link[64], target[64];
  snprintf(link, sizeof(link), "/proc/%d/fd/%d", (int)pid, fd);
  ssize_t n = readlink(link, target, sizeof(target) - 1);
  if (n < 0) return 0;
  target[n] = 0;
  return strncmp(target, "/dev/mtd", 8) == 0 && strncmp(target, "/dev/mtdblock", 13) != 0;
}

static int run(int cut_at, char** argv) {
  int to_parent[2], to_child[2];
  if (pipe(to_parent) || pipe(to_child)) die("pipe");
  pid_t child = fork();
  if (child < 0) die("fork");
  if (child == 0) {
    /* The program starts with the descriptors the keeper was given, none
     * of the keeper's own. */
    close(to_parent[0]);
    close(to_child[1]);
    close(image_fd);
    struct sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_reboot, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, cut_at > 0 ? __NR_write : 0xffff, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog prog = {sizeof(filter) / sizeof(filter[0]), filter};
    /* The listener takes the lowest free descriptor: tell the parent which
     * before the filter is in place, as the filter may hold writes. */
    int expected = dup(0);
    close(expected);
    char ack;
    if (write(to_parent[1], &expected, sizeof(expected)) != sizeof(expected)) _exit(2);
    prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
    int listener = syscall(__NR_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &prog);
    if (listener != expected || read(to_child[0], &ack, 1) != 1) _exit(2);
    close(listener);
    close(to_parent[1]);
    close(to_child[0]);
    execv(argv[0], argv);
    _exit(127);
  }
  int remote;
  if (read(to_parent[0], &remote, sizeof(remote)) != sizeof(remote)) die("child setup");
  int pidfd = syscall(__NR_pidfd_open, child, 0);
  if (pidfd < 0) die("pidfd_open");
  int listener = -1;
  for (int tries = 0; listener < 0 && tries < 1000; tries++) {
    listener = syscall(__NR_pidfd_getfd, pidfd, remote, 0);
    if (listener < 0) usleep(1000); /* not made yet */
  }
  if (listener < 0) die("pidfd_getfd");
  if (write(to_child[1], "k", 1) != 1) die("child setup");

  int watch = inotify_init1(IN_NONBLOCK);
  for (int i = 0; i < part_count; i++) {
    char path[32];
    snprintf(path, sizeof(path), "/dev/mtd%d", parts[i].number);
    inotify_add_watch(watch, path, IN_MODIFY | IN_CLOSE_WRITE);
  }
  int writes = 0;
  for (;;) {
    struct pollfd fds[2] = {{listener, POLLIN, 0}, {watch, POLLIN, 0}};
    int n = poll(fds, 2, 500);
    int status;
    if (waitpid(child, &status, WNOHANG) == child) {
      save();
      printf("PHONE: flash saved\n");
      fflush(stdout);
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (n == 0) {
      save();
      continue;
    }
    if (fds[1].revents & POLLIN) {
      char events[4096];
      while (read(watch, events, sizeof(events)) > 0) {
      }
      save();
    }
    if (fds[0].revents & POLLIN) {
      struct seccomp_notif req;
      memset(&req, 0, sizeof(req));
      if (ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &req) != 0) continue;
      if (req.data.nr == __NR_reboot) {
        save();
        printf("PHONE: flash saved\n");
        fflush(stdout);
      } else if (req.data.nr == __NR_write && is_mtd_fd(req.pid, (int)req.data.args[0]) && ++writes == cut_at) {
        save();
        printf("PHONE: cut power\n");
        fflush(stdout);
        for (;;) pause(); /* the write never happens */
      }
      struct seccomp_notif_resp resp;
      memset(&resp, 0, sizeof(resp));
      resp.id = req.id;
      resp.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
      ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &resp);
    }
  }
}

/* ---- probe: the kernel's answers at the edges of the MTD requests */

static void show(const char* what, long rc) {
  printf("PROBE %s rc=%ld errno=%d\n", what, rc, rc < 0 ? errno : 0);
}

static void stats(int fd, const char* when) {
  struct mtd_ecc_stats s;
  long rc = ioctl(fd, ECCGETSTATS, &s);
  printf("PROBE ecc %s rc=%ld corrected=%u failed=%u badblocks=%u bbtblocks=%u\n", when, rc, s.corrected,
         s.failed, s.badblocks, s.bbtblocks);
}

/* Programs `page` of `block` again in raw mode with `bits` bits cleared in
 * its first ECC step: flash programming only clears bits, and the ECC bytes
 * in the spare area stay those of the first data. */
static void flip_bits(int fd, struct part* p, uint32_t block, int bits) {
  unsigned char* page = malloc(p->write_size);
  unsigned char spare[64];
  memset(spare, 0xff, sizeof(spare)); /* leaves the spare area as it is */
  off_t at = (off_t)block * p->erase_size;
  ioctl(fd, MTDFILEMODE, MTD_FILE_MODE_RAW);
  pread(fd, page, p->write_size, at);
  for (int i = 0; i < bits; i++) page[10 + i] &= ~(1u << (i % 8));
  struct mtd_write_req req;
  memset(&req, 0, sizeof(req));
  req.start = at;
  req.len = p->write_size;
  req.usr_data = (uintptr_t)page;
  req.ooblen = sizeof(spare);
  req.usr_oob = (uintptr_t)spare;
  req.mode = MTD_OPS_RAW;
  show("raw-program", ioctl(fd, MEMWRITE, &req));
  ioctl(fd, MTDFILEMODE, MTD_FILE_MODE_NORMAL);
  free(page);
}

static int probe(int number) {
  struct part* p = &parts[0];
  int fd = open_mtd(number, O_RDWR);
  if (fd < 0) die("open mtd");
  struct mtd_info_user info;
  ioctl(fd, MEMGETINFO, &info);
  p->size = info.size;
  p->erase_size = info.erasesize;
  p->write_size = info.writesize;
  printf("PROBE geometry size=%u erasesize=%u writesize=%u oobsize=%u type=%u\n", info.size, info.erasesize,
         info.writesize, info.oobsize, info.type);
  unsigned char* block = malloc(p->erase_size);
  unsigned char* back = malloc(p->erase_size);
  for (uint32_t i = 0; i < p->erase_size; i++) block[i] = (unsigned char)(i * 7 + 1);
  /* blocks 0..2 get data */
  for (uint32_t b = 0; b < 3; b++) {
    struct erase_info_user e = {b * p->erase_size, p->erase_size};
    ioctl(fd, MEMERASE, &e);
    pwrite(fd, block, p->erase_size, (off_t)b * p->erase_size);
  }
  stats(fd, "start");
  flip_bits(fd, p, 1, 1);
  long rc = pread(fd, back, p->erase_size, p->erase_size);
  show("read-corrected", rc);
  printf("PROBE read-corrected-data %s\n", memcmp(back, block, p->erase_size) == 0 ? "corrected" : "differs");
  stats(fd, "after-corrected-read");
  rc = pread(fd, back, p->erase_size, p->erase_size);
  stats(fd, "after-second-corrected-read");
  flip_bits(fd, p, 2, 2);
  rc = pread(fd, back, p->erase_size, 2 * p->erase_size);
  show("read-uncorrectable", rc);
  printf("PROBE read-uncorrectable-data %s\n", memcmp(back, block, p->erase_size) == 0 ? "same" : "differs");
  stats(fd, "after-uncorrectable-read");
  /* bad blocks: block 3 marked bad after data was written to it */
  {
    struct erase_info_user e = {3 * p->erase_size, p->erase_size};
    ioctl(fd, MEMERASE, &e);
    pwrite(fd, block, p->erase_size, 3 * (off_t)p->erase_size);
  }
  loff_t at = 3 * (loff_t)p->erase_size;
  show("markbad", ioctl(fd, MEMSETBADBLOCK, &at));
  stats(fd, "after-markbad");
  at = 3 * (loff_t)p->erase_size;
  show("isbad-start", ioctl(fd, MEMGETBADBLOCK, &at));
  at = 3 * (loff_t)p->erase_size + p->write_size + 5;
  show("isbad-inside", ioctl(fd, MEMGETBADBLOCK, &at));
  at = 2 * (loff_t)p->erase_size + 5;
  show("isbad-inside-good", ioctl(fd, MEMGETBADBLOCK, &at));
  at = p->size;
  show("isbad-past-end", ioctl(fd, MEMGETBADBLOCK, &at));
  memset(back, 0x11, p->erase_size);
  rc = pread(fd, back, p->erase_size, 3 * (off_t)p->erase_size);
  show("read-bad", rc);
  printf("PROBE read-bad-data %s first=%02x\n",
         memcmp(back, block, p->erase_size) == 0 ? "as-written" : all_ff(back, p->erase_size) ? "erased" : "other",
         back[0]);
  struct erase_info_user e = {3 * p->erase_size, p->erase_size};
  show("erase-bad", ioctl(fd, MEMERASE, &e));
  show("write-bad", pwrite(fd, block, p->write_size, 3 * (off_t)p->erase_size));
  struct erase_info_user half = {4 * p->erase_size + p->write_size, p->erase_size};
  show("erase-unaligned", ioctl(fd, MEMERASE, &half));
  struct erase_info_user past = {p->size, p->erase_size};
  show("erase-past-end", ioctl(fd, MEMERASE, &past));
  struct erase_info_user four = {4 * p->erase_size, p->erase_size};
  ioctl(fd, MEMERASE, &four);
  show("write-partial-page", pwrite(fd, block, 100, 4 * (off_t)p->erase_size));
  show("write-unaligned-start", pwrite(fd, block, p->write_size, 4 * (off_t)p->erase_size + 100));
  show("write-page", pwrite(fd, block, p->write_size, 4 * (off_t)p->erase_size));
  /* a page programmed twice without an erase: bits only clear */
  unsigned char* other = malloc(p->write_size);
  for (uint32_t i = 0; i < p->write_size; i++) other[i] = (unsigned char)~block[i] | 0x0f;
  show("write-again", pwrite(fd, other, p->write_size, 4 * (off_t)p->erase_size));
  rc = pread(fd, back, p->write_size, 4 * (off_t)p->erase_size);
  show("read-again", rc);
  int anded = 1, overwritten = 1;
  for (uint32_t i = 0; i < p->write_size; i++) {
    anded &= back[i] == (block[i] & other[i]);
    overwritten &= back[i] == other[i];
  }
  printf("PROBE read-again-data %s\n", anded ? "anded" : overwritten ? "overwritten" : "other");
  stats(fd, "end");
  show("read-past-end", pread(fd, back, 16, p->size));
  show("read-tail", pread(fd, back, p->erase_size, p->size - p->erase_size / 2));
  /* the partition's end: the flash never grows, a seek stops at the end */
  show("write-at-end", pwrite(fd, block, p->write_size, p->size));
  show("write-across-end", pwrite(fd, block, 2 * p->write_size, p->size - p->write_size));
  show("seek-end", lseek(fd, p->size, SEEK_SET));
  show("seek-past-end", lseek(fd, (off_t)p->size + 1, SEEK_SET));
  show("seek-past-end-from-end", lseek(fd, 1, SEEK_END));
  /* one erase of blocks 2 to 4 over the bad block 3, whose first page
   * write-bad programmed */
  struct erase_info_user over = {2 * p->erase_size, 3 * p->erase_size};
  show("erase-over-bad", ioctl(fd, MEMERASE, &over));
  for (uint32_t b = 2; b <= 4; b++) {
    pread(fd, back, p->write_size, (off_t)b * p->erase_size);
    printf("PROBE erase-over-bad-block%u %s\n", b,
           all_ff(back, p->write_size) ? "erased" : memcmp(back, block, p->write_size) == 0 ? "as-written" : "kept");
  }
  fflush(stdout);
  close(fd);
  return 0;
}

int main(int argc, char** argv) {
  setvbuf(stdout, NULL, _IOLBF, 0);
  if (argc >= 3 && strcmp(argv[1], "probe") == 0) return probe(atoi(argv[2]));
  if (argc < 4) {
    fprintf(stderr, "usage: nandkeeper restore|run IMAGE MTD... [--cut N] [-- PROGRAM ARGS...]\n");
    return 2;
  }
  image_fd = open(argv[2], O_RDWR | O_SYNC);
  if (image_fd < 0) die("open image");
  int first = 3, last = first, cut_at = 0;
  while (last < argc && argv[last][0] != '-') last++;
  load_parts(argv + first, last - first);
  if (strcmp(argv[1], "restore") == 0) return restore() == 0 ? 0 : 1;
  int i = last;
  if (i + 1 < argc && strcmp(argv[i], "--cut") == 0) {
    cut_at = atoi(argv[i + 1]);
    i += 2;
  }
  if (i < argc && strcmp(argv[i], "--") == 0) i++;
  if (strcmp(argv[1], "run") != 0 || i >= argc) return 2;
  signal(SIGPIPE, SIG_IGN);
  return run(cut_at, argv + i);
}
