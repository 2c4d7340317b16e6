// The fake kernel's MTD devices ("/dev/mtd/mtdN"): a file holding the flash
// contents, with bad blocks, ECC statistics, failing erases and writes that
// read back wrong, all injected by the test. Answers as the kernel's NAND
// layer does: erases and writes must be aligned (to the erase block, to the
// page), programming only clears bits, a bad block cannot be erased (an
// erase over several blocks stops at it with EIO, the blocks before it
// erased), marking a block bad erases it, every read of a block with bit
// errors counts them again, a write never goes past the partition's end
// (ENOSPC at the end, cut short before it) and a seek past the end is
// refused (EINVAL).
#include <errno.h>
#include <sys/ioctl.h>
#include <mtd/mtd-user.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <set>

#include "fake_internal.h"

namespace {

struct FakeMtd {
  uint32_t size = 0, erase_size = 0, write_size = 0;
  std::set<int> bad;
  std::map<int, std::pair<int, int>> ecc;  // block -> (corrected, failed) per read
  std::map<int, int> erase_failures;       // block -> remaining (-1: for ever)
  std::map<int, int> write_corruptions;    // block -> remaining (-1: for ever)
  std::vector<int> erased;
  mtd_ecc_stats stats = {};
};

std::recursive_mutex g_mtd_lock;
std::map<std::string, FakeMtd> g_mtds;

std::string device(int number) { return "/dev/mtd/mtd" + std::to_string(number); }

bool inside(const FakeMtd& mtd, loff_t offset) { return offset >= 0 && offset < loff_t(mtd.size); }

int fail(int error) {
  errno = error;
  return -1;
}

FakeMtd* find(const std::string& path) {
  auto it = g_mtds.find(path);
  return it == g_mtds.end() ? nullptr : &it->second;
}

// Consumes one use of a per-block fault; true when it applies.
bool take(std::map<int, int>& faults, int block) {
  auto it = faults.find(block);
  if (it == faults.end() || it->second == 0) return false;
  if (it->second > 0) it->second--;
  return true;
}

}  // namespace

bool fake_mtd_is_device(const std::string& path) { return path.rfind("/dev/mtd/", 0) == 0; }

void fake_mtd_reset() {
  std::lock_guard<std::recursive_mutex> lock(g_mtd_lock);
  g_mtds.clear();
}

void fake_mtd_create(int number, const std::string& name, uint32_t size, uint32_t erase_size, uint32_t write_size,
                     uint8_t fill) {
  std::lock_guard<std::recursive_mutex> lock(g_mtd_lock);
  FakeMtd& mtd = g_mtds[device(number)];
  mtd = FakeMtd();
  mtd.size = size;
  mtd.erase_size = erase_size;
  mtd.write_size = write_size;
  fake_make_block_device(device(number), size, fill);
  fake_make_block_device("/dev/block/mtdblock" + std::to_string(number), 0);
  std::string list = fake_read_file("/proc/mtd");
  if (list.empty()) list = "dev:    size   erasesize  name\n";
  char line[128];
  snprintf(line, sizeof(line), "mtd%d: %08x %08x \"%s\"\n", number, size, erase_size, name.c_str());
  fake_write_file("/proc/mtd", list + line);
}

void fake_mtd_mark_bad(int number, int block) {
  std::lock_guard<std::recursive_mutex> lock(g_mtd_lock);
  g_mtds[device(number)].bad.insert(block);
}

void fake_mtd_ecc_on_read(int number, int block, int corrected, int failed) {
  std::lock_guard<std::recursive_mutex> lock(g_mtd_lock);
  g_mtds[device(number)].ecc[block] = {corrected, failed};
}

void fake_mtd_fail_erase(int number, int block, int times) {
  std::lock_guard<std::recursive_mutex> lock(g_mtd_lock);
  g_mtds[device(number)].erase_failures[block] = times;
}

void fake_mtd_corrupt_writes(int number, int block, int times) {
  std::lock_guard<std::recursive_mutex> lock(g_mtd_lock);
  g_mtds[device(number)].write_corruptions[block] = times;
}

std::vector<int> fake_mtd_erased_blocks(int number) {
  std::lock_guard<std::recursive_mutex> lock(g_mtd_lock);
  FakeMtd* mtd = find(device(number));
  return mtd ? mtd->erased : std::vector<int>();
}

