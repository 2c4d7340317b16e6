// The install flow from a root path: mount, keys, signature, archive,
// update program, with the result and the screen at each step.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "install/install.h"
#include "install_test_util.h"
#include "platform/platform.h"
#include "screen/screen.h"

namespace {

class InstallFlowTest : public InstallTest {
 protected:
  void SetUp() override {
    InstallTest::SetUp();
    fake_make_block_device("/dev/block/mmcblk0p6", 4096);
    fake_mkdirs("/cache");
    fake_write_file("/res/keys", key_text({"key1"}));
  }
  std::string last_print() {
    std::string last;
    for (auto& e : screen_events())
      if (e.rfind("print:", 0) == 0) last = e.substr(6);
    return last;
  }
  // Installs CACHE:update.zip from a cleared screen record, with what the
  // installer writes to its standard output and error captured (the
  // error's in *log).
  InstallResult install_update(std::string* log = nullptr) {
    screen_events().clear();
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    InstallResult r = apply_update_package("CACHE:update.zip");
    testing::internal::GetCapturedStdout();
    std::string error = testing::internal::GetCapturedStderr();
    if (log != nullptr) *log = error;
    return r;
  }
  // /cache/big.zip, signed: 2 MiB of noise from `seed`, stored whole, and a
  // program that writes "ran" to /tmp/ran. Returns its bytes.
  std::string big_package(uint32_t seed) {
    std::string data(2 << 20, '\0');
    for (char& c : data) c = char((seed = seed * 1103515245u + 12345u) >> 24);
    if (!write_signed_package("/cache/big.zip", "#!/bin/sh\necho ran > " + fake_host_path("/tmp/ran") + "\n", "key1",
                              {{"data", data}}))
      return "";
    return fake_read_file("/cache/big.zip");
  }
};

TEST_F(InstallFlowTest, InstallsASignedPackage) {
  ASSERT_TRUE(write_signed_package("/cache/update.zip",
                                   "#!/bin/sh\necho ui_print installing > /proc/self/fd/$2\n"
                                   "echo progress 1 5 > /proc/self/fd/$2\n"));
  testing::internal::CaptureStderr();
  EXPECT_EQ(apply_update_package("CACHE:update.zip"), InstallResult::Success);
  std::string log = testing::internal::GetCapturedStderr();
  std::vector<std::string> e = screen_events();
  ASSERT_GE(e.size(), 6u);
  EXPECT_EQ(e[0], "background:" + std::to_string(BACKDROP_INSTALLING));
  EXPECT_EQ(e[1], "print:Finding update package...\n");
  EXPECT_EQ(e[2], "indeterminate");
  EXPECT_EQ(e[3], "print:Opening update package...\n");
  EXPECT_EQ(e[4], "print:Verifying update package...\n");
  EXPECT_EQ(e[5], "progress:0.25,60");
  EXPECT_EQ(e[e.size() - 4], "print:Installing update...\n");
  EXPECT_EQ(e[e.size() - 3], "print:installing");
  EXPECT_EQ(e[e.size() - 2], "progress:0.75,5");
  EXPECT_EQ(e.back(), "print:\n");  // the program left its line open
  for (const char* line : {"I:Update location: CACHE:update.zip\n", "I:Update file path: /cache/update.zip\n",
                           "I:1 key(s) loaded from /res/keys\n", "I:whole-file signature verified\n",
                           "I:verify_file returned 0\n"})
    EXPECT_NE(log.find(line), std::string::npos) << line;
  EXPECT_EQ(fake_mount_calls(), std::vector<std::string>{"/dev/block/mmcblk0p6 /cache ext3"});
}

TEST_F(InstallFlowTest, EachFailureEndsWithItsMessage) {
  ASSERT_TRUE(write_signed_package("/cache/fails.zip", "#!/bin/sh\nexit 1\n"));
  fake_write_file("/cache/unsigned.zip", build_zip({{"META-INF/com/quokka/halcyon/update-binary", "#!/bin/sh\n"}}));
  fake_write_file("/cache/notzip.unsigned", std::string(5000, 'z') + std::string(22, '\0'));
  // A signed file that is not an archive: sign a fake end record behind junk.
  std::string junk = std::string(5000, 'z');
  put32(junk, 0x06054b50);
  junk += std::string(18, '\0');
  fake_write_file("/cache/junk.unsigned", junk);
  ASSERT_TRUE(sign_package(fake_host_path("/cache/junk.unsigned"), fake_host_path("/cache/junk.zip"), "key1"));
  ASSERT_TRUE(write_signed_package("/cache/noprogram.zip", "", "key1", {}));
  {
    // Replace the package's program by another entry: sign an archive without one.
    fake_write_file("/cache/np.unsigned", build_zip({{"something", "else"}}));
    ASSERT_TRUE(sign_package(fake_host_path("/cache/np.unsigned"), fake_host_path("/cache/noprogram.zip"), "key1"));
  }
  const struct {
    const char* root_path;
    InstallResult result;
    std::string last;
  } cases[] = {
      {"BOGUS:update.zip", InstallResult::Corrupt, "E:Can't mount BOGUS:update.zip\n"},
      {"CACHE:unsigned.zip", InstallResult::Corrupt, "E:signature verification failed\n"},
      {"CACHE:missing.zip", InstallResult::Corrupt, "E:signature verification failed\n"},
      {"CACHE:junk.zip", InstallResult::Corrupt, "E:Can't open /cache/junk.zip\n(bad)\n"},
      {"CACHE:noprogram.zip", InstallResult::Corrupt, "Installing update...\n"},
      {"CACHE:fails.zip", InstallResult::Error, "E:Error in /cache/fails.zip\n(Status 1)\n"},
  };
  for (int round = 0; round < 2; round++) {  // a second call starts afresh
    for (auto& c : cases) {
      SCOPED_TRACE(c.root_path);
      screen_events().clear();
      testing::internal::CaptureStdout();
      EXPECT_EQ(apply_update_package(c.root_path), c.result);
      std::string archive_messages = testing::internal::GetCapturedStdout();
      EXPECT_EQ(last_print(), c.last);
      // A package that fails verification is never opened as an archive.
      if (c.last == "E:signature verification failed\n") EXPECT_EQ(archive_messages, "");
    }
  }
  fake_write_file("/res/keys", "");
  screen_events().clear();
  EXPECT_EQ(apply_update_package("CACHE:fails.zip"), InstallResult::Corrupt);
  EXPECT_EQ(last_print(), "E:Failed to load keys\n");
  unlink(fake_host_path("/res/keys").c_str());
  screen_events().clear();
  EXPECT_EQ(apply_update_package("CACHE:fails.zip"), InstallResult::Corrupt);
  EXPECT_EQ(screen_text().find("E:opening /res/keys: No such file or directory\nE:Failed to load keys\n") !=
                std::string::npos,
            true);
}

// A package that is replaced at any one platform call between its first
// open and the start of its program: renamed over, rewritten in place with
// the same size (its modification time a tick later), grown, or cut short
// under its mapping. The unsigned program never runs; the signed one runs
// from the verified bytes, or the install is refused as a failed
// verification (and the installer never faults on pages the file lost). (A package renamed
// over is refused too: the program is handed the package's path.)
TEST_F(InstallFlowTest, APackageChangedWhileInstallingIsNeverRunUnsigned) {
  std::string ran = fake_host_path("/tmp/ran");
  // Pages of data before the program: a package that shrinks leaves them
  // beyond its end.
  ASSERT_TRUE(write_signed_package("/cache/signed.zip", "#!/bin/sh\necho signed > " + ran + "\n", "key1",
                                   {{"data", std::string(40000, 'd')}}));
  std::string signed_bytes = fake_read_file("/cache/signed.zip");
  ZipItem evil{"META-INF/com/quokka/halcyon/update-binary", "#!/bin/sh\necho UNSIGNED > " + ran + "\n"};
  evil.method = 8;
  std::string plain = build_zip({evil});
  ASSERT_LT(plain.size(), signed_bytes.size());
  std::string unsigned_bytes = build_zip({evil}, std::string(signed_bytes.size() - plain.size(), 'c'));
  ASSERT_EQ(unsigned_bytes.size(), signed_bytes.size());
  fake_write_file("/cache/evil.zip", unsigned_bytes);
  const std::string package = fake_host_path("/cache/update.zip");

  enum Change { COUNT, RENAME, REWRITE, GROW, SHRINK };
  auto install = [&](Change change, int at, int* calls) {
    unlink(package.c_str());
    fake_write_file("/cache/update.zip", signed_bytes);
    unlink(ran.c_str());
    std::thread::id me = std::this_thread::get_id();
    int seen = -1;  // calls since the package's first open; -1 before it
    fake_set_call_hook([&, me](FakeCall call, const std::string& path) {
      if (std::this_thread::get_id() != me) return;
      if (seen < 0) {
        if (call == FAKE_OPEN && path == "/cache/update.zip") seen = 0;
        return;
      }
      if (call == FAKE_EXEC) *calls = seen;  // the program is about to start
      if (++seen != at) return;
      if (change == RENAME) {
        rename(fake_host_path("/cache/evil.zip").c_str(), package.c_str());
        fake_write_file("/cache/evil.zip", unsigned_bytes);
      } else if (change == REWRITE) {
        struct stat st;
        stat(package.c_str(), &st);
        int fd = open(package.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_EQ(pwrite(fd, unsigned_bytes.data(), unsigned_bytes.size(), 0), ssize_t(unsigned_bytes.size()));
        struct timespec times[2] = {st.st_atim, st.st_mtim};
        times[1].tv_sec += 1;
        futimens(fd, times);
        close(fd);
      } else if (change == SHRINK) {
        int fd = open(package.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        ASSERT_EQ(write(fd, plain.data(), plain.size()), ssize_t(plain.size()));
        close(fd);
      } else if (change == GROW) {
        int fd = open(package.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        ASSERT_EQ(write(fd, "more", 4), 4);
        close(fd);
      }
    });
    InstallResult r = install_update();
    fake_set_call_hook(nullptr);
    return r;
  };

  int calls = 0;
  ASSERT_EQ(install(COUNT, 0, &calls), InstallResult::Success);
  ASSERT_GT(calls, 5);
  for (Change change : {RENAME, REWRITE, GROW, SHRINK}) {
    for (int at = 1; at <= calls + 1; at++) {
      SCOPED_TRACE("change " + std::to_string(change) + " at call " + std::to_string(at) + " of " +
                   std::to_string(calls));
      int ignored = 0;
      InstallResult r = install(change, at, &ignored);
      std::string program = fake_read_file("/tmp/ran");
      ASSERT_NE(program, "UNSIGNED\n");
      if (r == InstallResult::Success) {
        EXPECT_EQ(program, "signed\n");
      } else {
        EXPECT_EQ(r, InstallResult::Corrupt);
        EXPECT_EQ(last_print(), "E:signature verification failed\n");
        EXPECT_EQ(program, "");
      }
    }
  }
}

// A package cut to 4 KiB while its mapping is read: before its footer and
// end record are read, while it is hashed, and before its program is
// copied out. The installer never faults on the pages the file lost; it
// refuses the package, and nothing of it runs.
TEST_F(InstallFlowTest, APackageCutShortWhileItIsReadIsRefused) {
  std::string ran = fake_host_path("/tmp/ran");
  const std::string signed_bytes = big_package(12345);
  ASSERT_NE(signed_bytes, "");
  const std::string package = fake_host_path("/cache/update.zip");
  const struct {
    const char* when;
    std::string event;
    int occurrence;  // cut at this occurrence of the event
  } cases[] = {
      {"before the footer is read", "set_progress:0", 1},
      {"while hashing", "set_progress:", 3},
      {"before the program is copied", "print:Installing update...\n", 1},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.when);
    fake_write_file("/cache/update.zip", signed_bytes);
    unlink(ran.c_str());
    int seen = 0;
    screen_set_event_hook([&](const std::string& event) {
      if (event.rfind(c.event, 0) != 0 || ++seen != c.occurrence) return;
      ASSERT_EQ(truncate(package.c_str(), 4096), 0);
    });
    std::string log;
    InstallResult r = install_update(&log);
    screen_set_event_hook(nullptr);
    EXPECT_GE(seen, c.occurrence);
    EXPECT_EQ(r, InstallResult::Corrupt) << log;
    EXPECT_EQ(last_print(), "E:signature verification failed\n") << log;
    EXPECT_EQ(fake_read_file("/tmp/ran"), "");
  }
  // The guard is gone with the install: a package that stays whole installs.
  fake_write_file("/cache/update.zip", signed_bytes);
  EXPECT_EQ(sys_mapping_guard_faults(), 0);
  EXPECT_EQ(install_update(), InstallResult::Success);
  EXPECT_EQ(fake_read_file("/tmp/ran"), "ran\n");
}

// A card that cannot read one page of the package (a bad sector): found
// before the install, while the footer is read, while hashing, or when the
// program is copied out. The installer does not crash: it refuses the
// package with a line that says it could not be read, and nothing of it runs.
TEST_F(InstallFlowTest, APackageOnAFailingCardIsRefused) {
  std::string ran = fake_host_path("/tmp/ran");
  const std::string signed_bytes = big_package(54321);
  ASSERT_NE(signed_bytes, "");
  fake_write_file("/cache/update.zip", signed_bytes);
  const off_t size = off_t(signed_bytes.size());
  // The program is the last entry: its bytes follow its local header's name.
  const off_t program = off_t(signed_bytes.find("META-INF/com/quokka/halcyon/update-binary")) + 100;
  const struct {
    const char* when;
    std::string event;  // "" before the install
    off_t bad;
  } cases[] = {
      {"in the middle, before the install", "", size / 2},
      {"at the end, before the footer is read", "set_progress:0", size - 1},
      {"ahead of the hash", "set_progress:", size * 3 / 4},
      {"in the program, once verified", "print:Installing update...\n", program},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.when);
    unlink(ran.c_str());
    bool injected = c.event.empty();
    if (injected) fake_read_error("/cache/update.zip", c.bad);
    screen_set_event_hook([&](const std::string& event) {
      if (injected || event.rfind(c.event, 0) != 0) return;
      injected = true;
      fake_read_error("/cache/update.zip", c.bad);
    });
    std::string log;
    InstallResult r = install_update(&log);
    screen_set_event_hook(nullptr);
    fake_read_error("", 0);
    EXPECT_TRUE(injected);
    EXPECT_EQ(r, InstallResult::Corrupt) << log;
    EXPECT_NE(log.find("E:Can't read /cache/update.zip (read error)\nE:signature verification failed\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(last_print(), "E:signature verification failed\n") << log;
    EXPECT_EQ(fake_read_file("/tmp/ran"), "");
  }
  // The card reads again: the same package installs.
  EXPECT_EQ(install_update(), InstallResult::Success);
  EXPECT_EQ(fake_read_file("/tmp/ran"), "ran\n");
}

// The program is handed the verified file, not a name: an unsigned archive
// renamed over the package once the program runs is not what the program
// reads from its third argument.
TEST_F(InstallFlowTest, TheProgramReadsTheVerifiedPackageWhateverIsRenamedOverIt) {
  std::string seen = fake_host_path("/tmp/seen");
  std::string package = fake_host_path("/cache/update.zip");
  std::string evil = fake_host_path("/cache/evil.zip");
  fake_write_file("/cache/evil.zip", build_zip({{"META-INF/com/quokka/halcyon/update-binary", "#!/bin/sh\n"}}));
  ASSERT_TRUE(write_signed_package("/cache/update.zip",
                                   "#!/bin/sh\nmv " + evil + " " + package + " || exit 9\ncat \"$3\" > " + seen +
                                       "\n"));
  const std::string signed_bytes = fake_read_file("/cache/update.zip");
  testing::internal::CaptureStderr();
  EXPECT_EQ(apply_update_package("CACHE:update.zip"), InstallResult::Success);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(fake_file_exists("/cache/evil.zip")) << log;  // it was renamed over
  EXPECT_TRUE(fake_read_file("/tmp/seen") == signed_bytes) << log;
}

// A medium that serves reads other bytes than the file's mapping shows. The
// archive reader must see, and the program be copied from, exactly the bytes
// that were hashed: whichever side holds the signed package, the program
// that runs is the signed one, or none.
TEST_F(InstallFlowTest, TheBytesHashedAreTheBytesInstalled) {
  std::string ran = fake_host_path("/tmp/ran");
  // Two stored scripts of one length: the program, and another entry.
  ZipItem program{"META-INF/com/quokka/halcyon/update-binary", "#!/bin/sh\necho signed > " + ran + "\n"};
  ZipItem other{"extra", "#!/bin/sh\necho forged > " + ran + "\n"};
  fake_write_file("/cache/two.unsigned", build_zip({program, other}));
  ASSERT_TRUE(sign_package(fake_host_path("/cache/two.unsigned"), fake_host_path("/cache/two.zip"), "key1"));
  const std::string signed_bytes = fake_read_file("/cache/two.zip");

  // The directory points the program's name at the other entry.
  std::string swapped_directory = signed_bytes;
  const std::string central("PK\x01\x02", 4);
  size_t first = signed_bytes.find(central);
  size_t second = signed_bytes.find(central, first + 1);
  ASSERT_NE(second, std::string::npos);
  for (int i = 0; i < 4; i++) std::swap(swapped_directory[first + 42 + i], swapped_directory[second + 42 + i]);
  // The two scripts trade places.
  std::string swapped_data = signed_bytes;
  size_t a = signed_bytes.find(program.data), b = signed_bytes.find(other.data);
  ASSERT_NE(b, std::string::npos);
  swapped_data.replace(a, other.data.size(), other.data);
  swapped_data.replace(b, program.data.size(), program.data);

  const struct {
    const char* what;
    const std::string& file;   // what a mapping shows
    const std::string& reads;  // what reads return
    InstallResult result;
    std::string program;
  } cases[] = {
      {"mapping of a changed directory", swapped_directory, signed_bytes, InstallResult::Corrupt, ""},
      {"reads of changed data", signed_bytes, swapped_data, InstallResult::Success, "signed\n"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    fake_write_file("/cache/update.zip", c.file);
    fake_serve_reads("/cache/update.zip", c.reads);
    unlink(ran.c_str());
    EXPECT_EQ(install_update(), c.result);
    EXPECT_EQ(fake_read_file("/tmp/ran"), c.program);
    if (c.result == InstallResult::Corrupt) EXPECT_EQ(last_print(), "E:signature verification failed\n");
  }
  fake_serve_reads("", "");
}

}  // namespace
