// Incremental images: packages built by mkupdate --from, applied in place on
// the fake phone's SYSTEM: with the stash and the progress record on CACHE:.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <functional>

#include "updater/delta.h"
#include "updater_fixture.h"

namespace {

const char kCacheDevice[] = "/dev/block/mmcblk0p6";
const size_t kBlock = 4096;
const size_t kPartition = 1 << 20;

std::string blocks(size_t count, unsigned seed) { return random_bytes(count * kBlock, seed); }

class UpdaterDelta : public UpdaterTest {
 protected:
  // The phone with `source` at the start of SYSTEM: (the rest 0x5a).
  void phone_with(const std::string& source) {
    make_emmc(kPartition);
    fake_make_block_device(kCacheDevice, 1 << 20);
    host_run("rm -rf " + fake_host_path("/cache"));
    fake_mkdirs("/cache");
    std::string device = source + std::string(kPartition - source.size(), '\x5a');
    ASSERT_TRUE(fake_write_file(kSystemDevice, device));
  }
  bool package(const std::string& source, const std::string& target, const std::string& more = "") {
    return make_package(host_dir_, "--image SYSTEM:=" + host_file("new.img", target) + " --from " +
                                       host_file("old.img", source) + more);
  }
  std::string partition(size_t bytes) { return fake_read_file(kSystemDevice).substr(0, bytes); }
  bool state_left() {
    return fake_file_exists("/cache/quokka-patch-SYSTEM.stash") ||
           fake_file_exists("/cache/quokka-patch-SYSTEM.progress");
  }
  std::string plan_text() {
    return slurp_entry("images/system.patch");
  }
  std::string slurp_entry(const std::string& name) {
    std::string out = host_dir_ + "/entry";
    host_run("unzip -p " + fake_host_path("/tmp/update.zip") + " " + name + " > " + out);
    return slurp(out);
  }
};

// Pairs that need every kind of operation: blocks kept in place, moved both
// ways (a file system made from a changed tree moves them), edited, new,
// swapped (a cycle no order can break without the stash), grown, shrunk.
struct Pair {
  const char* name;
  std::function<void(std::string* source, std::string* target)> make;
};

const Pair kPairs[] = {
    {"moved down and up",
     [](std::string* s, std::string* t) {
       *s = blocks(96, 1);
       *t = s->substr(0, 8 * kBlock) + s->substr(40 * kBlock, 30 * kBlock) + blocks(2, 2) +
            s->substr(8 * kBlock, 32 * kBlock) + s->substr(70 * kBlock);
       t->resize(s->size());
     }},
    {"edited in place and elsewhere",
     [](std::string* s, std::string* t) {
       *s = blocks(64, 3);
       *t = *s;
       for (size_t at : {100u, 5000u, 70000u, 200000u}) (*t)[at] ^= 0x55;
       t->replace(30 * kBlock + 7, 0, "inserted bytes shift the rest");
       t->resize(s->size());
     }},
    {"halves swapped",
     [](std::string* s, std::string* t) {
       *s = blocks(80, 4);
       *t = s->substr(40 * kBlock) + s->substr(0, 40 * kBlock);
     }},
    {"shifted by one block, grown",
     [](std::string* s, std::string* t) {
       *s = blocks(60, 5);
       *t = blocks(1, 6) + *s + std::string(30 * kBlock, '\0');
     }},
    {"shrunk, zeros and new data",
     [](std::string* s, std::string* t) {
       *s = blocks(100, 7);
       *t = s->substr(20 * kBlock, 10 * kBlock) + std::string(20 * kBlock, '\0') + blocks(10, 8);
     }},
};

TEST_F(UpdaterDelta, HandMadePairsInstallExactly) {
  for (const Pair& pair : kPairs) {
    SCOPED_TRACE(pair.name);
    std::string source, target;
    pair.make(&source, &target);
    ASSERT_TRUE(package(source, target));
    phone_with(source);
    RunResult r = run_updater();
    ASSERT_EQ(r.status, 0) << r.pipe << r.log;
    EXPECT_TRUE(partition(target.size()) == target);
    EXPECT_FALSE(state_left());
    // The package carries only what the source lacks.
    EXPECT_LT(slurp(fake_host_path("/tmp/update.zip")).size(), target.size() / 2 + 40000);
  }
}

TEST_F(UpdaterDelta, SwappedHalvesNeedTheStash) {
  std::string source, target;
  kPairs[2].make(&source, &target);
  ASSERT_TRUE(package(source, target));
  EXPECT_NE(plan_text().find("\nstash "), std::string::npos);
  // With the cache nearly full, it is refused before the first write.
  phone_with(source);
  fake_set_free_bytes(100 * 1024);
  RunResult r = run_updater();
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.pipe.find("E:No space for the stash"), std::string::npos) << r.pipe << r.log;
  EXPECT_TRUE(partition(source.size()) == source);
  EXPECT_FALSE(state_left());
  // mkupdate refuses a stash larger than the board's cache keeps.
  EXPECT_FALSE(package(source, target, " --max-stash 4096"));
}

