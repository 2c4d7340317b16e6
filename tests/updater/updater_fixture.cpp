/*
 * Sets up and drives the update tests: packages made by running mkupdate, partitions of a fake
 * phone, and runs of updater_main on them. make_emmc must come before a run, as it creates the
 * partitions and installs the format handler. make_package or zip_package leaves the package at
 * /tmp/update.zip under the fake root, the path both run functions pass on. run_updater works in a
 * forked child, so nothing the program keeps in memory reaches the next run. tree_state and
 * expected_tree share one walk, which makes an installed tree and its source comparable as maps.
 */
#include "updater_fixture.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ftw.h>
#include <random>

#include "platform/platform.h"
#include "updater/updater.h"

const char kSystemDevice[] = "/dev/block/mmcblk0p12";
const char kDataDevice[] = "/dev/block/mmcblk0p13";
const char kCacheDevice[] = "/dev/block/mmcblk0p6";

std::string slurp(const std::string& host) {
  std::string out;
  fake_read_host_file(host, &out);
  return out;
}

std::string slurp_command(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  char buf[4096];
  size_t n;
  while (p != nullptr && (n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  if (p != nullptr) pclose(p);
  return out;
}

namespace {

// Without the variable the tools are looked up from the current folder, so the tests must then
// start in the source root.
std::string source_dir() {
  const char* s = getenv("RECOVERY_SOURCE_DIR");
  return s != nullptr ? s : ".";
}

std::string sh_quote(const std::string& s) { return "'" + s + "'"; }

// Level 0 is the folder nftw was started on: it stays, and only what it holds is removed. Callers
// pass FTW_DEPTH so that folders are empty when their turn comes, and FTW_PHYS so that links are
// removed, not followed.
int remove_entry(const char* path, const struct stat*, int, struct FTW* ftw) {
  return ftw->level == 0 ? 0 : remove(path);
}

// One string per entry, so that a plain map comparison covers kind, owner, mode and content: a
// file reads "f 0600 1000:1000 " and then its bytes. A link shows its target but no mode.
std::string describe(const std::string& host, const struct stat& st, int mode, unsigned uid, unsigned gid) {
  char head[64];
  if (S_ISLNK(st.st_mode)) {
    char target[4096];
    ssize_t n = readlink(host.c_str(), target, sizeof(target));
    snprintf(head, sizeof(head), "l %u:%u ", uid, gid);
    // readlink adds no terminating zero, so the length has to come from n; a failed call gives an
    // empty target.
    return head + std::string(target, n > 0 ? size_t(n) : 0);
  }
  snprintf(head, sizeof(head), "%c %04o %u:%u", S_ISDIR(st.st_mode) ? 'd' : 'f', mode, uid, gid);
  return S_ISDIR(st.st_mode) ? std::string(head) : head + (" " + slurp(host));
}

// Keys are paths relative to the start, which is itself ".". owners may be null only when actual
// is true.
void walk(const std::string& host, const std::string& rel, bool actual,
          const std::map<std::string, std::string>* owners, std::map<std::string, std::string>* out) {
  struct stat st;
  if (lstat(host.c_str(), &st) != 0) return;
  int mode;
  unsigned uid, gid;
  if (actual) {
    mode = st.st_mode & 07777;
    uid = st.st_uid;
    gid = st.st_gid;
  } else {
    // A source tree belongs to whoever runs the tests, so its real owner and exact mode say
    // nothing about the install. Folders and files with an execute bit count as 0755, the rest as
    // 0644, all 0:0, unless owners has the path: "0750 0:2000" gives mode 0750, user 0, group
    // 2000.
    mode = S_ISDIR(st.st_mode) || (st.st_mode & 0111) ? 0755 : 0644;
    uid = gid = 0;
    auto o = owners->find(rel);
    if (o != owners->end()) sscanf(o->second.c_str(), "%o %u:%u", &mode, &uid, &gid);
  }
  (*out)[rel] = describe(host, st, mode, uid, gid);
  if (!S_ISDIR(st.st_mode)) return;
  DIR* dir = opendir(host.c_str());
  while (dirent* e = dir != nullptr ? readdir(dir) : nullptr) {
    std::string name = e->d_name;
    if (name == "." || name == ".." || (actual && rel == "." && name == "lost+found")) continue;
    walk(host + "/" + name, rel == "." ? name : rel + "/" + name, actual, owners, out);
  }
  if (dir != nullptr) closedir(dir);
}

}  // namespace

void UpdaterTest::SetUp() {
  FakeKernelTest::SetUp();
  char tmpl[] = "/tmp/updater-test-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  host_dir_ = tmpl;
}

void UpdaterTest::TearDown() {
  nftw(host_dir_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
  rmdir(host_dir_.c_str());
  FakeKernelTest::TearDown();
}

std::string UpdaterTest::host_file(const std::string& name, const std::string& content, int mode) {
  std::string path = host_dir_ + "/" + name;
  std::string dir = path.substr(0, path.rfind('/'));
  host_run("mkdir -p " + sh_quote(dir));
  FILE* f = fopen(path.c_str(), "wb");
  if (f != nullptr) {
    fwrite(content.data(), 1, content.size(), f);
    fclose(f);
  }
  // fopen's mode is subject to the umask; chmod sets the exact one, also on a file that already
  // existed.
  chmod(path.c_str(), mode_t(mode));
  return path;
}

int host_run(const std::string& command) {
  int status = system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// args reaches the shell unquoted, so one string can carry several options.
bool make_package(const std::string& host_dir, const std::string& args, const std::string& board) {
  std::string program = host_dir + "/update-binary";
  if (access(program.c_str(), F_OK) != 0) {
    FILE* f = fopen(program.c_str(), "w");
    if (f == nullptr) return false;
    fputs("not run by these tests: they call updater_main\n", f);
    fclose(f);
  }
  fake_mkdirs("/tmp");
  return host_run("python3 " + sh_quote(source_dir() + "/tools/mkupdate/mkupdate") + " --board " + board +
                  " --update-binary " + sh_quote(program) + " -o " + sh_quote(fake_host_path("/tmp/update.zip")) + " " +
                  args) == 0;
}

bool zip_package(const std::string& dir) {
  fake_mkdirs("/tmp");
  std::string out = fake_host_path("/tmp/update.zip");
  // An earlier package must not be taken for the new one if the script fails.
  unlink(out.c_str());
  return host_run("python3 " + sh_quote(source_dir() + "/tests/updater/zipdir.py") + " " + sh_quote(out) + " " +
                  sh_quote(dir)) == 0;
}

namespace {

// Stands in for system(), so it returns a wait status: 1 << 8 is exit code 1. Formatting empties
// the mount point's folder and leaves a new lost+found; a device listed as mounted is refused.
int fake_mke2fs(const std::string& command) {
  if (command.find("mke2fs") == std::string::npos) return 0;
  struct Partition {
    const char* device;
    const char* mount_point;
  };
  const Partition parts[] = {{kSystemDevice, "/system"}, {kDataDevice, "/data_pseudo"}};
  for (const Partition& p : parts) {
    if (command.find(p.device) == std::string::npos) continue;
    if (fake_read_file("/proc/mounts").find(std::string(p.device) + " ") != std::string::npos) return 1 << 8;
    nftw(fake_host_path(p.mount_point).c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    fake_mkdirs(std::string(p.mount_point) + "/lost+found");
    return 0;
  }
  return 1 << 8;
}

}  // namespace

void make_emmc(size_t system_size, size_t data_size) {
  fake_make_block_device(kSystemDevice, system_size, 0x5a);
  fake_make_block_device(kDataDevice, data_size);
  fake_make_block_device(kCacheDevice, 64 << 10);
  fake_mkdirs("/cache");
  fake_mkdirs("/system");
  fake_mkdirs("/data_pseudo");
  fake_set_system_handler(fake_mke2fs);
}

RunResult run_updater(long cut_at) {
  RunResult result;
  int fds[2];
  if (pipe(fds) != 0) return {-2, "", ""};
  std::string log = fake_host_path("/updater.log");
  // Output still buffered at the fork would be written twice, once by each process.
  fflush(nullptr);
  pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out, 2);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    fake_power_cut_at(cut_at);
    std::string fd = std::to_string(fds[1]);
    char* argv[] = {const_cast<char*>("update-binary"), const_cast<char*>("3"), &fd[0],
                    const_cast<char*>("/tmp/update.zip"), nullptr};
    int status = updater_main(4, argv);
    fflush(nullptr);
    // _exit keeps the child from running the test program's own exit handlers.
    _exit(status);
  }
  // The read loop ends only when no write end is open, so the parent must close its copy. Reading
  // before waitpid also keeps a child with much output from blocking on a full pipe.
  close(fds[1]);
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof(buf))) > 0) result.pipe.append(buf, size_t(n));
  close(fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  // -1 is a power cut, -2 a child that did not exit by itself (or no pipe), anything else the
  // program's own exit status.
  result.status = !WIFEXITED(status) ? -2 : WEXITSTATUS(status) == FAKE_EXIT_POWER_CUT ? -1 : WEXITSTATUS(status);
  result.log = slurp(log);
  // Mounts do not outlast a restart, so the next run starts with none.
  fake_write_file("/proc/mounts", "");
  return result;
}

// One run of the update program in this process (so that the fake
// kernel's records of it can be read), its standard output captured.
int run_here(std::string* out) {
  fake_mkdirs("/tmp");
  int pipe = sys_open("/tmp/progress", O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::string fd = std::to_string(pipe);
  char* argv[] = {const_cast<char*>("update-binary"), const_cast<char*>("3"), &fd[0],
                  const_cast<char*>("/tmp/update.zip"), nullptr};
  testing::internal::CaptureStdout();
  int status = updater_main(4, argv);
  std::string captured = testing::internal::GetCapturedStdout();
  if (out != nullptr) *out = captured;
  sys_close(pipe);
  return status;
}

std::map<std::string, std::string> tree_state(const std::string& dir) {
  std::map<std::string, std::string> out;
  walk(fake_host_path(dir), ".", true, nullptr, &out);
  return out;
}

std::map<std::string, std::string> expected_tree(const std::string& host_dir,
                                                 const std::map<std::string, std::string>& owners) {
  std::map<std::string, std::string> out;
  walk(host_dir, ".", false, &owners, &out);
  return out;
}

std::string random_bytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i += 4) {
    uint32_t v = rng();
    // The last round copies only what is left: for n = 5 it is one byte at i = 4.
    memcpy(&s[i], &v, std::min<size_t>(4, n - i));
  }
  return s;
}
