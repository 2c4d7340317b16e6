// Wipes and the factory reset: formats in order, the checkpoints around each
// stage, the protection of the user's data when a copy fails, and the
// entry-by-entry fallback for a busy data partition.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "checkpoint.h"
#include "fake/fake_test.h"
#include "phone.h"
#include "platform/platform.h"
#include "preserve.h"
#include "recovery.h"
#include "run_stubs.h"
#include "volumes/mounts.h"
#include "wipe.h"

namespace {

// "tool@device:checkpoints" for every command the shell ran.
std::vector<std::string> g_formats;

int recording_tools(const std::string& command) {
  size_t tool = command.find_last_of('/', command.find(' ')) + 1;
  std::string name = command.substr(tool, command.find(' ') - tool);
  std::string device = command.substr(command.rfind('p') + 1);
  g_formats.push_back(name + "@" + device + ":" + set_checkpoints());
  return fake_ext_tools(command);
}

class Wipe : public FakeKernelTest {
 protected:
  void SetUp() override {
    FakeKernelTest::SetUp();
    make_phone();
    fake_set_system_handler(recording_tools);
    g_formats.clear();
    preserve_status = 0;
    unmount_error_status = 0;
    fake_write_file("/data_pseudo/misc/akmd_set.txt", "akmd");
    fake_write_file("/data_pseudo/cdrom/autorun.iso", std::string(70000, 'i'));
    fake_write_file("/data_pseudo/user/photo.jpg", "private");
  }
  int reset(int data, int cache, std::string* log) {
    testing::internal::CaptureStderr();
    int r = factory_reset(data, cache);
    *log = testing::internal::GetCapturedStderr();
    return r;
  }
  void preserve(const char* list) { fake_write_file("/etc/resetFactory.cfg", list); }
};


std::vector<std::string> tools(const char* device, const std::string& checkpoints) {
  std::vector<std::string> out;
  for (const char* t : {"mke2fs", "tune2fs", "e2fsck"}) out.push_back(std::string(t) + "@" + device + ":" + checkpoints);
  return out;
}

std::vector<std::string> concat(std::vector<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST_F(Wipe, WithoutListDataIsFormattedDirectly) {
  std::string log;
  EXPECT_EQ(reset(1, 1, &log), 0);
  EXPECT_EQ(log, "Formatting DATA...\nFormatting CACHE...\n");
  EXPECT_EQ(g_formats, concat({tools("13", ""), tools("6", "3")}));
  EXPECT_EQ(set_checkpoints(), "");
  EXPECT_EQ(tree("/data_pseudo").size(), 1u);  // lost+found

  g_formats.clear();
  EXPECT_EQ(reset(0, 1, &log), 0);
  EXPECT_EQ(g_formats, tools("6", "3"));
  fake_inject({FAKE_SYSTEM, "mke2fs", ENOMEM});
  EXPECT_EQ(reset(1, 0, &log), 1);
}

TEST_F(Wipe, PreservingResetMovesThroughTheCheckpoints) {
  preserve("misc/akmd_set.txt\ncdrom/\n");
  fake_write_file("/cache/recovery/last_log", "old");
  std::string log;
  EXPECT_EQ(reset(1, 1, &log), 0);
  EXPECT_EQ(g_formats, concat({tools("6", "1"), tools("13", "2"), tools("6", "3")}));
  EXPECT_NE(log.find("Formatting DATA... \n"), std::string::npos);
  EXPECT_NE(log.find("Formatting CACHE...\n"), std::string::npos);
  EXPECT_EQ(set_checkpoints(), "");
  EXPECT_EQ(preserve_status, 0);
  auto data = tree("/data_pseudo");
  EXPECT_EQ(data["misc/akmd_set.txt"], "akmd");
  EXPECT_EQ(data["cdrom/autorun.iso"], std::string(70000, 'i'));
  EXPECT_EQ(data.count("user/photo.jpg"), 0u);
  EXPECT_EQ(tree("/cache").size(), 1u);
  EXPECT_EQ(fake_read_file("/proc/mounts"), "");

  // Without the cache wipe the copies stay on the cache.
  g_formats.clear();
  EXPECT_EQ(reset(1, 0, &log), 0);
  EXPECT_EQ(g_formats, concat({tools("6", "1"), tools("13", "2")}));
  EXPECT_EQ(fake_read_file("/cache/misc/akmd_set.txt"), "akmd");
}

TEST_F(Wipe, FailedCopyToCacheIsAFailedWipeThatLeavesNothingBehind) {
  preserve("misc/akmd_set.txt\ncdrom/\n");
  auto before = tree("/data_pseudo");
  fake_inject({FAKE_WRITE, "/cache/cdrom/autorun.iso", ENOSPC, 3, 1});
  std::string log;
  EXPECT_EQ(reset(1, 1, &log), 1);
  EXPECT_NE(log.find("E:-->copy file failed!  [data--->cache]\n"), std::string::npos) << log;
  // Only the cache wipe that makes room for the copies; no format after.
  EXPECT_EQ(g_formats, tools("6", "1"));
  EXPECT_EQ(set_checkpoints(), "");  // nothing for a later start to finish
  EXPECT_EQ(tree("/data_pseudo"), before);
  EXPECT_EQ(preserve_status, -9);
}

// The copy back fails after the data partition was formatted: the reset
// fails, the cache keeps the copies, and the copy back is owed. A later
// start copies back without formatting again, whatever the user wrote on
// the data partition since; one that keeps failing gives up after a few.
TEST_F(Wipe, FailedCopyBackIsOwedNeverFormattedAgain) {
  for (bool keeps_failing : {false, true}) {
    SCOPED_TRACE(keeps_failing ? "keeps failing" : "fails once");
    SetUp();
    preserve("misc/akmd_set.txt\ncdrom/\n");
    fake_inject({FAKE_OPEN, "/data_pseudo/cdrom/autorun.iso", EIO, 1, keeps_failing ? -1 : 1});
    std::string log;
    EXPECT_EQ(reset(1, 1, &log), 1);
    EXPECT_NE(log.find("E:-->copy file failed!  [cache--->data]\n"), std::string::npos) << log;
    EXPECT_EQ(g_formats, concat({tools("6", "1"), tools("13", "2")}));
    EXPECT_EQ(set_checkpoints(), "2");
    EXPECT_TRUE(copy_back_owed());
    EXPECT_EQ(fake_read_file("/cache/cdrom/autorun.iso"), std::string(70000, 'i'));

    // While the copies are owed, the cache is not formatted.
    EXPECT_NE(wipe_root("CACHE:"), 0);
    EXPECT_NE(reset(0, 1, &log), 0);
    EXPECT_NE(log.find("E:Preserved files are still in /cache; not wiping.\n"), std::string::npos) << log;

    // The phone boots its system; the user writes.
    fake_write_file("/proc/mounts", "");
    fake_write_file("/data_pseudo/user/new.txt", "written after the reset");
    g_formats.clear();
    // Each start tries the copy back once, however many have failed before;
    // only one that succeeds clears the mark.
    for (int attempt = 1; attempt <= RESUME_ATTEMPTS + 2; attempt++) {
      testing::internal::CaptureStderr();
      bool done = finish_pending_reset();
      log = testing::internal::GetCapturedStderr();
      fake_write_file("/proc/mounts", "");
      EXPECT_EQ(done, !keeps_failing) << log;
      if (done) break;
      EXPECT_NE(log.find("E:Preserved files not copied back (attempt " + std::to_string(attempt) +
                         ").\nE:Preserved files are kept in /cache.\n"),
                std::string::npos)
          << log;
      EXPECT_TRUE(copy_back_owed());
      EXPECT_NE(wipe_root("CACHE:"), 0);
    }
    EXPECT_TRUE(g_formats.empty());
    EXPECT_EQ(fake_read_file("/data_pseudo/user/new.txt"), "written after the reset");
    EXPECT_EQ(fake_read_file("/cache/cdrom/autorun.iso"), std::string(70000, 'i'));
    EXPECT_EQ(set_checkpoints(), keeps_failing ? "2" : "");
    EXPECT_EQ(copy_back_owed(), keeps_failing);
    if (!keeps_failing) {
      EXPECT_EQ(fake_read_file("/data_pseudo/cdrom/autorun.iso"), std::string(70000, 'i'));
      EXPECT_EQ(fake_read_file("/data_pseudo/misc/akmd_set.txt"), "akmd");
      EXPECT_TRUE(finish_pending_reset());  // nothing pending any more
    }
  }
}

// A reset asked for while a copy back is owed, on a phone whose data
// partition no longer mounts: the reset formats the data partition first,
// then copies the owed files back, and formats the cache only once they are
// back; the screen says what happens. A copy back that fails again leaves
// the copies, and the mark, where they are.
TEST_F(Wipe, ResetWhileCopiesAreOwedFormatsDataThenCopiesBack) {
  for (bool copy_back_fails : {false, true}) {
    SCOPED_TRACE(copy_back_fails ? "copy back fails again" : "copy back succeeds");
    SetUp();
    preserve("misc/akmd_set.txt\ncdrom/\n");
    const FakeFault no_room = {FAKE_WRITE, "/data_pseudo/cdrom/autorun.iso", ENOSPC, 0, 1};
    fake_inject(no_room);
    std::string log;
    ASSERT_EQ(reset(1, 1, &log), 1);
    ASSERT_TRUE(copy_back_owed());
    // The data partition does not mount until it is formatted.
    fake_inject({FAKE_MOUNT, "/data_pseudo", EINVAL, 0, -1});
    fake_set_system_handler([copy_back_fails, no_room](const std::string& command) {
      int status = recording_tools(command);
      if (command.find("mke2fs") != std::string::npos && command.find("mmcblk0p13") != std::string::npos) {
        fake_clear_faults();
        if (copy_back_fails) fake_inject(no_room);
      }
      return status;
    });
    testing::internal::CaptureStderr();
    EXPECT_FALSE(finish_pending_reset());
    testing::internal::GetCapturedStderr();
    fake_write_file("/proc/mounts", "");
    fake_write_file("/data_pseudo/user/new.txt", "unreadable");
    g_formats.clear();

    int r = reset(1, 1, &log);
    size_t at = 0;
    for (const char* line : {"Preserved files are still in /cache: formatting DATA first.\n", "Formatting DATA... \n",
                             copy_back_fails ? "E:-->copy file failed!  [cache--->data]\n"
                                             : "Preserved files copied back from /cache.\n",
                             copy_back_fails ? "E:Preserved files are still in /cache; not wiping.\n"
                                             : "Formatting CACHE...\n"}) {
      at = log.find(line, at);
      ASSERT_NE(at, std::string::npos) << "no \"" << line << "\" in order in\n" << log;
    }
    EXPECT_EQ(fake_read_file("/data_pseudo/misc/akmd_set.txt"), "akmd");
    EXPECT_FALSE(fake_file_exists("/data_pseudo/user/new.txt"));
    EXPECT_EQ(fake_read_file("/proc/mounts").find("/data_pseudo"), std::string::npos);
    if (copy_back_fails) {
      EXPECT_EQ(r, 1);
      EXPECT_EQ(g_formats, tools("13", "2"));
      EXPECT_TRUE(copy_back_owed());
      EXPECT_EQ(fake_read_file("/cache/cdrom/autorun.iso"), std::string(70000, 'i'));
    } else {
      EXPECT_EQ(r, 0);
      EXPECT_EQ(g_formats, concat({tools("13", "2"), tools("6", "3")}));
      EXPECT_EQ(fake_read_file("/data_pseudo/cdrom/autorun.iso"), std::string(70000, 'i'));
      EXPECT_EQ(set_checkpoints(), "");
      EXPECT_EQ(tree("/cache").size(), 1u);  // lost+found
    }
  }
}

TEST_F(Wipe, BusyDataIsEmptiedEntryByEntry) {
  preserve("misc/akmd_set.txt\n");
  fake_add_mount("/dev/block/mmcblk0p13", "/data_pseudo", "ext3");
  fake_inject({FAKE_UMOUNT, "/data_pseudo", EBUSY, 0, 1});
  fake_write_file("/data_pseudo/app/x.apk", "apk");
  fake_write_file("/data_pseudo/lost+found/kept", "k");
  fake_write_file("/data_pseudo/" + std::string(200, 'n'), "long name");
  fake_write_file("/outside/secret", "s");
  fake_write_file("/data/not-the-partition", "d");
  sys_symlink("/outside", "/data_pseudo/link");
  std::string log;
  EXPECT_EQ(reset(1, 0, &log), 0);
  auto data = tree("/data_pseudo");
  EXPECT_EQ(data, (std::map<std::string, std::string>{{"lost+found/", ""},
                                                      {"lost+found/kept", "k"},
                                                      {"misc/", ""},
                                                      {"misc/akmd_set.txt", "akmd"}}));
  EXPECT_EQ(fake_read_file("/outside/secret"), "s");
  EXPECT_EQ(fake_read_file("/data/not-the-partition"), "d");
  EXPECT_NE(log.find("W:===>> lost+found \n"), std::string::npos);
  EXPECT_NE(log.find("W:===xx app \n"), std::string::npos);
  EXPECT_NE(log.find("W:--->delete file [/data_pseudo/app/x.apk]\n"), std::string::npos);
  EXPECT_EQ(set_checkpoints(), "");

  // An entry that cannot be deleted makes the wipe a failure.
  fake_inject({FAKE_UMOUNT, "/data_pseudo", EBUSY, 0, 1});
  fake_add_mount("/dev/block/mmcblk0p13", "/data_pseudo", "ext3");
  fake_write_file("/data_pseudo/user/photo.jpg", "private");
  fake_inject({FAKE_UNLINK, "photo.jpg", EIO});
  EXPECT_EQ(reset(1, 0, &log), 1);
  EXPECT_EQ(fake_read_file("/data_pseudo/user/photo.jpg"), "private");
}

// A requested reset that fails is shown as failed: "Data wipe failed.",
// the error icon, the menu; and never as done.
TEST_F(Wipe, RequestedResetThatFailsIsShownAsFailed) {
  const struct {
    const char* name;
    FakeFault fault;
  } cases[] = {
      {"copy to the cache", {FAKE_WRITE, "/cache/cdrom/autorun.iso", ENOSPC, 0, -1}},
      {"copy back", {FAKE_OPEN, "/data_pseudo/cdrom/autorun.iso", ENOSPC, 1, -1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    preserve("misc/akmd_set.txt\ncdrom/\n");
    fake_inject(c.fault);
    ASSERT_EQ(start_phone({"recovery", "--wipe_data"}, 0), RESTARTED);
    std::string log = fake_read_file("/tmp/recovery.log");
    EXPECT_NE(log.find("Data wipe failed.\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("Data wipe complete"), std::string::npos) << log;
    EXPECT_EQ(shown_count("icon 2"), 1u) << shown();
    EXPECT_EQ(shown_count("menu"), 1u) << shown();
    EXPECT_EQ(fake_read_file("/cache/cdrom/autorun.iso").size(), std::string(c.name) == "copy back" ? 70000u : 0u);
  }
}

// The whole program started with one wipe option, in a child that the
// restart ends; the shell's command lines are kept in a file.
TEST_F(Wipe, WipeOptionsFromTheCommandLine) {
  struct Case {
    const char* option;
    std::vector<std::string> formats;
  } cases[] = {
      {"--wipe_data", concat({tools("13", ""), tools("6", "3")})},
      {"--wipe_cache", tools("6", "")},
  };
  for (const Case& c : cases) {
    fake_write_file("/data_pseudo/user/photo.jpg", "private");
    fake_write_file("/formats", "");
    fflush(nullptr);
    pid_t child = fork();
    if (child == 0) {
      fake_set_reboot_exits(true);
      fake_set_system_handler([](const std::string& command) {
        recording_tools(command);
        fake_write_file("/formats", fake_read_file("/formats") + g_formats.back() + "\n");
        return 0;
      });
      char program[] = "recovery";
      std::string option = c.option;
      char* argv[] = {program, &option[0], nullptr};
      recovery_main(2, argv);
      _exit(1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == FAKE_EXIT_RESTART) << c.option;
    std::string expected;
    for (auto& f : c.formats) expected += f + "\n";
    EXPECT_EQ(fake_read_file("/formats"), expected) << c.option;
    EXPECT_EQ(fake_file_exists("/data_pseudo/user/photo.jpg"), std::string(c.option) == "--wipe_cache");
    fake_write_file("/proc/mounts", "");
  }
}

// An install that succeeded stands when the cache format after it fails
// (a missing tool, no shell): the run says the cache was not wiped and ends
// as a success, without the error screen.
TEST_F(Wipe, InstallStandsWhenTheCacheFormatAfterItFails) {
  const struct {
    const char* what;
    int status;
  } cases[] = {
      {"mke2fs not found", 127 << 8},
      {"no shell", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    fake_write_file("/cache/update.zip", "PK");
    fake_write_file("/cache/recovery/command", "--update_package=CACHE:update.zip\n");
    int status = c.status;
    fake_set_system_handler([status](const std::string& command) {
      return command.find("mmcblk0p6") != std::string::npos ? status : fake_ext_tools(command);
    });
    ASSERT_EQ(start_phone({"recovery"}, 0), RESTARTED);
    std::string log = fake_read_file("/tmp/recovery.log");
    EXPECT_EQ(shown_count("install CACHE:update.zip ok"), 1u) << shown();
    EXPECT_NE(log.find("E:mke2fs failed\"CACHE:\" failed for"), std::string::npos) << log;
    EXPECT_NE(log.find("E:The cache was not wiped.\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("Installation aborted."), std::string::npos) << log;
    EXPECT_EQ(shown_count("icon 2"), 0u) << shown();
    EXPECT_EQ(shown_count("menu"), 0u) << shown();
    EXPECT_EQ(misc_bytes(2048, 32), std::string(32, '\0'));
    fake_write_file("/proc/mounts", "");
  }
}

TEST_F(Wipe, DeletePathRecursive) {
  fake_write_file("/t/a/b/c", "c");
  fake_write_file("/t/a/d", "d");
  fake_write_file("/target/keep", "k");
  sys_symlink("/target", "/t/a/link");
  sys_symlink("/target", "/t/dirlink");
  EXPECT_EQ(delete_path_recursive("/t/dirlink"), 0);
  EXPECT_EQ(fake_read_file("/target/keep"), "k");
  testing::internal::CaptureStderr();
  EXPECT_EQ(delete_path_recursive("/t/none"), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(delete_path_recursive("/t"), 0);
  EXPECT_FALSE(fake_file_exists("/t"));
  EXPECT_EQ(fake_read_file("/target/keep"), "k");

  fake_write_file("/u/v/w", "w");
  fake_inject({FAKE_UNLINK, "/u/v/w", EROFS});
  EXPECT_EQ(delete_path_recursive("/u"), -1);
  EXPECT_EQ(errno, EROFS);
  EXPECT_TRUE(fake_file_exists("/u/v/w"));
}

}  // namespace
