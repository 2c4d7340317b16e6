// The fake phone of the wipe tests.
#include "phone.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ftw.h>

#include "recovery.h"

namespace {

const char kMisc[] = "/dev/block/mmcblk0p7";

// Ties a block device to the directory whose files stand for its contents.
struct Partition {
  const char* device;
  const char* mount_point;
};
const Partition kPartitions[] = {
    {"/dev/block/mmcblk0p6", "/cache"},
    {"/dev/block/mmcblk0p13", "/data_pseudo"},
};

// Called by nftw for each entry. Level 0 is the mount point itself, which has to stay.
int remove_entry(const char* path, const struct stat*, int, struct FTW* ftw) {
  return ftw->level == 0 ? 0 : remove(path);
}

// Adds entries under their path relative to the top, such as "cdrom/" and "cdrom/autorun.iso".
// lstat keeps it from descending through links; a directory that cannot be opened adds nothing.
void walk(const std::string& host, const std::string& rel, std::map<std::string, std::string>* out) {
  DIR* dir = opendir(host.c_str());
  if (dir == nullptr) return;
  while (dirent* e = readdir(dir)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string h = host + "/" + name, r = rel + name;
    struct stat st;
    if (lstat(h.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      (*out)[r + "/"] = "";
      walk(h, r + "/", out);
    } else {
      fake_read_host_file(h, &(*out)[r]);
    }
  }
  closedir(dir);
}

}  // namespace

void make_phone() {
  fake_make_block_device(kMisc, 8192);
  for (const Partition& p : kPartitions) {
    fake_make_block_device(p.device, 4096);
    fake_mkdirs(p.mount_point);
  }
  fake_set_system_handler(fake_ext_tools);
}

int fake_ext_tools(const std::string& command) {
  if (command.find("mke2fs") == std::string::npos) return 0;
  for (const Partition& p : kPartitions) {
    // The device must end the command. The length test comes first because the subtraction would
    // wrap around for a shorter command.
    if (command.size() < strlen(p.device) ||
        command.compare(command.size() - strlen(p.device), std::string::npos, p.device) != 0)
      continue;
    // The space after the name keeps a device from matching a longer one that starts the same way.
    if (fake_read_file("/proc/mounts").find(std::string(p.device) + " ") != std::string::npos) {
      return 1 << 8;  // "... is mounted; will not make a filesystem here!"
    }
    // FTW_DEPTH visits the contents before their directory, which remove() needs to be empty.
    // FTW_PHYS removes links without following them.
    nftw(fake_host_path(p.mount_point).c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    fake_mkdirs(std::string(p.mount_point) + "/lost+found");
    return 0;
  }
  return 1 << 8;
}

std::map<std::string, std::string> tree(const std::string& dir) {
  std::map<std::string, std::string> out;
  walk(fake_host_path(dir), "", &out);
  return out;
}

std::string misc_bytes(long offset, size_t length) { return fake_read_file(kMisc).substr(offset, length); }

// Opened without O_TRUNC, so the bytes around the written range stay.
void put_misc_bytes(long offset, const std::string& bytes) {
  int fd = open(fake_host_path(kMisc).c_str(), O_WRONLY);
  pwrite(fd, bytes.data(), bytes.size(), offset);
  close(fd);
}

// Flag n is byte 16 + n, so 'Z' in bytes 17 and 18 gives "12".
std::string set_checkpoints() {
  std::string record = misc_bytes(1024, 32);
  if (record.compare(0, 10, "checkpoint") != 0) return "";
  std::string set;
  for (int n = 0; n <= 5; n++)
    if (record[16 + n] == 'Z') set += char('0' + n);
  return set;
}

Outcome start_phone(const std::vector<std::string>& args, long cut_at) {
  // Buffered output would otherwise be copied into the child and could be printed twice.
  fflush(nullptr);
  pid_t child = fork();
  if (child == 0) {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    fake_set_reboot_exits(true);
    fake_power_cut_at(cut_at);
    // recovery_main takes writable strings, so argv points into copies that live as long as the
    // call.
    std::vector<std::string> texts(args);
    std::vector<char*> argv;
    for (std::string& t : texts) argv.push_back(&t[0]);
    argv.push_back(nullptr);
    recovery_main(int(texts.size()), argv.data());
    _exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  // The mount table is a file and outlives the child, so it is emptied here.
  fake_write_file("/proc/mounts", "");
  if (!WIFEXITED(status)) return OTHER;
  if (WEXITSTATUS(status) == FAKE_EXIT_POWER_CUT) return CUT;
  return WEXITSTATUS(status) == FAKE_EXIT_RESTART ? RESTARTED : OTHER;
}
