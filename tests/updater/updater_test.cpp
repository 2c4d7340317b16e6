// The update program on the fake kernel: a package made by mkupdate
// installs an image and a tree exactly, a second run leaves what is in place,
// every refusal and failure ends with its "E:" line and status, the bar
// follows only synced bytes, and an MTD image steps around bad blocks.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "install/sha1.h"
#include "platform/platform.h"
#include "updater/manifest.h"
#include "updater/updater.h"
#include "updater_fixture.h"
#include "volumes/roots.h"

namespace {

std::string sha1_of(const std::string& data) {
  unsigned char digest[SHA1_DIGEST_SIZE];
  sha1_hash(data.data(), unsigned(data.size()), digest);
  char text[41];
  sha1_hex(digest, text);
  return text;
}

class Updater : public UpdaterTest {
 protected:
  // A system tree with a link, an executable, an empty directory, a file
  // larger than the program's pieces, and owners and modes for some.
  std::string make_tree() {
    host_file("tree/etc/hello.txt", "hello\n");
    host_file("tree/bin/tool", "#!/bin/sh\necho tool\n", 0755);
    host_file("tree/lib/big.bin", random_bytes(1300000, 7));
    host_run("mkdir -p " + host_dir_ + "/tree/var/empty && ln -s tool " + host_dir_ + "/tree/bin/alias");
    host_file("owners", "bin/tool 0 2000 0750\netc 1000 1000 0700\n. 0 0 0751\nbin/alias 5 6 -\n");
    return host_dir_ + "/tree";
  }
  std::map<std::string, std::string> owners() {
    return {{"bin/tool", "0750 0:2000"}, {"etc", "0700 1000:1000"}, {".", "0751 0:0"}, {"bin/alias", "0 5:6"}};
  }
};

TEST_F(Updater, InstallsAnImageAndATreeWithOwnersModesAndLinks) {
  make_emmc();
  fake_write_file("/data_pseudo/old-system-file", "left from before");
  std::string image = random_bytes(3 * 1024 * 1024 + 123, 1);
  std::string tree = make_tree();
  ASSERT_TRUE(make_package(host_dir_, "--format DATA: --image SYSTEM:=" + host_file("system.img", image) +
                                          " --tree DATA:=" + tree + " --owners " + host_dir_ + "/owners"));
  RunResult r = run_updater();
  ASSERT_EQ(r.status, 0) << r.log;
  std::string device = fake_read_file(kSystemDevice);
  EXPECT_TRUE(device.compare(0, image.size(), image) == 0);
  EXPECT_EQ(device.substr(image.size()), std::string(device.size() - image.size(), 0x5a));
  EXPECT_EQ(tree_state("/data_pseudo"), expected_tree(tree, owners()));
  for (const char* line : {"ui_print Formatting DATA:...\nui_print\n", "ui_print Writing the image of SYSTEM:...\n",
                           "ui_print Installing the files of DATA:...\n", "ui_print Update complete.\n"})
    EXPECT_NE(r.pipe.find(line), std::string::npos) << line << " in\n" << r.pipe;
  EXPECT_EQ(r.pipe.find("E:"), std::string::npos) << r.pipe;
}

TEST_F(Updater, ASecondRunLeavesWhatIsInPlace) {
  make_emmc();
  std::string image = random_bytes(2 * 1024 * 1024, 2);
  std::string tree = make_tree();
  ASSERT_TRUE(make_package(host_dir_, "--image SYSTEM:=" + host_file("system.img", image) + " --tree DATA:=" + tree +
                                          " --owners " + host_dir_ + "/owners"));
  ASSERT_EQ(run_updater().status, 0);
  struct stat before, after;
  ASSERT_EQ(stat(fake_host_path("/data_pseudo/lib/big.bin").c_str(), &before), 0);
  // What a second run finds changed, it mends: a mode and a link's target.
  chmod(fake_host_path("/data_pseudo/etc/hello.txt").c_str(), 0600);
  unlink(fake_host_path("/data_pseudo/bin/alias").c_str());
  symlink("elsewhere", fake_host_path("/data_pseudo/bin/alias").c_str());
  RunResult r = run_updater();
  ASSERT_EQ(r.status, 0) << r.log;
  EXPECT_NE(r.pipe.find("SYSTEM: already holds images/system.img."), std::string::npos) << r.pipe;
  ASSERT_EQ(stat(fake_host_path("/data_pseudo/lib/big.bin").c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino) << "a file already in place was written again";
  EXPECT_EQ(tree_state("/data_pseudo"), expected_tree(tree, owners()));
}

// A hand-written package: the manifest and the entries below `dir`.
struct Case {
  const char* name;
  std::string manifest;  // "%IMG%" stands for the image's SHA-1
  std::function<void()> arrange;  // faults, files
  int status;
  std::string message;
  bool system_untouched;  // refused before anything was written
};

TEST_F(Updater, RefusalsAndFailuresSayWhyAndExitWithTheirStatus) {
  const std::string image = random_bytes(600000, 3);
  const std::string good = sha1_of(image);
  const std::string head = "quokka-update 1\nboard emmc\n";
  const std::string write = "image 0.9 SYSTEM: img 600000 " + good + " Writing\n";
  const Case cases[] = {
      {"unknown step", head + write + "bogus 0.1 SYSTEM:\n", nullptr, UPDATE_BAD_PACKAGE,
       "E:Bad manifest: line 4: unknown step \"bogus\"", true},
      {"later version", "quokka-update 2\nboard emmc\n" + write, nullptr, UPDATE_BAD_PACKAGE,
       "E:Bad manifest: line 1: manifest version 2; this program reads version 1", true},
      {"shares over 1", head + write + "format 0.2 DATA:\n", nullptr, UPDATE_BAD_PACKAGE,
       "E:Bad manifest: line 4: the progress shares add up to more than 1", true},
      {"no board", "quokka-update 1\n" + write, nullptr, UPDATE_BAD_PACKAGE,
       "E:Bad manifest: line 2: image before the board line", true},
      {"missing entry", head + write + "tree 0.1 files DATA:\ndir 0 0 0755 .\nfile 0 0 0644 3 " +
                            sha1_of("abc") + " gone.txt\n",
       nullptr, UPDATE_BAD_PACKAGE, "E:Manifest line 4: the package has no files/gone.txt", true},
      {"size differs", head + "image 0.9 SYSTEM: img 600001 " + good + "\n", nullptr, UPDATE_BAD_PACKAGE,
       "E:Manifest line 3: img has 600000 bytes in the package, the manifest says 600001", true},
      {"no such root", head + "format 0.1 NOWHERE:\n", nullptr, UPDATE_BAD_PACKAGE,
       "E:Manifest line 3: this phone has no root NOWHERE:", true},
      {"other board", "quokka-update 1\nboard nand\n" + write, nullptr, UPDATE_WRONG_DEVICE,
       "E:This package is for the \"nand\" board; this phone is a \"emmc\"", true},
      {"other device", head + "property SYSTEM:build.prop ro.product.device halcyon\n" + write,
       [] { fake_write_file("/system/build.prop", "ro.build.id=1\nro.product.device=quokka\n"); },
       UPDATE_WRONG_DEVICE, "E:This package is for a phone whose ro.product.device is \"halcyon\"; this one's is \"quokka\"",
       true},
      {"package differs from manifest", head + "image 0.9 SYSTEM: img 600000 " + sha1_of("other") + "\n", nullptr,
       UPDATE_STEP_FAILED, "E:SYSTEM: reads back with SHA-1 " + good + " after writing, not " + sha1_of("other"),
       false},
      {"no space", head + write, [] { fake_make_block_device(kSystemDevice, 599999, 0x5a); }, UPDATE_STEP_FAILED,
       "E:No space: SYSTEM: holds 599999 bytes, the image img has 600000", true},
      {"write fails", head + write, [] { fake_inject({FAKE_WRITE, "mmcblk0p12", EIO}); }, UPDATE_STEP_FAILED,
       "E:Can't write SYSTEM: (Input/output error)", false},
      {"sync fails", head + write, [] { fake_inject({FAKE_FSYNC, "mmcblk0p12", EIO}); }, UPDATE_STEP_FAILED,
       "E:Can't write SYSTEM: (Input/output error)", false},
      {"reads back otherwise", head + write, [&] { fake_serve_reads(kSystemDevice, std::string(1 << 20, 'x')); },
       UPDATE_STEP_FAILED, "E:SYSTEM: reads back with SHA-1 ", false},
      {"file system full", head + "tree 0.1 files DATA:\ndir 0 0 0755 .\nfile 0 0 0644 3 " + sha1_of("abc") +
                               " a.txt\n",
       [] { fake_inject({FAKE_WRITE, "data_pseudo", ENOSPC}); }, UPDATE_STEP_FAILED,
       "E:Can't write /data_pseudo/a.txt (No space left on device)", true},
      // The volume code's own message, through screen_print, reaches the pipe.
      {"mount fails", head + "tree 0.1 files DATA:\ndir 0 0 0755 .\n",
       [] { fake_inject({FAKE_MOUNT, "", EIO, 0, -1}); }, UPDATE_STEP_FAILED,
       "E:Can't mount /dev/block/mmcblk0p13\nui_print\nui_print (Input/output error)", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_kernel_reset();
    make_emmc(1 << 20);
    std::string dir = host_dir_ + "/" + std::to_string(&c - cases);
    host_file(std::to_string(&c - cases) + "/META-INF/com/quokka/halcyon/update-manifest", c.manifest);
    host_file(std::to_string(&c - cases) + "/img", image);
    host_file(std::to_string(&c - cases) + "/files/a.txt", "abc");
    ASSERT_TRUE(zip_package(dir));
    if (c.arrange) c.arrange();
    std::string system_before = fake_read_file(kSystemDevice);
    RunResult r = run_updater();
    EXPECT_EQ(r.status, c.status) << r.log;
    EXPECT_NE(r.pipe.find("ui_print " + c.message), std::string::npos) << r.pipe;
    EXPECT_EQ(r.pipe.find("Update complete"), std::string::npos);
    if (c.system_untouched) {
      EXPECT_TRUE(fake_read_file(kSystemDevice) == system_before);
    }
    fake_clear_faults();
    fake_serve_reads("", "");
  }
}

TEST_F(Updater, ArgumentsOtherThanTheRecoverysAreRefused) {
  const std::vector<std::vector<const char*>> calls = {
      {"update-binary"}, {"update-binary", "3", "x", "/tmp/p.zip"}, {"update-binary", "2", "1", "/tmp/p.zip"}};
  for (const auto& call : calls) {
    std::vector<char*> argv;
    for (const char* a : call) argv.push_back(const_cast<char*>(a));
    argv.push_back(nullptr);
    EXPECT_EQ(updater_main(int(call.size()), argv.data()), UPDATE_BAD_PACKAGE);
  }
}

// The bar's position during an image write never runs ahead of the bytes
// that the device has synced. Checked at every platform call of an
// in-process run: the last "set_progress" of the image's segment against the
// image bytes on the device as of the last completed fsync.
TEST_F(Updater, TheBarFollowsSyncedBytes) {
  make_emmc(16 << 20);
  const std::string image = random_bytes(13 << 20, 4);
  ASSERT_TRUE(make_package(host_dir_, "--image SYSTEM:=" + host_file("system.img", image)));
  int pipe = sys_open("/tmp/progress", O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(pipe, 0);
  const std::string device = fake_host_path(kSystemDevice), progress = fake_host_path("/tmp/progress");
  size_t synced = 0;
  long pending = -1;  // the device's image bytes when an fsync began
  std::vector<double> claims;
  std::string failures;
  auto matching_prefix = [&] {
    std::string now = fake_read_file(kSystemDevice);
    size_t n = 0;
    while (n < image.size() && now[n] == image[n]) n++;
    return n;
  };
  fake_set_call_hook([&](FakeCall call, const std::string& path) {
    if (pending >= 0) synced = size_t(pending);  // that fsync has returned
    pending = -1;
    std::string text = fake_read_file("/tmp/progress");
    size_t segment = text.find("ui_print Writing the image of SYSTEM:");
    if (segment != std::string::npos) {
      size_t at = text.rfind("set_progress ");
      if (at != std::string::npos && at > segment) {
        double claim = atof(text.c_str() + at + 13);
        if (claims.empty() || claims.back() != claim) claims.push_back(claim);
        if (claim * image.size() > synced + 1 && failures.empty())
          failures += "bar at " + std::to_string(claim) + " with " + std::to_string(synced) + " bytes synced\n";
      }
    }
    if (call == FAKE_FSYNC && path.find("mmcblk0p12") != std::string::npos) pending = long(matching_prefix());
  });
  std::string fd = std::to_string(pipe);
  char* argv[] = {const_cast<char*>("update-binary"), const_cast<char*>("3"), &fd[0],
                  const_cast<char*>("/tmp/update.zip"), nullptr};
  int status = updater_main(4, argv);
  fake_set_call_hook(nullptr);
  sys_close(pipe);
  ASSERT_EQ(status, 0);
  EXPECT_EQ(failures, "");
  EXPECT_GE(claims.size(), 3u) << "the bar did not move while the image was written";
  (void)device;
  (void)progress;
}

// A flash partition of 32 blocks: block 3 is marked bad, block 5 takes no
// data (its writes store other bytes), so the writer steps over both and
// marks block 5 bad; the image reads back whole from the good blocks, the
// rest of its last block is the writer's zero padding and every later block
// is erased. A second run finds it in place.
TEST_F(Updater, AnMtdImageStepsAroundBadBlocks) {
  const uint32_t kBlock = 64 * 1024;
  static const RootEntry rows[] = {{"SYSTEM:", g_mtd_device, nullptr, "system", "/system", "jffs2"}};
  roots_use_table(rows, 1);
  fake_mtd_create(2, "system", 32 * kBlock, kBlock, 2048, 0x00);
  fake_mtd_mark_bad(2, 3);
  fake_mtd_corrupt_writes(2, 5, -1);
  fake_mkdirs("/system");
  const std::string image = random_bytes(10 * kBlock + 1000, 5);
  ASSERT_TRUE(make_package(host_dir_, "--image SYSTEM:=" + host_file("system.img", image)));
  for (int run = 0; run < 2; run++) {
    int pipe = sys_open("/tmp/progress", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::string fd = std::to_string(pipe);
    char* argv[] = {const_cast<char*>("update-binary"), const_cast<char*>("3"), &fd[0],
                    const_cast<char*>("/tmp/update.zip"), nullptr};
    ASSERT_EQ(updater_main(4, argv), 0) << fake_read_file("/tmp/progress");
    sys_close(pipe);
    std::string flash = fake_read_file("/dev/mtd/mtd2"), good;
    for (uint32_t b = 0; b < 32; b++)
      if (b != 3 && b != 5) good += flash.substr(b * kBlock, kBlock);
    EXPECT_TRUE(good.compare(0, image.size(), image) == 0);
    EXPECT_EQ(good.substr(image.size(), 11 * kBlock - image.size()), std::string(11 * kBlock - image.size(), 0));
    EXPECT_EQ(good.substr(11 * kBlock), std::string(good.size() - 11 * kBlock, '\xff'));
    if (run == 1) {
      EXPECT_NE(fake_read_file("/tmp/progress").find("already holds"), std::string::npos);
    }
  }
  roots_use_table(nullptr, 0);
}

}  // namespace

namespace {

// mkupdate gives the same bytes for the same inputs, whatever their times
// and the moment it runs; Info-ZIP's unzip finds every entry intact, stored
// where deflating does not help and deflated where it does.
TEST_F(Updater, TheSameInputsGiveTheSamePackage) {
  host_file("tree/etc/text.txt", std::string(5000, 'a'));
  host_file("tree/noise.bin", random_bytes(70000, 11));
  std::string image = host_file("system.img", random_bytes(200000, 12));
  const std::string args = "--image SYSTEM:=" + image + " --tree DATA:=" + host_dir_ + "/tree";
  ASSERT_TRUE(make_package(host_dir_, args));
  const std::string first = fake_read_file("/tmp/update.zip");
  host_run("touch -d 2001-02-03 " + host_dir_ + "/tree/etc/text.txt " + host_dir_ + "/tree " + image);
  sleep(1);
  ASSERT_TRUE(make_package(host_dir_, args));
  EXPECT_TRUE(first == fake_read_file("/tmp/update.zip")) << "the package changed";
  const std::string zip = fake_host_path("/tmp/update.zip"), listing = host_dir_ + "/listing";
  ASSERT_EQ(host_run("unzip -tq " + zip + " > /dev/null && unzip -v " + zip + " > " + listing), 0);
  std::string v = slurp(listing);
  for (const char* line : {"Stored.*images/system.img", "Stored.*trees/data/noise.bin", "Defl:N.*trees/data/etc/text.txt",
                           "Defl:N.*META-INF/com/quokka/halcyon/update-manifest"})
    EXPECT_EQ(host_run("grep -Eq '" + std::string(line) + "' " + listing), 0) << line << " in\n" << v;
}

}  // namespace
