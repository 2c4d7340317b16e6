// Nothing preserved is lost across a power cut: a factory reset with a
// preservation list is cut at storage-changing calls (in a forked child that
// the fake kernel ends there), the phone is started again on the same storage
// until the reset has completed, and then every listed file must be on the
// data partition byte for byte, everything unlisted gone, and the next start
// a normal one.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <thread>

#include "bootmsg.h"
#include "arguments.h"
#include "checkpoint.h"
#include "fake/fake_test.h"
#include "phone.h"
#include "platform/platform.h"
#include "preserve.h"
#include "recovery.h"
#include "run_stubs.h"
#include "volumes/roots.h"
#include "wipe.h"

namespace {

const char kList[] =
    "misc/akmd_set.txt\n"
    "cdrom/\n"
    "app/prefs/settings.xml\r\n"
    "empty.flag\n"
    "x\n"
    "never/created.txt\n"
    "calib.bin";

// A CD image of 64 MiB, cut at every 1499th storage call of the reset.
const size_t kBigImage = 64 << 20;
const long kBigStride = 1499;

// The same bytes for every phone of a run (they are made once per size).
const std::string& random_bytes(size_t n, unsigned seed) {
  static std::map<std::pair<size_t, unsigned>, std::string> made;
  auto key = std::make_pair(n, seed);
  if (made.count(key) != 0) return made[key];
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i += 4) {
    uint32_t v = rng();
    memcpy(&s[i], &v, std::min<size_t>(4, n - i));
  }
  return made[key] = s;
}

// One start of the phone; the first one is asked for the factory reset on
// its command line, the later ones find it in the boot control record.
Outcome start(bool wipe_argument, long cut_at) {
  if (wipe_argument) return start_phone({"recovery", "--wipe_data"}, cut_at);
  return start_phone({"recovery"}, cut_at);
}

// The files (not directories) on the data partition.
std::map<std::string, std::string> data_files() {
  std::map<std::string, std::string> files;
  for (auto& kv : tree("/data_pseudo"))
    if (kv.first.back() != '/') files[kv.first] = kv.second;
  return files;
}

bool reset_pending() {
  return set_checkpoints() != "" || misc_bytes(2048, 32) != std::string(32, '\0');
}

class PowerCut : public FakeKernelTest {
 protected:
  void SetUp() override {
    // Thousands of starts, each with synchronous writes: keep the system
    // root in memory where the host allows it.
    if (access("/dev/shm", W_OK) == 0) setenv("TMPDIR", "/dev/shm", 1);
    FakeKernelTest::SetUp();
    make_phone();
    preserve_status = 0;
  }

  // A fresh phone with user data; `image` is the size of the CD image.
  void fill_phone(size_t image) {
    fake_kernel_reset();
    make_phone();
    fake_write_file("/etc/resetFactory.cfg", kList);
    keep_ = {
        {"misc/akmd_set.txt", "akmd calibration\n"},
        {"cdrom/autorun.iso", random_bytes(image, 7)},
        {"cdrom/readme.txt", "readme"},
        {"app/prefs/settings.xml", "<settings/>"},
        {"empty.flag", ""},
        {"calib.bin", random_bytes(5000, 8)},
    };
    for (auto& kv : keep_) fake_write_file("/data_pseudo/" + kv.first, kv.second);
    initial_ = keep_;
    for (const char* gone : {"user/photo.jpg", "misc/other.txt", "cdrom/sub/nested.txt", "x", "app/cache.db"}) {
      fake_write_file(std::string("/data_pseudo/") + gone, gone);
      initial_[gone] = gone;
    }
    fake_write_file("/cache/recovery/last_log", "old log");
  }

  // Starts again until the reset has finished; then checks the phone.
  void finish_and_check(const std::string& where) {
    int starts = 0;
    while (reset_pending()) {
      ASSERT_LT(++starts, 6) << where << ": the reset does not complete";
      ASSERT_EQ(start(false, 0), RESTARTED) << where;
    }
    std::map<std::string, std::string> files = data_files();
    ASSERT_EQ(files.size(), keep_.size()) << where;
    for (auto& kv : keep_) {
      auto it = files.find(kv.first);
      ASSERT_TRUE(it != files.end()) << where << ": lost " << kv.first;
      ASSERT_TRUE(it->second == kv.second) << where << ": changed " << kv.first;
    }
    ASSERT_TRUE(fake_file_exists("/data_pseudo/lost+found")) << where << ": data not formatted";
    // The next start is a normal one: no checkpoint, no request.
    ASSERT_EQ(find_checkpoint(), 5) << where;
    ASSERT_EQ(misc_bytes(2048, 32), std::string(32, '\0')) << where;
  }