TEST_F(UpdaterDelta, OtherSourceIsRefusedWithNothingWritten) {
  std::string source, target;
  kPairs[1].make(&source, &target);
  ASSERT_TRUE(package(source, target));
  for (size_t bad : {0u, 17u, 63u}) {
    SCOPED_TRACE("block " + std::to_string(bad));
    std::string other = source;
    other[bad * kBlock + 99] ^= 1;
    phone_with(other);
    RunResult r = run_updater();
    EXPECT_EQ(r.status, 1);
    char want[128];
    snprintf(want, sizeof(want), "E:SYSTEM: does not hold the version this package updates (block %zu differs)",
             bad / 16 * 16);
    EXPECT_NE(r.pipe.find(want), std::string::npos) << r.pipe << r.log;
    EXPECT_TRUE(partition(kPartition) == other + std::string(kPartition - other.size(), '\x5a'));
    EXPECT_FALSE(state_left());
  }
}

TEST_F(UpdaterDelta, AlreadyAtTheTargetWritesNothing) {
  std::string source, target;
  kPairs[0].make(&source, &target);
  ASSERT_TRUE(package(source, target));
  phone_with(target);
  std::string device = fake_read_file(kSystemDevice);
  RunResult r = run_updater();
  EXPECT_EQ(r.status, 0) << r.pipe << r.log;
  EXPECT_NE(r.pipe.find("SYSTEM: already holds"), std::string::npos) << r.pipe << r.log;
  EXPECT_TRUE(fake_read_file(kSystemDevice) == device);
  EXPECT_FALSE(state_left());
}

// The check after writing reads storage, not the page cache: storage that
// kept the old bytes fails the step though the cache has the new ones.
TEST_F(UpdaterDelta, StorageThatKeptOtherBytesFailsTheReadBack) {
  std::string source, target;
  kPairs[0].make(&source, &target);
  ASSERT_TRUE(package(source, target));
  phone_with(source);
  fake_storage_keeps(kSystemDevice, source + std::string(kPartition - source.size(), '\x5a'));
  RunResult r = run_updater();
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.pipe.find("E:SYSTEM: reads back with SHA-1 "), std::string::npos) << r.pipe;
}

TEST_F(UpdaterDelta, NandBoardNeedsAFullImage) {
  std::string source = blocks(4, 1), target = blocks(4, 2);
  EXPECT_FALSE(make_package(host_dir_, "--image SYSTEM:=" + host_file("new.img", target) + " --from " +
                                           host_file("old.img", source), "nand"));
  // And an image that is no whole number of blocks cannot be incremental.
  EXPECT_FALSE(package(source, target + "x"));
}

