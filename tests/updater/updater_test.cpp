// The update program on the fake kernel: a package made by mkupdate
// installs an image and a tree exactly, a second run leaves what is in place,
// every refusal and failure ends with its "E:" line and status, the bar
// follows only synced bytes, and an MTD image steps around bad blocks.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "arclite/zip_builder.h"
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
      // Checked with the package, before the first step.
      {"no space", head + write, [] { fake_make_block_device(kSystemDevice, 599999, 0x5a); }, UPDATE_BAD_PACKAGE,
       "E:No space: SYSTEM: holds 599999 bytes, the image img has 600000", true},
      {"write fails", head + write, [] { fake_inject({FAKE_WRITE, "mmcblk0p12", EIO}); }, UPDATE_STEP_FAILED,
       "E:Can't write SYSTEM: (Input/output error)", false},
      {"sync fails", head + write, [] { fake_inject({FAKE_FSYNC, "mmcblk0p12", EIO}); }, UPDATE_STEP_FAILED,
       "E:Can't write SYSTEM: (Input/output error)", false},
      {"reads back otherwise", head + write, [&] { fake_serve_reads(kSystemDevice, std::string(1 << 20, 'x')); },
       UPDATE_STEP_FAILED, "E:SYSTEM: reads back with SHA-1 ", false},
      // Storage kept other bytes than the page cache holds: the read-back
      // must come from storage to see it.
      {"storage keeps other bytes of the image", head + write,
       [] { fake_storage_keeps("mmcblk0p12", std::string(1 << 20, 'x')); }, UPDATE_STEP_FAILED,
       "E:SYSTEM: reads back with SHA-1 " + sha1_of(std::string(600000, 'x')) + " after writing", false},
      {"storage keeps other bytes of a file",
       head + "tree 0.1 files DATA:\ndir 0 0 0755 .\nfile 0 0 0644 3 " + sha1_of("abc") + " a.txt\n",
       [] { fake_storage_keeps("a.txt.quokka-new", "xyz"); }, UPDATE_STEP_FAILED,
       "E:/data_pseudo/a.txt reads back with SHA-1 " + sha1_of("xyz") + " after writing", true},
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