  // Cuts a reset at the storage calls first, first + stride, ... until a
  // start runs to its end uncut; returns the number of cut points tried.
  long sweep(size_t image, long first, long stride) {
    long tried = 0;
    for (long n = first;; n += stride) {
      fill_phone(image);
      Outcome o = start(true, n);
      if (o == RESTARTED) {
        finish_and_check("uncut");
        return tried;
      }
      EXPECT_EQ(o, CUT) << "cut at " << n;
      tried++;
      // Cut before the request was stored: the reset never began.
      if (!reset_pending() && data_files() == initial_) continue;
      finish_and_check("cut at " + std::to_string(n));
      if (HasFatalFailure()) return tried;
    }
  }

  // Every preserved file is whole on the data partition or in the cache.
  void check_preserved_somewhere(const std::string& where) {
    for (auto& kv : keep_) {
      bool on_data = fake_file_exists("/data_pseudo/" + kv.first) &&
                     fake_read_file("/data_pseudo/" + kv.first) == kv.second;
      bool in_cache = fake_file_exists("/cache/" + kv.first) && fake_read_file("/cache/" + kv.first) == kv.second;
      ASSERT_TRUE(on_data || in_cache) << where << ": the only copy of " << kv.first << " is gone";
    }
  }

  std::map<std::string, std::string> keep_, initial_;
};

TEST_F(PowerCut, EveryCutOfTheResetIsFinished) {
  long tried = sweep(10000, 1, 1);
  EXPECT_GT(tried, 100);
  printf("cut points tried in the reset: %ld\n", tried);
}

TEST_F(PowerCut, EveryCutOfEachResumeStageIsFinished) {
  // For each checkpoint, the first cut of the reset that leaves it set; then
  // the resume from it is cut at every storage call in turn.
  std::map<char, long> first_cut;
  for (long n = 1; first_cut.size() < 3; n++) {
    fill_phone(10000);
    ASSERT_EQ(start(true, n), CUT);
    std::string set = set_checkpoints();
    if (set.size() == 1 && first_cut.count(set[0]) == 0) first_cut[set[0]] = n;
  }
  long tried = 0;
  for (auto& kv : first_cut) {
    const std::string checkpoint(1, kv.first);
    // Cut the reset two calls after the checkpoint was set, inside its stage.
    long reset_cut = kv.second + 2;
    for (long m = 1;; m++) {
      fill_phone(10000);
      ASSERT_EQ(start(true, reset_cut), CUT);
      ASSERT_EQ(set_checkpoints(), checkpoint);
      Outcome o = start(false, m);
      if (o == RESTARTED) break;
      ASSERT_EQ(o, CUT);
      tried++;
      finish_and_check("checkpoint " + checkpoint + ", resume cut at " + std::to_string(m));
      if (HasFatalFailure()) return;
    }
  }
  printf("cut points tried in the resume stages: %ld\n", tried);
}

TEST_F(PowerCut, BigImageSurvivesCutsAndShortTransfers) {
  long tried = sweep(kBigImage, 1, kBigStride);
  printf("cut points tried with the big image: %ld\n", tried);
  EXPECT_GT(tried, 15);

  // Short reads and writes while the resume copies.
  fill_phone(kBigImage);
  ASSERT_EQ(start(true, 40), CUT);
  ASSERT_EQ(set_checkpoints(), "1");
  fake_inject({FAKE_READ, "autorun.iso", EIO, 0, 200, 1500});
  fake_inject({FAKE_WRITE, "autorun.iso", EIO, 0, 200, 333});
  finish_and_check("short transfers");
}