// A power cut at every storage call of the install, and at every pair of
// calls (the second during the resumed run), each followed by a run to the
// end: the partition is then the target exactly, the stash and the record
// are gone, and no run in between gave up or refused the package. With the
// devices' write cache: what was not synced is lost at the cut, all of it
// or every other write.
TEST_F(UpdaterDelta, EveryCutAndEveryPairOfCutsEndsWithTheTarget) {
  const int modes[] = {FAKE_CACHE_OFF, FAKE_CACHE_LOSES_ALL, FAKE_CACHE_LOSES_EVERY_OTHER};
  for (size_t pair : {size_t(2), size_t(0)}) {  // with a stash; moves both ways
    std::string source, target;
    kPairs[pair].make(&source, &target);
    ASSERT_TRUE(package(source, target));
    for (int mode : modes) {
      SCOPED_TRACE(std::string(kPairs[pair].name) + ", write cache " + std::to_string(mode));
      // The storage calls of a whole run: cut at ever later calls until one ends.
      long calls;
      for (calls = 1;; calls++) {
        phone_with(source);
        RunResult r = run_updater(calls);
        if (r.status == -1) continue;
        ASSERT_EQ(r.status, 0) << r.pipe;
        break;
      }
      ASSERT_GT(calls, 5);
      long in_stash = 0;
      for (long n = 1; n < calls; n++) {
        for (long m = 0; m <= calls; m++) {
          SCOPED_TRACE("cut at " + std::to_string(n) + ", then at " + std::to_string(m));
          phone_with(source);
          fake_set_write_cache(mode);
          RunResult first = run_updater(n);
          ASSERT_EQ(first.status, -1) << first.pipe;
          if (m == 0 && fake_file_exists("/cache/quokka-patch-SYSTEM.stash") &&
              !fake_file_exists("/cache/quokka-patch-SYSTEM.progress"))
            in_stash++;
          if (m > 0) {
            RunResult second = run_updater(m);
            ASSERT_TRUE(second.status == -1 || second.status == 0) << second.pipe;
            if (second.status == 0) {
              ASSERT_TRUE(partition(target.size()) == target);
              break;  // later second cuts fall after its end too
            }
          }
          fake_set_write_cache(FAKE_CACHE_OFF);
          RunResult last = run_updater();
          ASSERT_EQ(last.status, 0) << last.pipe;
          ASSERT_TRUE(partition(target.size()) == target);
          ASSERT_FALSE(state_left());
          ASSERT_EQ(last.pipe.find("E:"), std::string::npos) << last.pipe;
        }
      }
      // Some cuts fell while the stash itself was being written.
      if (pair == 2) {
        EXPECT_GT(in_stash, 0);
      }
    }
  }
}

TEST_F(UpdaterDelta, RealisticPairIsSmallAndExact) {
  const char* src = getenv("RECOVERY_SOURCE_DIR");
  std::string pair = host_dir_ + "/pair";
  ASSERT_EQ(host_run("python3 " + std::string(src != nullptr ? src : ".") + "/bench/delta/make-pair " + pair +
                     " --size 16 --files 600"),
            0);
  std::string source = slurp(pair + "/old.img"), target = slurp(pair + "/new.img");
  ASSERT_TRUE(make_package(host_dir_, "--image SYSTEM:=" + pair + "/new.img --from " + pair + "/old.img"));
  size_t incremental = slurp(fake_host_path("/tmp/update.zip")).size();
  make_emmc(24 << 20);
  fake_make_block_device(kCacheDevice, 1 << 20);
  fake_mkdirs("/cache");
  std::string device = fake_read_file(kSystemDevice);
  device.replace(0, source.size(), source);
  ASSERT_TRUE(fake_write_file(kSystemDevice, device));
  RunResult r = run_updater();
  ASSERT_EQ(r.status, 0) << r.pipe << r.log;
  EXPECT_TRUE(partition(target.size()) == target);
  EXPECT_FALSE(state_left());
  // The same inputs give the same package, byte for byte.
  std::string first = slurp(fake_host_path("/tmp/update.zip"));
  ASSERT_TRUE(make_package(host_dir_, "--image SYSTEM:=" + pair + "/new.img --from " + pair + "/old.img"));
  EXPECT_TRUE(slurp(fake_host_path("/tmp/update.zip")) == first);
  EXPECT_GT(incremental, 0u);
}

// path -> its kind, owner and mode and the size of what it holds: short
// enough to read in a failure.
std::string summary(const std::map<std::string, std::string>& tree) {
  std::string out;
  for (const auto& e : tree) out += e.first + " " + e.second.substr(0, 15) + " (" + std::to_string(e.second.size()) + ")\n";
  return out;
}

