// A whole recovery run that installs a package from the cache partition, on
// the fake kernel: the package signed as a device maker signs it, the real
// screen, driver, installer and archive reader.
#include <dirent.h>
#include <fcntl.h>
#include <linux/input.h>
#include <linux/reboot.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <sstream>
#include <thread>

#include "driver/device.h"
#include "install_test_util.h"
#include "recovery.h"
#include "screen/screen.h"
#include "screen/screen_internal.h"

namespace {

const char SCRIPT[] =
    "#!/bin/sh\n"
    "out=/proc/self/fd/$2\n"
    "echo ui_print Installing the sample system > $out\n"
    "echo ui_print > $out\n"
    "echo progress 0.5 10 > $out\n"
    "echo set_progress 1 > $out\n"
    "echo progress 0.2 5 > $out\n"
    "echo set_progress 0.5 > $out\n"
    "echo ui_print done > $out\n"
    "echo ui_print > $out\n";

// Signs with the device maker's tool where it is built (the host), else with
// the test signer, which makes the same bytes (see tools_test.cpp).
bool sign(const std::string& zip, const std::string& out) {
#ifdef TOOLS_DIR
  return run(std::string(TOOLS_DIR) + "/sign-package/sign-package " + zip + " " + key_dir() + "/key1.pem " + out);
#else
  return sign_package(zip, out, "key1");
#endif
}
std::string keys_file() {
#ifdef TOOLS_DIR
  return run_output(std::string(TOOLS_DIR) + "/make-keyfile/make-keyfile " + key_dir() + "/key1.pem");
#else
  return key_text({"key1"});
#endif
}

class InstallRun : public DeviceTest {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    const char* src = getenv("RECOVERY_SOURCE_DIR");
    ASSERT_NE(src, nullptr);
    fake_mkdirs("/res/images");
    ASSERT_TRUE(run(std::string("cp ") + src + "/res/images/*.png " + fake_host_path("/res/images")));
    fake_fb_create();
    fake_write_file("/res/keys", keys_file());
    fake_write_file("/proc/app_info", "charge_flag\n0\n");
    fake_mkdirs("/cache");
    fake_make_block_device("/dev/block/mmcblk0p1", 4096);  // the card
    make_package(SCRIPT);
  }

  void make_package(const std::string& script) {
    ZipItem program{"META-INF/com/quokka/halcyon/update-binary", script};
    program.method = 8;
    fake_write_file("/tmp/update.unsigned", build_zip({program, {"system/build.prop", "ro.build.id=NEW\n"}}));
    ASSERT_TRUE(sign(fake_host_path("/tmp/update.unsigned"), fake_host_path("/cache/update.zip")));
    unlink(fake_host_path("/tmp/update.unsigned").c_str());
  }

  // Runs the recovery in a child, which reports what only it can see: the
  // screen record, the restarts and the shell commands it asked for.
  void run_recovery_child() {
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
      // What the test program itself holds open is not the run's to hand on.
      if (DIR* fds = opendir("/proc/self/fd")) {
        while (dirent* e = readdir(fds))
          if (atoi(e->d_name) > 2) fcntl(atoi(e->d_name), F_SETFD, FD_CLOEXEC);
        closedir(fds);
      }
      // A run whose install failed ends in the menu: leave it with its first
      // item, "reboot system now", as a user pressing the power key would.
      std::thread([] {
        for (;;) {
          if (screen_key_awaited()) {
            struct input_event power = {};
            power.type = EV_KEY;
            power.code = KEY_POWER;
            power.value = 1;
            screen_handle_input_event(power);
          }
          usleep(1000);
        }
      }).detach();
      Argv argv{"recovery", "--update_package=CACHE:update.zip"};
      recovery_main(argv.count(), argv.vector());
      std::string report;
      {
        ScreenSnapshot shown;
        screen_snapshot(&shown);
        char bar[200];
        snprintf(bar, sizeof(bar), "bar %.3f %.3f %.3f\nicon %s\n", shown.scope_start, shown.scope_size,
                 shown.fraction,
                 shown.backdrop == BACKDROP_ERROR        ? "error"
                 : shown.backdrop == BACKDROP_INSTALLING ? "installing"
                                                         : "other");
        report += bar;
        report += "rows";
        for (int k = 0; k < shown.log_rows; k++) report += std::string("|") + shown.log[k];
        report += "\n";
      }
      for (int r : fake_reboots()) report += "reboot " + std::to_string(r) + "\n";
      for (const std::string& c : fake_system_commands()) report += "system " + c + "\n";
      fake_write_file("/report", report);
      _exit(0);
    }
    int status = -1;
    waitpid(pid, &status, 0);
    log_ = fake_read_file("/tmp/recovery.log");
    report_ = fake_read_file("/report");
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << log_;
  }
  std::string log_, report_;
};