namespace {

// Links planted on the data partition (by the phone's own programs) at
// every name the install touches: temporary names, the tree's folder, an
// unlisted parent, a file already in place, a deleted path and its parent.
// None carries a byte, an owner, a mode or a deletion off the tree; each
// install ends with the tree in place.
class UpdaterLinks : public UpdaterTest {
 protected:
  void SetUp() override {
    UpdaterTest::SetUp();
    host_file("tree/a.txt", "the package's bytes\n");
    host_file("tree/same.txt", "precious\n");
    host_file("tree/sub/b.txt", "below\n");
    host_file("owners", "a.txt 0 0 4755\nsame.txt 0 0 4755\nsub/b.txt 0 0 4755\n");
  }
  // What lies outside the tree: a file and a folder.
  void plant_outside() {
    fake_write_file("/outside/victim", "precious\n", 0600);
    fake_mkdirs("/outside_dir");
    fake_write_file("/outside_dir/old.apk", "an app\n", 0600);
  }
  void expect_outside_intact() {
    EXPECT_EQ(fake_read_file("/outside/victim"), "precious\n");
    struct stat st;
    ASSERT_EQ(stat(fake_host_path("/outside/victim").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_nlink, 1u) << "a link to it was left in the tree";
    std::map<std::string, std::string> dir = tree_state("/outside_dir");
    EXPECT_EQ(dir.size(), 2u) << "something landed in /outside_dir";
    EXPECT_EQ(fake_read_file("/outside_dir/old.apk"), "an app\n");
  }
};

// Shell commands planting a symbolic or a hard link at `at`.
std::string link(const std::string& target, const std::string& at) {
  fake_mkdirs(at.substr(0, at.rfind('/')));
  return "ln -s " + target + " " + fake_host_path(at);
}
std::string hard(const std::string& from, const std::string& at) {
  fake_mkdirs(at.substr(0, at.rfind('/')));
  return "ln " + fake_host_path(from) + " " + fake_host_path(at);
}

TEST_F(UpdaterLinks, NoPlantedLinkCarriesAWriteOffTheTree) {
  const std::map<std::string, std::string> owners = {
      {"a.txt", "4755 0:0"}, {"same.txt", "4755 0:0"}, {"sub/b.txt", "4755 0:0"}};
  const struct {
    const char* name;
    std::string target;  // --tree TARGET
    std::function<std::string()> plant;  // a shell command
    std::string tree_at;  // where the tree must be afterwards
  } cases[] = {
      {"symbolic link at a temporary name", "DATA:apps",
       [] { return link("../../outside/victim", "/data_pseudo/apps/a.txt.quokka-new"); },
       "/data_pseudo/apps"},
      {"hard link at a temporary name", "DATA:apps",
       [] { return hard("/outside/victim", "/data_pseudo/apps/sub/b.txt.quokka-new"); },
       "/data_pseudo/apps"},
      {"link at the tree's folder", "DATA:apps",
       [] { return link("../outside_dir", "/data_pseudo/apps"); }, "/data_pseudo/apps"},
      {"link at a folder of the tree", "DATA:apps",
       [] { return link("../../outside_dir", "/data_pseudo/apps/sub"); }, "/data_pseudo/apps"},
      {"link at an unlisted parent", "DATA:apps/deep",
       [] { return link("../outside_dir", "/data_pseudo/apps"); }, "/data_pseudo/apps/deep"},
      {"link at a file's name", "DATA:apps",
       [] { return link("../../outside/victim", "/data_pseudo/apps/same.txt"); },
       "/data_pseudo/apps"},
      {"hard link at a file already in place", "DATA:apps",
       [] { return hard("/outside/victim", "/data_pseudo/apps/same.txt"); },
       "/data_pseudo/apps"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_kernel_reset();
    make_emmc();
    ASSERT_TRUE(make_package(host_dir_, "--tree " + c.target + "=" + host_dir_ + "/tree --owners " + host_dir_ +
                                            "/owners"));
    plant_outside();
    ASSERT_EQ(host_run(c.plant()), 0);
    RunResult r = run_updater();
    EXPECT_EQ(r.status, 0) << r.log;
    expect_outside_intact();
    EXPECT_EQ(tree_state(c.tree_at), expected_tree(host_dir_ + "/tree", owners));
  }
}

TEST_F(UpdaterLinks, DeleteRemovesALinkNeverWhatItPointsTo) {
  const struct {
    const char* name;
    std::function<std::string()> plant;
    bool link_gone;  // the planted link itself is deleted
  } cases[] = {
      {"the parent is a link", [] { return link("../outside_dir", "/data_pseudo/app"); }, false},
      {"the path is a link to a file",
       [] { return link("../../outside/victim", "/data_pseudo/app/old.apk"); }, true},
      {"the path is a link to a folder",
       [] { return link("../../outside_dir", "/data_pseudo/app/old.apk"); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_kernel_reset();
    make_emmc();
    ASSERT_TRUE(make_package(host_dir_, "--delete DATA:app/old.apk"));
    plant_outside();
    ASSERT_EQ(host_run(c.plant()), 0);
    RunResult r = run_updater();
    EXPECT_EQ(r.status, 0) << r.log;
    expect_outside_intact();
    struct stat st;
    EXPECT_EQ(lstat(fake_host_path("/data_pseudo/app/old.apk").c_str(), &st) != 0, c.link_gone);
  }
}

// The package's own link, with an item below it: refused before anything
// is written, whatever the item's kind.
TEST_F(UpdaterLinks, AManifestPuttingAnItemBelowItsOwnLinkIsRefused) {
  const std::string abc = "file 0 0 0644 3 a9993e364706816aba3e25717850c26c9cd0d89d ";
  const struct {
    const char* name;
    std::string items;
  } cases[] = {
      {"a file", "link 0 0 x ../../outside\n" + abc + "x/victim\n"},
      {"a folder", "link 0 0 y ../../outside_dir\ndir 0 0 0755 y/sub\n"},
      {"a link", "dir 0 0 0755 d\nlink 0 0 d/x /\nlink 0 0 d/x/y z\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_kernel_reset();
    make_emmc();
    std::string dir = host_dir_ + "/" + std::to_string(&c - cases);
    host_file(std::to_string(&c - cases) + "/META-INF/com/quokka/halcyon/update-manifest",
              "quokka-update 1\nboard emmc\ntree 0.5 files DATA:\ndir 0 0 0755 .\n" + c.items);
    host_file(std::to_string(&c - cases) + "/files/x/victim", "abc");
    ASSERT_TRUE(zip_package(dir));
    plant_outside();
    const long calls = fake_storage_calls();
    RunResult r = run_updater();
    EXPECT_EQ(r.status, UPDATE_BAD_PACKAGE) << r.log;
    EXPECT_NE(r.pipe.find("below the link"), std::string::npos) << r.pipe;
    EXPECT_EQ(fake_storage_calls(), calls);
    expect_outside_intact();
  }
}

}  // namespace

namespace {

// Entries whose lengths lie: a stored entry whose two lengths differ is
// refused with the package, before anything is written; a deflate stream
// longer than its entry (a zip bomb) stops at the entry's length, and
// nothing of it reaches storage.
TEST_F(UpdaterTest, EntriesThatGiveMoreThanTheyDeclareWriteNothing) {
  const std::string head = "quokka-update 1\nboard emmc\n";
  const std::string next_header(100, 'n');  // what a reader would take for the entry's bytes
  auto stored_lie = [](const std::string& name, const std::string& data, size_t declared) {
    ZipItem it{name, data};
    it.uncompressed = int64_t(declared);
    return it;
  };
  ZipItem bomb{"img", std::string(3 << 20, '\0')};
  bomb.method = 8;
  bomb.uncompressed = 4096;
  const struct {
    const char* name;
    std::string manifest;
    ZipItem entry;
    int status;
    std::string message;
  } cases[] = {
      {"a tree file stored with 104 bytes for 4",
       head + "tree 0.5 files DATA:\ndir 0 0 0755 .\nfile 0 0 0644 4 " + sha1_of("abcd") + " a.txt\n",
       stored_lie("files/a.txt", "abcd" + next_header, 4), UPDATE_BAD_PACKAGE, "E:Can't open the package"},
      {"an image stored with 5000 bytes for 4096",
       head + "image 0.5 SYSTEM: img 4096 " + sha1_of(std::string(4096, 'i')) + "\n",
       stored_lie("img", std::string(5000, 'i'), 4096), UPDATE_BAD_PACKAGE, "E:Can't open the package"},
      {"an image inflating to 3 MiB for 4096", head + "image 0.5 SYSTEM: img 4096 " + sha1_of(std::string(4096, '\0')) + "\n",
       bomb, UPDATE_STEP_FAILED, "E:Can't read img from the package"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_kernel_reset();
    make_emmc(1 << 20);
    fake_mkdirs("/tmp");
    fake_write_file("/tmp/update.zip",
                    build_zip({{"META-INF/com/quokka/halcyon/update-manifest", c.manifest}, c.entry}));
    const std::string system_before = fake_read_file(kSystemDevice);
    RunResult r = run_updater();
    EXPECT_EQ(r.status, c.status) << r.log;
    EXPECT_NE(r.pipe.find("ui_print " + c.message), std::string::npos) << r.pipe;
    EXPECT_TRUE(fake_read_file(kSystemDevice) == system_before) << "the image was written";
    EXPECT_FALSE(fake_file_exists("/data_pseudo/a.txt"));
  }
}

}  // namespace

namespace {

// What can be checked without writing is checked before the first step: a
// package that would fail at its second step writes nothing in its first.
TEST_F(UpdaterTest, WhatCanBeCheckedWithoutWritingIsCheckedFirst) {
  const std::string image = random_bytes(300000, 21);
  const std::string head = "quokka-update 1\nboard emmc\nimage 0.5 SYSTEM: img 300000 " + sha1_of(image) + "\n";
  const std::string abc = "0644 3 " + sha1_of("abc");
  const std::string long_name(250, 'n'), deep = std::string(200, 'd') + "/";
  std::string too_deep;
  for (int i = 0; i < 21; i++) too_deep += deep;
  const struct {
    const char* name;
    std::string steps;
    std::string message;
  } cases[] = {
      {"an image larger than its partition", "image 0.1 DATA: img 300000 " + sha1_of(image) + "\n",
       "E:No space: DATA: holds 200000 bytes, the image img has 300000\n"},
      {"a root without a file system", "mount 0.1 MISC:\n", "E:Manifest line 4: MISC: has no file system to mount\n"},
      {"a root without its device", "tree 0.1 files FAT:\ndir 0 0 0755 .\n",
       "E:Manifest line 4: FAT: has no device to mount\n"},
      {"a root this program cannot format", "format 0.1 SDCARD:\n",
       "E:Manifest line 4: this program cannot format SDCARD:\n"},
      {"a method the reader cannot read", "tree 0.1 files DATA:\nfile 0 0 " + abc + " odd.txt\n",
       "E:Manifest line 4: files/odd.txt is compressed by method 12, which this program cannot read\n"},
      {"a file twice", "tree 0.1 files DATA:\nfile 0 0 " + abc + " a.txt\ntree 0.1 files DATA:\nfile 0 0 " + abc +
                           " a.txt\n",
       "E:Bad manifest: line 7: DATA:a.txt twice (line 5 has it too)\n"},
      {"a file and a folder", "tree 0.1 files DATA:apps\ndir 0 0 0755 a.txt\ntree 0.1 files DATA:\nfile 0 0 " + abc +
                                  " apps/a.txt\n",
       "E:Bad manifest: line 7: DATA:apps/a.txt twice (line 5 has it too)\n"},
      {"a name too long with the temporary suffix", "tree 0.1 files DATA:\nfile 0 0 " + abc + " " + long_name + "\n",
       "E:Manifest line 5: a name longer than 255 bytes with its temporary suffix: " + long_name + "\n"},
      {"a path too long", "tree 0.1 files DATA:\ndir 0 0 0755 " + too_deep + "x\n",
       "E:Manifest line 5: a path longer than 4095 bytes on the phone: " + deep},  // the line is cut for the screen
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_kernel_reset();
    make_emmc(1 << 20);
    fake_make_block_device(kDataDevice, 200000);
    fake_mkdirs("/tmp");
    ZipItem odd{"files/odd.txt", "abc"};
    odd.method = 12;
    fake_write_file("/tmp/update.zip", build_zip({{"META-INF/com/quokka/halcyon/update-manifest", head + c.steps},
                                                  {"img", image},
                                                  {"files/a.txt", "abc"},
                                                  odd}));
    const std::string system_before = fake_read_file(kSystemDevice);
    RunResult r = run_updater();
    EXPECT_EQ(r.status, UPDATE_BAD_PACKAGE) << r.log;
    EXPECT_NE(r.pipe.find("ui_print " + c.message), std::string::npos) << r.pipe;
    EXPECT_TRUE(fake_read_file(kSystemDevice) == system_before) << "the first step ran";
  }
}

}  // namespace

namespace {

bool mounted(const std::string& dir) {
  return fake_read_file("/proc/mounts").find(" " + dir + " ") != std::string::npos;
}

// The property check reads a root it mounts read-only (an ext3 journal not
// replayed), or one mounted already as it is; at its end the program
// unmounts what it mounted and leaves mounted what it found mounted.
TEST_F(UpdaterTest, RootsAreLeftAsTheyWereFound) {
  host_file("tree/a.txt", "a\n");
  ASSERT_TRUE(make_package(host_dir_, "--property SYSTEM:build.prop:ro.product.device=quokka --tree DATA:=" +
                                          host_dir_ + "/tree"));
  for (bool system_mounted : {false, true}) {
    SCOPED_TRACE(system_mounted ? "SYSTEM: mounted before" : "nothing mounted before");
    make_emmc();
    fake_write_file("/proc/mounts", "");
    fake_write_file("/system/build.prop", "ro.product.device=quokka\n");
    if (system_mounted) fake_add_mount(kSystemDevice, "/system", "ext3");
    const size_t before = fake_mount_calls().size();
    ASSERT_EQ(run_here(), 0) << fake_read_file("/tmp/progress");
    const auto calls = fake_mount_calls();
    const auto flags = fake_mount_flags();
    const auto options = fake_mount_options();
    bool system_seen = false;
    for (size_t i = before; i < calls.size(); i++) {
      if (calls[i].find(" /system ") == std::string::npos) continue;
      system_seen = true;
      EXPECT_NE(flags[i] & MS_RDONLY, 0u) << calls[i];
      EXPECT_EQ(options[i], "noload") << calls[i];
    }
    EXPECT_EQ(system_seen, !system_mounted);
    EXPECT_EQ(mounted("/system"), system_mounted);
    EXPECT_FALSE(mounted("/data_pseudo"));
    EXPECT_FALSE(mounted("/cache"));
    EXPECT_EQ(fake_read_file("/data_pseudo/a.txt"), "a\n");
  }
}

// Looking at an image's first piece and stopping there is no failure of
// the reader: an install says nothing of it, the first time or the next.
TEST_F(UpdaterTest, TheImagesFirstLookIsQuiet) {
  make_emmc();
  // A deflated image (mkupdate stores one that does not shrink).
  ASSERT_TRUE(make_package(host_dir_, "--image SYSTEM:=" + host_file("system.img", std::string(3 << 20, 'z'))));
  for (int run = 0; run < 2; run++) {
    std::string out;
    ASSERT_EQ(run_here(&out), 0);
    EXPECT_EQ(out.find("arclite:"), std::string::npos) << out;
  }
  EXPECT_NE(fake_read_file("/tmp/progress").find("already holds"), std::string::npos);
}

}  // namespace

namespace {

std::string mkupdate() {
  const char* s = getenv("RECOVERY_SOURCE_DIR");
  return "python3 " + std::string(s != nullptr ? s : ".") + "/tools/mkupdate/mkupdate";
}

// The share of the bar a manifest gives its step `word`.
double share_of(const std::string& manifest, const std::string& word) {
  size_t at = manifest.find("\n" + word + " ");
  return at == std::string::npos ? -1 : atof(manifest.c_str() + at + word.size() + 2);
}

std::string manifest_of(const std::string& zip) {
  return slurp_command("unzip -p " + zip + " META-INF/com/quokka/halcyon/update-manifest");
}

// mkupdate's bar follows the expected work: a format weighs its partition's
// size (given, or a default far above a small step), an image its bytes.
TEST_F(UpdaterTest, ProgressSharesFollowTheExpectedWork) {
  const std::string image = host_file("system.img", std::string(3 << 20, 'i'));
  const std::string zip = fake_host_path("/tmp/update.zip");
  ASSERT_TRUE(make_package(host_dir_, "--format DATA:=9M --image SYSTEM:=" + image));
  std::string m = manifest_of(zip);
  EXPECT_NEAR(share_of(m, "format"), 0.75, 0.001) << m;
  EXPECT_NEAR(share_of(m, "image"), 0.25, 0.001) << m;
  ASSERT_TRUE(make_package(host_dir_, "--format DATA: --image SYSTEM:=" + image));
  m = manifest_of(zip);
  EXPECT_GT(share_of(m, "format"), 0.9) << m;
  EXPECT_FALSE(make_package(host_dir_, "--format DATA:=lots --image SYSTEM:=" + image));
}

// What the update program would refuse in an owners file, mkupdate refuses
// when it builds: a mode above 7777, an owner out of range, a path twice.
TEST_F(UpdaterTest, MkupdateRefusesAnOwnersFileTheProgramWouldRefuse) {
  host_file("tree/bin/tool", "tool\n", 0755);
  for (const char* line : {"bin/tool 0 0 17777", "bin/tool 0 0 10000", "bin/tool 4294967295 0 0755",
                           "bin/tool -1 0 0755", "bin/tool 0 0 0755\nbin/tool 0 0 0700"}) {
    SCOPED_TRACE(line);
    host_file("owners", std::string(line) + "\n");
    EXPECT_FALSE(make_package(host_dir_, "--tree DATA:=" + host_dir_ + "/tree --owners " + host_dir_ + "/owners"));
  }
  host_file("owners", "bin/tool 0 2000 7777\n");
  EXPECT_TRUE(make_package(host_dir_, "--tree DATA:=" + host_dir_ + "/tree --owners " + host_dir_ + "/owners"));
}

// mkupdate info: the steps in words with their sizes, and whether the
// signature (made here by OpenSSL, not by this project's signer) is valid
// for a key; a changed byte or another key is not, and exits 1.
TEST_F(UpdaterTest, MkupdateInfoSaysWhatAPackageDoesAndWhetherItsSignatureHolds) {
  host_file("tree/etc/a.txt", "abc");
  const std::string image = host_file("system.img", std::string(5000, 'i'));
  ASSERT_TRUE(make_package(host_dir_, "--property SYSTEM:build.prop:ro.product.device=quokka --format DATA: --image "
                                      "SYSTEM:=" + image + " --tree DATA:apps=" + host_dir_ + "/tree"));
  const std::string zip = fake_host_path("/tmp/update.zip"), signed_zip = host_dir_ + "/signed.zip";
  const std::string key = host_dir_ + "/key.pem", other = host_dir_ + "/other.pem";
  const char* s = getenv("RECOVERY_SOURCE_DIR");
  const std::string pkgtool = "python3 " + std::string(s != nullptr ? s : ".") + "/tests/install/pkgtool.py";
  ASSERT_EQ(host_run("openssl genrsa -3 -out " + key + " 2048 2>/dev/null && openssl genrsa -3 -out " + other +
                     " 2048 2>/dev/null && " + pkgtool + " sign " + zip + " " + signed_zip + " " + key),
            0);
  std::string out = slurp_command(mkupdate() + " info " + signed_zip + " --key " + key);
  for (const std::string& line :
       {"signed, signature valid for " + key + " (over SHA-1)\n", std::string("board emmc\n"),
        std::string("only for a phone whose SYSTEM:build.prop says ro.product.device=quokka\n"),
        std::string("1. format DATA: ["),
        "2. write images/system.img (5000 bytes, SHA-1 " + sha1_of(std::string(5000, 'i')).substr(0, 12) +
            "...) to the partition of SYSTEM: [",
        std::string("3. install the files of trees/data/apps at DATA:apps: 2 folders, 1 files (3 bytes), 0 links [")})
    EXPECT_NE(out.find(line), std::string::npos) << line << " in\n" << out;
  EXPECT_NE(host_run(mkupdate() + " info " + signed_zip + " --key " + other + " > /dev/null"), 0);
  EXPECT_NE(slurp_command(mkupdate() + " info " + signed_zip + " --key " + other).find("signature NOT valid"),
            std::string::npos);
  // An ECDSA P-256 signature over SHA-256 is the whole signature block.
  const std::string ec_key = host_dir_ + "/ec.pem", ec_zip = host_dir_ + "/ec-signed.zip";
  ASSERT_EQ(host_run("openssl ecparam -name prime256v1 -genkey -noout -out " + ec_key + " 2>/dev/null && " +
                     pkgtool + " sign " + zip + " " + ec_zip + " " + ec_key + " 0 sha256"),
            0);
  EXPECT_NE(slurp_command(mkupdate() + " info " + ec_zip + " --key " + ec_key)
                .find("signed, signature valid for " + ec_key + " (over SHA-256)\n"),
            std::string::npos);
  EXPECT_NE(host_run(mkupdate() + " info " + ec_zip + " --key " + key + " > /dev/null"), 0);
  // One byte of an entry changed.
  ASSERT_EQ(host_run("printf 'X' | dd of=" + signed_zip + " bs=1 seek=200 conv=notrunc 2>/dev/null"), 0);
  EXPECT_NE(host_run(mkupdate() + " info " + signed_zip + " --key " + key + " > /dev/null"), 0);
  EXPECT_NE(slurp_command(mkupdate() + " info " + zip).find("unsigned"), std::string::npos);
}

}  // namespace
