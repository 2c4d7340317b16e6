// The install flow from a root path: mount, keys, signature, archive,
// update program, with the result and the screen at each step.
#include "install/install.h"
#include "install_test_util.h"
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
  EXPECT_EQ(e[e.size() - 3], "print:Installing update...\n");
  EXPECT_EQ(e[e.size() - 2], "print:installing");
  EXPECT_EQ(e.back(), "progress:0.75,5");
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

}  // namespace