TEST_F(InstallRun, SignedPackageInstallsThenThePackageAndCacheAreCleared) {
  run_recovery_child();
  for (const char* line : {"Finding update package...\n", "Verifying update package...\n",
                           "I:whole-file signature verified\n", "Installing update...\n",
                           "Installing the sample system\ndone\n", "Rebooting...\n"})
    EXPECT_NE(log_.find(line), std::string::npos) << line << "\n" << log_;
  EXPECT_EQ(log_.find("Installation aborted."), std::string::npos) << log_;
  // Verification took 0.25 of the bar, the program's segments 0.375 and 0.15.
  EXPECT_NE(report_.find("bar 0.625 0.150 0.500\n"), std::string::npos) << report_;
  EXPECT_NE(report_.find("icon installing\n"), std::string::npos) << report_;
  EXPECT_NE(report_.find("reboot " + std::to_string(LINUX_REBOOT_CMD_RESTART)), std::string::npos) << report_;
  EXPECT_NE(report_.find("system /system/bin/mke2fs"), std::string::npos) << report_;  // the cache wipe
  EXPECT_FALSE(fake_file_exists("/cache/update.zip"));
  EXPECT_TRUE(fake_file_exists("/tmp/update_binary"));
}

TEST_F(InstallRun, TamperedPackageIsRefused) {
  std::string package = fake_read_file("/cache/update.zip");
  package[40] ^= 0x20;  // inside the update program's data
  fake_write_file("/cache/update.zip", package);
  run_recovery_child();
  size_t at = 0;
  for (const char* line : {"E:failed to verify whole-file signature\n", "I:verify_file returned 1\n",
                           "E:signature verification failed\n", "Installation aborted.\n", "Rebooting...\n"}) {
    at = log_.find(line, at);
    EXPECT_NE(at, std::string::npos) << line << "\n" << log_;
  }
  EXPECT_EQ(log_.find("Installing update..."), std::string::npos) << log_;
  EXPECT_FALSE(fake_file_exists("/tmp/update_binary"));
  EXPECT_NE(report_.find("icon error\n"), std::string::npos) << report_;
}

// The update program of a whole run, started after the screen, the input
// devices and the log are open: it has standard input, output and error and
// the pipe named by its second argument, nothing else. Numbers outside the
// bar reach the real screen not at all, and a long text reaches the log whole
// and the screen over several rows.
TEST_F(InstallRun, TheProgramGetsOnlyItsPipeAndItsLinesAreSafe) {
  ASSERT_TRUE(fake_input_create("event0"));
  std::string text = "begin" + std::string(300, 'x') + "end";
  make_package("#!/bin/sh\n"
               "out=/proc/self/fd/$2\n"
               "echo fd-list-begin $2\n"
               "ls -l /proc/self/fd\n"
               "echo fd-list-end\n"
               "echo progress nan 10 > $out\n"
               "echo set_progress nan > $out\n"
               "echo progress -0.5 10 > $out\n"
               "echo set_progress -1 > $out\n"
               "echo progress 0.5 10 > $out\n"
               "echo set_progress 0.5 > $out\n"
               "echo ui_print " + text + " > $out\n"
               "echo ui_print > $out\n");
  run_recovery_child();

  size_t begin = log_.find("fd-list-begin ");
  size_t end = log_.find("fd-list-end\n");
  ASSERT_TRUE(begin != std::string::npos && end != std::string::npos) << log_;
  std::string pipe_fd = log_.substr(begin + 14, log_.find('\n', begin) - begin - 14);
  std::set<std::string> fds;
  std::string pipe_target;
  std::istringstream listing(log_.substr(begin, end - begin));
  for (std::string line; std::getline(listing, line);) {
    size_t arrow = line.find(" -> ");
    if (arrow == std::string::npos) continue;
    std::string target = line.substr(arrow + 4);
    std::string number = line.substr(line.rfind(' ', arrow - 1) + 1, arrow - line.rfind(' ', arrow - 1) - 1);
    // The listing's own directory.
    if (target.rfind("/proc/", 0) == 0 && target.size() > 3 && target.substr(target.size() - 3) == "/fd") continue;
    fds.insert(number);
    if (number == pipe_fd) pipe_target = target;
  }
  EXPECT_EQ(fds, (std::set<std::string>{"0", "1", "2", pipe_fd})) << log_.substr(begin, end - begin);
  EXPECT_EQ(pipe_target.rfind("pipe:", 0), 0u) << pipe_target;

  EXPECT_NE(log_.find(text + "\n"), std::string::npos) << log_;
  EXPECT_EQ(count_of(log_, "progress ignored: ["), 4u) << log_;
  // Verification took 0.25; the one sound segment 0.375, half of it done.
  EXPECT_NE(report_.find("bar 0.250 0.375 0.500\n"), std::string::npos) << report_;
  // 48 characters to a row.
  EXPECT_NE(report_.find("|" + text.substr(0, 48) + "|" + text.substr(48, 48) + "|"), std::string::npos)
      << report_;
}

}  // namespace
