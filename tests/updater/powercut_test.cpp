// A power cut at any storage call of an install, followed by the next
// start (which runs the package again, as the recovery does until it
// succeeds), ends with the whole new system in place: the image byte for
// byte, the tree with its owners, modes and links, nothing else.
#include <unistd.h>

#include "updater/updater.h"
#include "updater_fixture.h"

namespace {

class UpdaterPowerCut : public UpdaterTest {};

TEST_F(UpdaterPowerCut, EveryCutThenTheNextStartEndsWithTheNewSystem) {
  host_file("tree/etc/hello.txt", "hello\n");
  host_file("tree/bin/tool", "#!/bin/sh\n", 0755);
  host_file("tree/lib/big.bin", random_bytes(100000, 8));
  host_run("ln -s tool " + host_dir_ + "/tree/bin/alias && mkdir " + host_dir_ + "/tree/empty");
  host_file("owners", "bin/tool 0 2000 0750\n");
  const std::string image = random_bytes(2 * 1024 * 1024 + 5, 9);
  ASSERT_TRUE(make_package(host_dir_, "--format DATA: --image SYSTEM:=" + host_file("system.img", image) +
                                          " --tree DATA:=" + host_dir_ + "/tree --owners " + host_dir_ + "/owners"));
  const auto expected = expected_tree(host_dir_ + "/tree", {{"bin/tool", "0750 0:2000"}});
  // Cut once at n, or at n and again at n of the next start.
  for (int twice = 0; twice < 2; twice++) {
    long cuts = 0;
    for (long n = 1;; n++) {
      SCOPED_TRACE("cut at storage call " + std::to_string(n) + (twice ? ", twice" : ""));
      make_emmc(4 << 20);
      fake_write_file("/data_pseudo/old.txt", "the old system");
      RunResult first = run_updater(n);
      if (first.status == 0) break;  // the install ended before the nth call
      ASSERT_EQ(first.status, -1) << first.log;
      cuts++;
      if (twice) {
        // This start may get past its nth call: less is left to do.
        int status = run_updater(n).status;
        ASSERT_TRUE(status == -1 || status == 0) << status;
      }
      RunResult next = run_updater();
      ASSERT_EQ(next.status, 0) << next.log;
      std::string device = fake_read_file(kSystemDevice);
      ASSERT_TRUE(device.compare(0, image.size(), image) == 0);
      ASSERT_EQ(tree_state("/data_pseudo"), expected);
    }
    EXPECT_GT(cuts, 20);
  }
}

// A package that checks a property of the root its image rewrites: once
// the image's first bytes are on the partition, the property file is gone
// (here as soon as the partition is first written). A cut at any storage
// call, then the next start: the install completes, never refused for a
// property the earlier run had checked while anything is half-written.
TEST_F(UpdaterPowerCut, ACutInAnImageWhoseRootWasCheckedIsFinishedByTheNextStart) {
  const std::string image = random_bytes(3 * 1024 * 1024 + 7, 10);
  ASSERT_TRUE(make_package(host_dir_, "--property SYSTEM:build.prop:ro.product.device=quokka --image SYSTEM:=" +
                                          host_file("system.img", image)));
  long cuts = 0;
  for (long n = 1;; n++) {
    SCOPED_TRACE("cut at storage call " + std::to_string(n));
    make_emmc(4 << 20);
    fake_write_file("/system/build.prop", "ro.product.device=quokka\n");
    fake_set_call_hook([](FakeCall call, const std::string& path) {
      if (call == FAKE_WRITE && path == kSystemDevice) unlink(fake_host_path("/system/build.prop").c_str());
    });
    RunResult first = run_updater(n);
    if (first.status == 0) break;
    ASSERT_EQ(first.status, -1) << first.log;
    cuts++;
    RunResult next = run_updater();
    // Once the update was complete the record is gone, and a run that
    // checks again may refuse (the new system has no such property here):
    // nothing is left half-written then.
    bool complete = first.pipe.find("ui_print Update complete.") != std::string::npos;
    if (!complete || next.status != UPDATE_WRONG_DEVICE) {
      ASSERT_EQ(next.status, 0) << next.log << next.pipe;
    }
    ASSERT_TRUE(fake_read_file(kSystemDevice).compare(0, image.size(), image) == 0);
    EXPECT_FALSE(fake_file_exists("/cache/recovery/update-checks-passed")) << "the record outlived the update";
  }
  fake_set_call_hook(nullptr);
  EXPECT_GT(cuts, 3);
}

}  // namespace