TEST_F(PowerCut, ResumeWhoseCopyKeepsFailingNeverFormatsTheOnlyCopy) {
  fill_phone(10000);
  ASSERT_EQ(start(true, 40), CUT);
  ASSERT_EQ(set_checkpoints(), "1");
  fake_inject({FAKE_WRITE, "/cache/cdrom/autorun.iso", ENOSPC, 0, -1});
  for (int i = 0; i < 2; i++) {
    ASSERT_EQ(start(false, 0), RESTARTED);
    ASSERT_EQ(set_checkpoints(), "1");
    EXPECT_TRUE(fake_read_file("/data_pseudo/cdrom/autorun.iso") == keep_["cdrom/autorun.iso"]);
    EXPECT_EQ(fake_read_file("/data_pseudo/user/photo.jpg"), "user/photo.jpg");
  }
  fake_clear_faults();
  finish_and_check("after the failures");
}

// A resume whose copy to the cache can never succeed: a few starts try it,
// then one gives up, says why, and leaves the data as it was and the phone
// able to boot: the error screen with the menu, no request left.
TEST_F(PowerCut, ResumeThatKeepsFailingIsGivenUp) {
  fill_phone(10000);
  ASSERT_EQ(start(true, 40), CUT);
  ASSERT_EQ(set_checkpoints(), "1");
  fake_inject({FAKE_WRITE, "/cache/cdrom/autorun.iso", ENOSPC, 0, -1});
  int starts = 0;
  while (reset_pending()) {
    ASSERT_LT(++starts, 6) << "the phone restarts into the failing stage for ever";
    ASSERT_EQ(start(false, 0), RESTARTED);
  }
  EXPECT_EQ(starts, RESUME_ATTEMPTS + 1);
  std::string log = fake_read_file("/tmp/recovery.log");
  EXPECT_NE(log.find("E:Factory reset stopped after 3 attempts at checkpoint 1.\n"
                     "E:The data partition was left as it was.\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(shown_count("icon 2"), 1u) << shown();
  EXPECT_EQ(shown_count("menu"), 1u) << shown();
  EXPECT_TRUE(data_files() == initial_);
  EXPECT_EQ(find_checkpoint(), 5);
}

// The copy back fails (the image does not fit on the data partition, say)
// and the power is cut anywhere after that. The phone comes back until its
// boot control record lets the system boot; the user writes; a later start
// comes with the system's next request. Nothing written after the reset is
// lost, and the copies stay in the cache until they are back on data.
TEST_F(PowerCut, CutAfterAFailedCopyBackLosesNothingWrittenLater) {
  const FakeFault no_room = {FAKE_WRITE, "/data_pseudo/cdrom/autorun.iso", ENOSPC, 0, -1};
  for (bool keeps_failing : {true, false}) {
    long tried = 0;
    for (long n = 1;; n++) {
      std::string where = std::string(keeps_failing ? "keeps failing" : "fails once") + ", cut at " +
                          std::to_string(n);
      fill_phone(10000);
      fake_inject(no_room);
      Outcome o = start(true, n);
      ASSERT_NE(o, OTHER) << where;
      if (!copy_back_owed()) {
        ASSERT_EQ(o, CUT) << where << ": the copy back did not fail";
        continue;  // cut before it failed
      }
      tried++;
      if (!keeps_failing) fake_clear_faults();
      for (int starts = 0; misc_bytes(2048, 32) != std::string(32, '\0'); starts++) {
        ASSERT_LT(starts, 3) << where << ": the system never gets to boot";
        ASSERT_EQ(start(false, 0), RESTARTED) << where;
      }
      // The system runs: the user writes, the system asks for an update.
      fake_write_file("/data_pseudo/user/after.txt", "written after the reset");
      fake_write_file("/cache/update.zip", "PK");
      fake_write_file("/cache/recovery/command", "--update_package=CACHE:update.zip\n");
      ASSERT_EQ(start(false, 0), RESTARTED) << where;
      ASSERT_EQ(shown_count("install CACHE:update.zip ok"), 1u) << where << "\n" << shown();
      ASSERT_EQ(fake_read_file("/data_pseudo/user/after.txt"), "written after the reset") << where;
      const std::string& image = keep_["cdrom/autorun.iso"];
      if (keeps_failing) {
        ASSERT_TRUE(fake_read_file("/cache/cdrom/autorun.iso") == image) << where << ": the copy left the cache";
      } else {
        ASSERT_TRUE(fake_read_file("/data_pseudo/cdrom/autorun.iso") == image) << where << ": not copied back";
        ASSERT_EQ(fake_read_file("/data_pseudo/misc/akmd_set.txt"), keep_["misc/akmd_set.txt"]) << where;
        ASSERT_EQ(set_checkpoints(), "") << where;
      }
      if (o == RESTARTED) break;  // the run was not cut at all
    }
    EXPECT_GT(tried, 5);
    printf("cut points tried after a failed copy back (%s): %ld\n", keeps_failing ? "keeps failing" : "fails once",
           tried);
  }
}

// A successful install, then a power cut while its clean-up formats the
// cache: the half-formatted cache does not mount until it is formatted
// again. The next start finishes the clean-up: no second install, no error.
// An intent too long for the boot control record is cut there, never the
// clean-up.
TEST_F(PowerCut, EveryCutOfTheCleanUpAfterAnInstallIsFinished) {
  for (const std::string& intent : {std::string(), std::string(1200, 'i')}) {
    long tried = 0;
    for (long n = 1;; n++) {
      std::string where = (intent.empty() ? "no intent" : "long intent") + std::string(", cut at ") +
                          std::to_string(n);
      fake_kernel_reset();
      make_phone();
      fake_write_file("/cache/update.zip", "PK");
      fake_write_file("/cache/recovery/command", (intent.empty() ? "" : "--send_intent=" + intent + "\n") +
                                                     "--update_package=CACHE:update.zip\n");
      fake_set_system_handler([](const std::string& command) {
        int status = fake_ext_tools(command);
        if (status == 0 && command.find("mke2fs") != std::string::npos &&
            command.find("mmcblk0p6") != std::string::npos)
          fake_write_file("/cache-formatted", "");
        return status;
      });
      Outcome o = start_phone({"recovery"}, n);
      if (o == RESTARTED) break;
      ASSERT_EQ(o, CUT) << where;
      std::string log = fake_read_file("/tmp/recovery.log");
      size_t installed = log.find("I:stand-in install done");
      if (installed == std::string::npos || log.find("W:umount /cache", installed) == std::string::npos) continue;
      tried++;
      // A cache left half formatted does not mount in the start that formats it.
      bool cache_mounts = fake_file_exists("/cache-formatted");
      if (!cache_mounts) fake_inject({FAKE_MOUNT, "/cache", EINVAL, 0, -1});
      for (int starts = 0; misc_bytes(2048, 32) != std::string(32, '\0'); starts++) {
        ASSERT_LT(starts, 3) << where << ": the clean-up never ends";
        ASSERT_EQ(start_phone({"recovery"}, 0), RESTARTED) << where;
        if (fake_file_exists("/cache-formatted")) fake_clear_faults();
      }
      log = fake_read_file("/tmp/recovery.log");
      ASSERT_EQ(shown_count("install CACHE:update.zip ok"), 1u) << where << "\n" << shown();
      ASSERT_EQ(shown().find("install CACHE:update.zip failed"), std::string::npos) << where << "\n" << shown();
      ASSERT_EQ(shown_count("icon 2"), 0u) << where << "\n" << shown();
      ASSERT_EQ(shown_count("menu"), 0u) << where << "\n" << shown();
      ASSERT_EQ(log.find("Installation aborted."), std::string::npos) << where << "\n" << log;
      ASSERT_TRUE(fake_file_exists("/cache-formatted")) << where;
      ASSERT_FALSE(fake_file_exists("/cache/update.zip")) << where;
      ASSERT_FALSE(fake_file_exists("/cache/recovery/command")) << where;
      if (!intent.empty()) {
        ASSERT_NE(log.find("W:Boot control record full: \"--send_intent=iii", installed), std::string::npos)
            << where << "\n" << log;
        std::string sent = fake_read_file("/cache/recovery/intent");
        if (cache_mounts)
          ASSERT_TRUE(!sent.empty() && intent.compare(0, sent.size(), sent) == 0) << where << ": " << sent;
      }
    }
    EXPECT_GT(tried, 3);
    printf("cut points tried in the clean-up (%s): %ld\n", intent.empty() ? "no intent" : "long intent", tried);
  }
}

// The resume of stage 2 is cut after it formatted the data partition, at
// every start until it is given up; then the system asks for the work that
// formats the cache. Giving up ends the retries, not the protection: the
// copies stay in the cache until a copy back has put them on data, whatever
// the request and whether or not the copy back can succeed.
TEST_F(PowerCut, GivingUpAtTheCopyBackNeverWipesTheOnlyCopies) {
  // The first cut of the reset that leaves checkpoint 2 set.
  long reset_cut = 0;
  for (long n = 1; reset_cut == 0; n++) {
    fill_phone(10000);
    ASSERT_EQ(start(true, n), CUT);
    if (set_checkpoints() == "2") reset_cut = n;
  }
  // The first cut of the resume after its format of the data partition.
  long resume_cut = 0;
  for (long m = 1; resume_cut == 0; m++) {
    fill_phone(10000);
    ASSERT_EQ(start(true, reset_cut), CUT);
    ASSERT_EQ(start(false, m), CUT) << m;
    if (!fake_file_exists("/data_pseudo/user/photo.jpg") && !fake_file_exists("/data_pseudo/misc/akmd_set.txt"))
      resume_cut = m;
  }
  const char* requests[] = {"--wipe_cache", "--wipe_data", "--update_package=CACHE:update.zip"};
  for (bool copy_back_fails : {false, true}) {
    for (const char* request : requests) {
      std::string where = std::string(request) + (copy_back_fails ? ", copy back fails" : "");
      fill_phone(10000);
      ASSERT_EQ(start(true, reset_cut), CUT) << where;
      for (int i = 0; i < RESUME_ATTEMPTS; i++) {
        ASSERT_EQ(start(false, resume_cut), CUT) << where;
        check_preserved_somewhere(where + ", resume cut");
      }
      if (copy_back_fails) fake_inject({FAKE_WRITE, "/data_pseudo/cdrom/autorun.iso", ENOSPC, 0, -1});
      // The start that gives up, then the system's request, twice.
      ASSERT_EQ(start(false, 0), RESTARTED) << where;
      check_preserved_somewhere(where + ", given up");
      EXPECT_TRUE(copy_back_owed()) << where;
      for (int i = 0; i < 2; i++) {
        fake_write_file("/cache/update.zip", "PK");
        fake_write_file("/cache/recovery/command", std::string(request) + "\n");
        ASSERT_EQ(start(false, 0), RESTARTED) << where;
        check_preserved_somewhere(where + ", request " + std::to_string(i + 1));
        if (HasFatalFailure()) return;
      }
      std::string log = fake_read_file("/tmp/recovery.log");
      if (copy_back_fails) {
        EXPECT_TRUE(copy_back_owed()) << where;
        EXPECT_NE(log.find("E:Preserved files are still in /cache; not wiping.\n"), std::string::npos)
            << where << "\n" << log;
      } else {
        EXPECT_FALSE(copy_back_owed()) << where;
        for (auto& kv : keep_)
          EXPECT_TRUE(fake_read_file("/data_pseudo/" + kv.first) == kv.second) << where << ": " << kv.first;
      }
    }
  }
}

// The maker's factory request (boot command "custom_update", status
// "change_vendor") is cut at every storage call of its run, with and
// without a preservation list. The next starts still carry it out in full:
// the data partition reset and the run ending in the factory-mode wait with
// the result on the screen, unless the cut came after the run had cleared
// its request (it was done).
const int kFactoryWaitExit = 50;

// One start whose end may be the factory-mode wait: that ends it with
// kFactoryWaitExit once the result is out (on the screen or in the log).
Outcome start_factory(long cut_at, bool* waited) {
  fake_write_file("/console", "");
  fake_write_file("/tmp/recovery.log", "");
  fflush(nullptr);
  pid_t child = fork();
  if (child == 0) {
    int console = open(fake_host_path("/console").c_str(), O_WRONLY | O_APPEND);
    dup2(console, 1);
    dup2(console, 2);
    fake_set_reboot_exits(true);
    std::thread([] {
      for (;;) {
        for (const char* file : {"/console", "/tmp/recovery.log"})
          if (fake_read_file(file).find("file backup success\n") != std::string::npos)
            _exit(fake_reboots().empty() ? kFactoryWaitExit : 1);
        usleep(2000);
      }
    }).detach();
    fake_power_cut_at(cut_at);
    char name[] = "recovery";
    char* argv[] = {name, nullptr};
    recovery_main(1, argv);
    _exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  fake_write_file("/proc/mounts", "");
  *waited = WIFEXITED(status) && WEXITSTATUS(status) == kFactoryWaitExit;
  if (*waited || !WIFEXITED(status)) return OTHER;
  if (WEXITSTATUS(status) == FAKE_EXIT_POWER_CUT) return CUT;
  return WEXITSTATUS(status) == FAKE_EXIT_RESTART ? RESTARTED : OTHER;
}

TEST_F(PowerCut, EveryCutOfAFactoryRequestKeepsFactoryMode) {
  BootMessage request;
  memset(&request, 0, sizeof(request));
  strcpy(request.command, "custom_update");
  strcpy(request.status, "change_vendor");
  const std::string request_bytes(reinterpret_cast<char*>(&request), sizeof(request));
  for (bool with_list : {true, false}) {
    long tried = 0;
    for (long n = 1;; n++) {
      std::string where = std::string(with_list ? "list" : "no list") + ", cut at " + std::to_string(n);
      fill_phone(10000);
      if (!with_list) remove(fake_host_path("/etc/resetFactory.cfg").c_str());
      put_misc_bytes(2048, request_bytes);
      bool waited = false;
      Outcome o = start_factory(n, &waited);
      if (waited) break;  // not cut at all
      ASSERT_EQ(o, CUT) << where;
      tried++;
      bool reset_done = !fake_file_exists("/data_pseudo/user/photo.jpg") &&
                        fake_file_exists("/data_pseudo/lost+found");
      if (reset_done && !reset_pending() && !fake_file_exists("/cache/recovery/command")) continue;  // done
      for (int starts = 0; !waited; starts++) {
        ASSERT_LT(starts, 4) << where << ": factory mode was lost\n" << fake_read_file("/tmp/recovery.log");
        Outcome again = start_factory(0, &waited);
        if (!waited) ASSERT_EQ(again, RESTARTED) << where;
      }
      ASSERT_FALSE(fake_file_exists("/data_pseudo/user/photo.jpg")) << where << ": data not reset";
      if (with_list) {
        for (auto& kv : keep_)
          ASSERT_TRUE(fake_read_file("/data_pseudo/" + kv.first) == kv.second) << where << ": lost " << kv.first;
      }
      ASSERT_FALSE(reset_pending()) << where;
    }
    EXPECT_GT(tried, 20);
    printf("cut points tried in the factory request (%s): %ld\n", with_list ? "list" : "no list", tried);
  }
}

// A request whose boot control record must be rewritten at the start, or
// need not be: a power cut at any storage call of the run (on MTD flash the
// record's block is erased before it is programmed) leaves a phone whose
// next starts still carry out the request, a cache wipe, and then boot
// normally. On eMMC and on the NAND board's flash, the request in the
// record alone or in the command file alone.
const RootEntry kNandBoard[] = {
#include "volumes/boards/nand.inc"
};

class RecordRewrite : public PowerCut {
 protected:
  static const uint32_t kBlock = 16384, kPage = 2048;
  void TearDown() override {
    roots_use_table(nullptr, 0);
    PowerCut::TearDown();
  }
  void make(bool nand, bool in_record) {
    fake_kernel_reset();
    make_phone();
    roots_use_table(nand ? kNandBoard : nullptr, nand ? sizeof(kNandBoard) / sizeof(kNandBoard[0]) : 0);
    if (nand) {
      fake_mtd_create(0, "misc", 4 * kBlock, kBlock, kPage);
      fake_mtd_create(1, "cache", 8 * kBlock, kBlock, kPage, 0x5a);
      fake_mtd_create(2, "system", 8 * kBlock, kBlock, kPage);
      fake_mkdirs("/system");
    }
    fake_write_file("/cache/sentinel", "old");
    if (in_record) {
      BootMessage m;
      memset(&m, 0, sizeof(m));
      strcpy(m.command, "boot-recovery");
      strcpy(m.recovery, "recovery\n--wipe_cache\n");
      std::string bytes(reinterpret_cast<char*>(&m), sizeof(m));
      if (nand) {
        std::string misc = fake_read_file("/dev/mtd/mtd0");
        misc.replace(kPage, bytes.size(), bytes);
        fake_write_file("/dev/mtd/mtd0", misc);
      } else {
        put_misc_bytes(2048, bytes);
      }
    } else {
      fake_write_file("/cache/recovery/command", "--wipe_cache\n");
    }
  }
  // The cache as wiped: its flash erased, or its files gone.
  bool wiped(bool nand) {
    if (nand) return fake_read_file("/dev/mtd/mtd1") == std::string(8 * kBlock, '\xff');
    return !fake_file_exists("/cache/sentinel");
  }
  bool request_left(bool nand) {
    if (fake_file_exists("/cache/recovery/command")) return true;
    BootMessage m;
    memset(&m, 0, sizeof(m));
    if (read_boot_message(&m) != 0) return false;
    return m.command[0] != '\0' && static_cast<unsigned char>(m.command[0]) != 0xff;
  }
};

TEST_F(RecordRewrite, EveryCutStillWipesTheCache) {
  for (bool nand : {false, true}) {
    for (bool in_record : {true, false}) {
      long tried = 0;
      for (long n = 1;; n++) {
        std::string where = std::string(nand ? "NAND" : "eMMC") + (in_record ? ", record" : ", command file") +
                            ", cut at " + std::to_string(n);
        make(nand, in_record);
        Outcome o = start_phone({"recovery"}, n);
        ASSERT_NE(o, OTHER) << where;
        for (int starts = 0; request_left(nand); starts++) {
          ASSERT_LT(starts, 3) << where << ": the request never ends";
          ASSERT_EQ(start_phone({"recovery"}, 0), RESTARTED) << where;
        }
        ASSERT_TRUE(wiped(nand)) << where << ": the request was lost\n" << shown();
        ASSERT_EQ(shown_count("menu"), 0u) << where << "\n" << shown();
        if (o == RESTARTED) break;
        tried++;
      }
      EXPECT_GT(tried, 3);
      printf("cut points tried (%s, %s): %ld\n", nand ? "NAND" : "eMMC", in_record ? "record" : "command file",
             tried);
    }
  }
}

// The start does not rewrite a record that already says what it would
// write; on MTD flash, one it must change is first kept in the command file.
TEST_F(RecordRewrite, UnchangedRecordIsNotWrittenAChangedOneIsKeptFirst) {
  std::vector<std::string> calls;
  auto note_calls = [&calls](FakeCall call, const std::string& path) {
    if (call == FAKE_WRITE && (path == "/dev/mtd/mtd0" || path == "/dev/block/mmcblk0p7")) calls.push_back("misc");
    if (call == FAKE_FOPEN && path == "/cache/recovery/command") calls.push_back("command file");
  };
  const struct {
    bool nand;
    bool in_record;
    std::vector<const char*> args;
    std::vector<std::string> calls;
  } cases[] = {
      {false, true, {"recovery"}, {}},
      {true, true, {"recovery"}, {}},
      {false, false, {"recovery"}, {"command file", "misc"}},  // read, then the record
      {true, false, {"recovery"}, {"command file", "misc"}},
      {false, true, {"recovery", "--wipe_data"}, {"misc"}},
      {true, true, {"recovery", "--wipe_data"}, {"command file", "misc"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.nand ? "NAND" : "eMMC") + (c.in_record ? ", record" : ", command file") + ", " +
                 std::to_string(c.args.size() - 1) + " on the command line");
    make(c.nand, c.in_record);
    calls.clear();
    fake_set_call_hook(note_calls);
    std::vector<std::string> texts(c.args.begin(), c.args.end());
    std::vector<char*> argv;
    for (std::string& t : texts) argv.push_back(&t[0]);
    argv.push_back(nullptr);
    int count = int(texts.size());
    char** vector = argv.data();
    testing::internal::CaptureStderr();
    collect_arguments(&count, &vector);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(calls, c.calls);
    if (c.args.size() > 1 && c.nand) EXPECT_EQ(fake_read_file("/cache/recovery/command"), "--wipe_data\n");
  }
}

}  // namespace