int fake_mtd_ioctl(int fd, const std::string& path, unsigned long request, void* arg) {
  std::lock_guard<std::recursive_mutex> lock(g_mtd_lock);
  FakeMtd* mtd = find(path);
  if (mtd == nullptr) {
    errno = ENOTTY;
    return -1;
  }
  switch (request) {
    case MEMGETINFO: {
      mtd_info_user info = {};
      info.type = MTD_NANDFLASH;
      info.size = mtd->size;
      info.erasesize = mtd->erase_size;
      info.writesize = mtd->write_size;
      memcpy(arg, &info, sizeof(info));
      return 0;
    }
    case MEMGETBADBLOCK: {
      loff_t offset;
      memcpy(&offset, arg, sizeof(offset));
      if (!inside(*mtd, offset)) return fail(EINVAL);
      return mtd->bad.count(int(offset / mtd->erase_size)) ? 1 : 0;
    }
    case MEMSETBADBLOCK: {
      loff_t offset;
      memcpy(&offset, arg, sizeof(offset));
      if (!inside(*mtd, offset)) return fail(EINVAL);
      // The block is erased before the mark goes on it.
      int block = int(offset / mtd->erase_size);
      std::string ones(mtd->erase_size, '\xff');
      pwrite(fd, ones.data(), ones.size(), off_t(block) * mtd->erase_size);
      mtd->bad.insert(block);
      return 0;
    }
    case MEMERASE: {
      erase_info_user erase;
      memcpy(&erase, arg, sizeof(erase));
      if (erase.start % mtd->erase_size != 0 || erase.length % mtd->erase_size != 0 || erase.length == 0 ||
          uint64_t(erase.start) + erase.length > mtd->size)
        return fail(EINVAL);
      // Block by block, as the NAND layer does: the first bad or failing
      // block ends the request, those before it are erased already.
      std::string ones(mtd->erase_size, '\xff');
      for (uint64_t at = erase.start; at < uint64_t(erase.start) + erase.length; at += mtd->erase_size) {
        int block = int(at / mtd->erase_size);
        if (mtd->bad.count(block) || take(mtd->erase_failures, block)) return fail(EIO);
        mtd->erased.push_back(block);
        if (pwrite(fd, ones.data(), ones.size(), off_t(at)) != ssize_t(ones.size())) return -1;
      }
      return 0;
    }
    case ECCGETSTATS:
      mtd->stats.badblocks = uint32_t(mtd->bad.size());
      memcpy(arg, &mtd->stats, sizeof(mtd->stats));
      return 0;
    default:
      errno = ENOTTY;
      return -1;
  }
}

ssize_t fake_mtd_read(int fd, const std::string& path, void* buf, size_t count) {
  off_t start = lseek(fd, 0, SEEK_CUR);
  ssize_t n = read(fd, buf, count);
  std::lock_guard<std::recursive_mutex> lock(g_mtd_lock);
  FakeMtd* mtd = find(path);
  if (mtd == nullptr || n <= 0) return n;
  for (int b = int(start / mtd->erase_size); b <= int((start + n - 1) / mtd->erase_size); b++) {
    auto it = mtd->ecc.find(b);
    if (it == mtd->ecc.end()) continue;
    mtd->stats.corrected += it->second.first;
    mtd->stats.failed += it->second.second;
  }
  return n;
}

ssize_t fake_mtd_write(int fd, const std::string& path, const void* buf, size_t count) {
  std::lock_guard<std::recursive_mutex> lock(g_mtd_lock);
  FakeMtd* mtd = find(path);
  if (mtd == nullptr || count == 0) return write(fd, buf, count);
  off_t start = lseek(fd, 0, SEEK_CUR);
  // The flash does not grow: nothing at its end, less just before it.
  if (start >= off_t(mtd->size)) return fail(ENOSPC);
  if (uint64_t(start) + count > mtd->size) count = size_t(mtd->size - uint64_t(start));
  // Whole pages only; programming clears bits and never sets one.
  if (start % mtd->write_size != 0 || count % mtd->write_size != 0) return fail(EINVAL);
  std::string data(static_cast<const char*>(buf), count);
  std::string old(count, '\xff');
  ssize_t got = pread(fd, &old[0], count, start);
  for (ssize_t i = 0; i < got; i++) data[i] = char(data[i] & old[i]);
  for (int b = int(start / mtd->erase_size); b <= int((start + count - 1) / mtd->erase_size); b++) {
    if (!take(mtd->write_corruptions, b)) continue;
    off_t at = std::max<off_t>(start, off_t(b) * mtd->erase_size) - start;
    data[at] = char(~data[at]);
  }
  return write(fd, data.data(), data.size());
}

off_t fake_mtd_lseek(int fd, const std::string& path, off_t offset, int whence) {
  std::lock_guard<std::recursive_mutex> lock(g_mtd_lock);
  FakeMtd* mtd = find(path);
  if (mtd == nullptr) return lseek(fd, offset, whence);
  if (whence != SEEK_SET && whence != SEEK_CUR && whence != SEEK_END) return fail(EINVAL);
  off_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? lseek(fd, 0, SEEK_CUR) : off_t(mtd->size);
  // Anywhere from the start to the end itself, never past it.
  if (offset > off_t(mtd->size) - base || offset < -base) return fail(EINVAL);
  return lseek(fd, base + offset, SEEK_SET);
}

bool fake_mtd_changes(unsigned long request) { return request == MEMERASE || request == MEMSETBADBLOCK; }