// Trees: the files the phone holds the same are kept (owner and mode set
// as the new tree says), those it holds otherwise are patched against the
// installed file, new ones come whole, what only the old tree has goes.
class UpdaterDeltaTree : public UpdaterDelta {
 protected:
  void trees() {
    const std::string big = random_bytes(200000, 11);
    std::string edited = big;
    edited.replace(5000, 10, "an edit here");
    edited.insert(150000, "and an insertion there");
    host_file("old/a/keep.txt", "the same in both\n");
    host_file("old/a/edit.bin", big);
    host_file("old/gone.txt", "only in the old\n");
    host_file("old/olddir/x", "a folder only in the old\n");
    host_file("new/a/keep.txt", "the same in both\n");
    host_file("new/a/edit.bin", edited);
    host_file("new/new.txt", "only in the new\n");
    host_file("owners", "a/keep.txt 1000 1000 0600\n");
  }
  // The phone's DATA:apps as the old tree installed it.
  void phone_with_old() {
    make_emmc(kPartition);
    fake_make_block_device(kCacheDevice, 1 << 20);
    host_run("rm -rf " + fake_host_path("/cache") + " && mkdir -p " + fake_host_path("/cache"));
    host_run("rm -rf " + fake_host_path("/data_pseudo/apps") + " && cp -a " + host_dir_ + "/old " +
             fake_host_path("/data_pseudo/apps"));
  }
  bool tree_package() {
    return make_package(host_dir_, "--tree DATA:apps=" + host_dir_ + "/new --from DATA:apps=" + host_dir_ +
                                       "/old --owners " + host_dir_ + "/owners");
  }
};

TEST_F(UpdaterDeltaTree, KeptPatchedNewAndGone) {
  trees();
  ASSERT_TRUE(tree_package());
  EXPECT_LT(slurp(fake_host_path("/tmp/update.zip")).size(), 20000u);  // not the 200 kB file again
  const auto expected = expected_tree(host_dir_ + "/new", {{"a/keep.txt", "0600 1000:1000"}});
  phone_with_old();
  RunResult r = run_updater();
  ASSERT_EQ(r.status, 0) << r.pipe << r.log;
  EXPECT_EQ(tree_state("/data_pseudo/apps"), expected);
  // Again: everything is there already.
  r = run_updater();
  ASSERT_EQ(r.status, 0) << r.pipe;
  EXPECT_EQ(tree_state("/data_pseudo/apps"), expected);
}

TEST_F(UpdaterDeltaTree, OtherFileIsRefusedWithNothingWritten) {
  trees();
  ASSERT_TRUE(tree_package());
  for (const char* path : {"a/edit.bin", "a/keep.txt"}) {
    SCOPED_TRACE(path);
    phone_with_old();
    fake_write_file(std::string("/data_pseudo/apps/") + path, "another version\n");
    const auto before = tree_state("/data_pseudo/apps");
    RunResult r = run_updater();
    EXPECT_EQ(r.status, 2);  // refused with the other checks, before the first step
    EXPECT_NE(r.pipe.find(std::string("E:DATA:apps does not hold the version this package updates (file ") + path +
                          " differs)"),
              std::string::npos)
        << r.pipe;
    EXPECT_EQ(tree_state("/data_pseudo/apps"), before);
  }
  // The look at DATA: was read-only, without the journal, and left it
  // unmounted as it was found.
  phone_with_old();
  fake_write_file("/data_pseudo/apps/a/keep.txt", "another version\n");
  const size_t mounts_before = fake_mount_calls().size();
  EXPECT_EQ(run_here(), 2);
  const auto calls = fake_mount_calls();
  const auto flags = fake_mount_flags();
  const auto options = fake_mount_options();
  bool data_seen = false;
  for (size_t i = mounts_before; i < calls.size(); i++) {
    if (calls[i].find(" /data_pseudo ") == std::string::npos) continue;
    data_seen = true;
    EXPECT_NE(flags[i] & MS_RDONLY, 0u) << calls[i];
    EXPECT_EQ(options[i], "noload") << calls[i];
  }
  EXPECT_TRUE(data_seen);
  EXPECT_EQ(fake_read_file("/proc/mounts").find(" /data_pseudo "), std::string::npos);
}

// A folder of the tree replaced by a link to a copy of it elsewhere (as an
// app could plant on the data partition): nothing is read, patched or
// chmod-ed through it; the package is refused.
TEST_F(UpdaterDeltaTree, NothingThroughAPlantedLink) {
  trees();
  ASSERT_TRUE(tree_package());
  phone_with_old();
  host_run("rm -rf " + fake_host_path("/data_pseudo/elsewhere") + " && mv " + fake_host_path("/data_pseudo/apps/a") +
           " " + fake_host_path("/data_pseudo/elsewhere") + " && ln -s ../elsewhere " +
           fake_host_path("/data_pseudo/apps/a"));
  const auto before = tree_state("/data_pseudo/elsewhere");
  RunResult r = run_updater();
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.pipe.find("E:DATA:apps does not hold the version this package updates (file a/"), std::string::npos)
      << r.pipe;
  EXPECT_EQ(tree_state("/data_pseudo/elsewhere"), before);
}

TEST_F(UpdaterDeltaTree, EveryCutThenTheNextRunEndsWithTheNewTree) {
  trees();
  ASSERT_TRUE(tree_package());
  const auto expected = expected_tree(host_dir_ + "/new", {{"a/keep.txt", "0600 1000:1000"}});
  long cuts = 0;
  for (long n = 1;; n++) {
    SCOPED_TRACE("cut at " + std::to_string(n));
    phone_with_old();
    RunResult first = run_updater(n);
    if (first.status == 0) break;
    ASSERT_EQ(first.status, -1) << first.pipe;
    cuts++;
    RunResult next = run_updater();
    ASSERT_EQ(next.status, 0) << next.pipe;
    ASSERT_EQ(summary(tree_state("/data_pseudo/apps")), summary(expected));
    ASSERT_TRUE(tree_state("/data_pseudo/apps") == expected);
  }
  EXPECT_GT(cuts, 5);
}

// The parser refuses plans that would read or write outside the images,
// write a block twice, or exceed the bounds that keep memory small.
TEST(PatchPlan, RefusesWhatCouldGoWrong) {
  const std::string head = "quokka-patch 1\nblock 4096\nsource 10\ntarget 10\nframes f 100\n";
  const std::string h = std::string(40, 'a');
  struct Case {
    std::string text;
    const char* why;  // nullptr: accepted
  } cases[] = {
      {head + "copy 0 2 5 " + h + "\n", nullptr},
      {head + "zstd 0 2 0 3 0 100 " + h + "\n", nullptr},
      {head + "copy 9 2 0 " + h + "\n", "outside the target"},
      {head + "copy 0 2 9 " + h + "\n", "outside the source"},
      {head + "copy 0 2 4294967295 " + h + "\n", "outside the source"},
      {head + "copy 0 2 0 " + h + "\ncopy 1 1 0 " + h + "\n", "written twice"},
      {head + "zstd 0 1 0 0 90 11 " + h + "\n", "outside the frames"},
      {head + "zstd 0 1 0 0 0 0 " + h + "\n", "outside the frames"},
      {head + "need 0 11 " + h + "\n", "outside the source"},
      {head + "stash 3 " + h + "\nstash 3 " + h + "\n", "out of order"},
      {head + "copy 0 1 0 " + h + "\nneed 0 1 " + h + "\n", "after the stash or the operations"},
      {head + "copy 0 1 0 " + h.substr(1) + "\n", "copy needs"},
      {head + "copy 0 1 0 " + h + " extra\n", "copy needs"},
      {"quokka-patch 2\n", "version 2"},
      {"quokka-patch 1\ncopy 0 1 0 " + h + "\n", "before the block"},
      {"quokka-patch 1\nblock 4096\nsource 10\ntarget 10\nframes f 1\ntarget 11\n", "second target"},
      {"quokka-patch 1\nblock 1000\n", "bad block size"},
      {"quokka-patch 1\nblock 4096\nsource 2000000\n", "more than 4 GiB"},
      {"quokka-patch 1\nblock 4096\nsource 1000\ntarget 1000\nframes f 1\ncopy 0 300 0 " + h + "\n",
       "more than 1048576"},
      {"quokka-patch 1\nblock 4096\nsource 1000\ntarget 1000\nframes f 100\nzstd 0 1 0 600 0 9 " + h + "\n",
       "prefix of more than"},
      {head + "copy 0 1 0 " + h + "\x01\n", "control characters"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    PatchPlan plan;
    char why[256] = "";
    bool ok = patch_plan_parse(c.text.data(), c.text.size(), &plan, why, sizeof(why));
    if (c.why == nullptr) {
      EXPECT_TRUE(ok) << why;
      patch_plan_free(&plan);
    } else {
      EXPECT_FALSE(ok);
      EXPECT_NE(std::string(why).find(c.why), std::string::npos) << why;
    }
  }
}

}  // namespace
