// The preservation list and the preserved-file copies between the data and
// the cache partition.
#include <sys/stat.h>

#include "fake/fake_test.h"
#include "phone.h"
#include "platform/platform.h"
#include "preserve.h"

namespace {

// Runs oobe_data_copy and oobe_file_copy on a fake phone whose data partition sits at
// /data_pseudo. A test writes the list to /etc/resetFactory.cfg, puts files on one side, copies,
// then checks the other side, the log and the global preserve_status. Direction 0 saves from data
// to cache, 1 brings the files back. The status is shared, so it goes back to zero between
// scenarios that expect different results.
class Preserve : public FakeKernelTest {
 protected:
  void SetUp() override {
    FakeKernelTest::SetUp();
    make_phone();
    preserve_status = 0;
  }
  // Runs a copy and returns its log.
  std::string copy(int direction, int* result = nullptr) {
    testing::internal::CaptureStderr();
    int r = oobe_data_copy(direction);
    if (result != nullptr) *result = r;
    return testing::internal::GetCapturedStderr();
  }
};

mode_t mode_of(const char* path) {
  struct stat st;
  return sys_stat(path, &st) == 0 ? st.st_mode & 07777 : 0;
}

// The second case shows three rules at once: the one-character line "a" is skipped although such a
// file exists, the carriage return before a newline is dropped, and the last line "xy" counts
// without a newline.
TEST_F(Preserve, ListLinesBecomeEntries) {
  struct Case {
    const char* list;
    std::vector<std::string> copied;  // files that reach the cache
  } cases[] = {
      {"misc/akmd_set.txt\ncdrom/\n\n", {"cdrom/", "cdrom/a.iso", "cdrom/b", "misc/", "misc/akmd_set.txt"}},
      {"a\nab\r\nxy", {"ab", "xy"}},
      // A lone carriage return belongs to the name.
      {"ab\rc\n", {"ab\rc"}},
  };
  fake_write_file("/data_pseudo/misc/akmd_set.txt", "akmd");
  fake_write_file("/data_pseudo/cdrom/a.iso", "iso");
  fake_write_file("/data_pseudo/cdrom/b", "");
  for (const char* name : {"a", "ab", "xy", "ab\rc"}) fake_write_file(std::string("/data_pseudo/") + name, name);
  for (const Case& c : cases) {
    fake_write_file("/etc/resetFactory.cfg", c.list);
    fake_write_file("/proc/mounts", "");
    fake_ext_tools("mke2fs /dev/block/mmcblk0p6");
    int r;
    copy(0, &r);
    EXPECT_EQ(r, 0);
    std::vector<std::string> got;
    // tree() gives a sorted map in which directories end in a slash, so the expected lists keep
    // that order too.
    for (auto& kv : tree("/cache"))
      if (kv.first != "lost+found/") got.push_back(kv.first);
    EXPECT_EQ(got, c.copied) << testing::PrintToString(c.list);
  }
  EXPECT_EQ(preserve_status, 0);
}

TEST_F(Preserve, AtMostFiftyEntriesOf127Characters) {
  std::string list;
  for (int i = 0; i < 51; i++) list += "f" + std::to_string(i) + "\n";
  fake_write_file("/etc/resetFactory.cfg", list);
  EXPECT_NE(copy(0).find("D:filenum: 50\n"), std::string::npos);

  // A 200-character line is two entries (127 + 73); the first is too long
  // for a path and refused as a failure, so the data partition will be kept.
  fake_write_file("/etc/resetFactory.cfg", std::string(200, 'x') + "\nok\n");
  fake_write_file("/data_pseudo/ok", "fine");
  std::string log = copy(0);
  EXPECT_NE(log.find("D:filenum: 3\n"), std::string::npos);
  EXPECT_NE(log.find("D:path too long, not copied: /data_pseudo/" + std::string(127, 'x') + "\n"),
            std::string::npos);
  EXPECT_EQ(preserve_status, -2);
  // One refused entry does not stop the rest: "ok" comes later in the list and still arrives.
  EXPECT_EQ(fake_read_file("/cache/ok"), "fine");

  // A file of a listed directory whose path does not fit is refused too.
  preserve_status = 0;
  fake_write_file("/etc/resetFactory.cfg", "d/\n");
  // The source path has 15 + 120 = 135 characters and the cache path 9 + 120 = 129; the neighbour
  // "short" fits and must still be copied.
  fake_write_file("/data_pseudo/d/" + std::string(120, 'n'), "long");
  fake_write_file("/data_pseudo/d/short", "short");
  copy(0);
  EXPECT_EQ(preserve_status, -2);
  EXPECT_EQ(fake_read_file("/cache/d/short"), "short");
}

TEST_F(Preserve, CopiesGetTheSystemUsersModeAndDirectories) {
  fake_write_file("/etc/resetFactory.cfg", "app/deep/state.bin\n");
  // The source mode 0600 and the umask 077 during the copy would both give narrower modes, so
  // finding 0777 afterwards shows that the copy sets the mode itself, also on directories it
  // creates.
  fake_write_file("/cache/app/deep/state.bin", std::string(10000, 's'), 0600);
  ::umask(077);
  copy(1);
  ::umask(022);
  EXPECT_EQ(fake_read_file("/data_pseudo/app/deep/state.bin"), std::string(10000, 's'));
  for (const char* p : {"/data_pseudo/app", "/data_pseudo/app/deep", "/data_pseudo/app/deep/state.bin"})
    EXPECT_EQ(mode_of(p), 0777u) << p;
  if (geteuid() == 0) {
    struct stat st;
    sys_stat("/data_pseudo/app/deep/state.bin", &st);
    EXPECT_EQ(st.st_uid, 1000u);
    EXPECT_EQ(st.st_gid, 1000u);
  }
}

TEST_F(Preserve, LargerCacheCopyIsKeptOnlyWhenSaving) {
  fake_write_file("/etc/resetFactory.cfg", "xx\n");
  fake_write_file("/data_pseudo/xx", "part");
  fake_write_file("/cache/xx", "complete");
  // With 8 bytes on the cache against 4 on data, the larger copy is taken for a finished save from
  // an earlier run and left alone; the status is then -10.
  std::string log = copy(0);
  EXPECT_NE(log.find("D:Maybe lasttime recovery isn't done.\n"
                     "D:File in Cache is integrity, don't copy file to cache from data.\n"),
            std::string::npos);
  EXPECT_EQ(preserve_status, -10);
  EXPECT_EQ(fake_read_file("/cache/xx"), "complete");

  preserve_status = 0;
  fake_write_file("/data_pseudo/xx", "a much longer data file");
  // Copying back ignores the sizes: 8 bytes replace 23, and the exact match shows that no tail of
  // the longer file remains.
  copy(1);
  EXPECT_EQ(preserve_status, 0);
  EXPECT_EQ(fake_read_file("/data_pseudo/xx"), "complete");
}

TEST_F(Preserve, SingleFileResults) {
  EXPECT_EQ(oobe_file_copy(nullptr, "/cache/x", 0), -2);
  EXPECT_EQ(oobe_file_copy("/data_pseudo/x", nullptr, 0), -2);
  EXPECT_EQ(oobe_file_copy("/data_pseudo/none", "/cache/none", 0), 0);
  EXPECT_FALSE(fake_file_exists("/cache/none"));

  fake_write_file("/data_pseudo/empty", "");
  EXPECT_EQ(oobe_file_copy("/data_pseudo/empty", "/cache/empty", 0), 0);
  EXPECT_TRUE(fake_file_exists("/cache/empty"));

  fake_write_file("/data_pseudo/x", "x");
  fake_inject({FAKE_OPEN, "/cache/x", EACCES});
  EXPECT_EQ(oobe_file_copy("/data_pseudo/x", "/cache/x", 0), -7);
  fake_inject({FAKE_OPEN, "/data_pseudo/x", EACCES});
  EXPECT_EQ(oobe_file_copy("/data_pseudo/x", "/cache/x", 0), -7);
  // A file that is there but cannot be looked at is not "nothing to copy".
  fake_inject({FAKE_STAT, "/data_pseudo/x", EIO});
  EXPECT_EQ(oobe_file_copy("/data_pseudo/x", "/cache/x", 0), -7);
  // The list exists here, so -1 comes from the unknown direction; with the list deleted, a valid
  // direction gives -4.
  fake_write_file("/etc/resetFactory.cfg", "x\n");
  EXPECT_EQ(oobe_data_copy(2), -1);
  sys_unlink("/etc/resetFactory.cfg");
  EXPECT_EQ(oobe_data_copy(0), -4);
}

// A copy that started and broke off returns -9, unlike -7 for a file that could not be opened or
// examined. A failed fsync counts as a write error, since written bytes may not have reached the
// storage.
TEST_F(Preserve, IncompleteCopiesAreDeletedAndReported) {
  std::string big(100000, 'b');
  fake_write_file("/data_pseudo/big", big);
  struct Case {
    FakeFault fault;
    const char* message;
  } cases[] = {
      {{FAKE_WRITE, "/cache/big", ENOSPC, 3, 1}, "D:write /cache/big file error.\nD:delete the /cache/big file.\n"},
      {{FAKE_READ, "/data_pseudo/big", EIO, 5, 1}, "D:read /data_pseudo/big file error.\nD:delete the /cache/big file.\n"},
      {{FAKE_FSYNC, "/cache/big", EIO}, "D:write /cache/big file error.\nD:delete the /cache/big file.\n"},
  };
  for (const Case& c : cases) {
    fake_clear_faults();
    fake_inject(c.fault);
    testing::internal::CaptureStderr();
    EXPECT_EQ(oobe_file_copy("/data_pseudo/big", "/cache/big", 0), -9);
    EXPECT_NE(testing::internal::GetCapturedStderr().find(c.message), std::string::npos) << c.message;
    EXPECT_FALSE(fake_file_exists("/cache/big"));
  }
  // Short transfers are not failures.
  fake_clear_faults();
  fake_inject({FAKE_WRITE, "/cache/big", EIO, 0, 10, 100});
  fake_inject({FAKE_READ, "/data_pseudo/big", EIO, 0, 10, 7});
  EXPECT_EQ(oobe_file_copy("/data_pseudo/big", "/cache/big", 0), 0);
  EXPECT_TRUE(fake_read_file("/cache/big") == big);
}

TEST_F(Preserve, UnreadableListedDirectoryIsAFailure) {
  fake_write_file("/etc/resetFactory.cfg", "cdrom/\nnever/\n");
  fake_write_file("/data_pseudo/cdrom/a.iso", "iso");
  fake_mkdirs("/data_pseudo/cdrom/sub");
  copy(0);
  EXPECT_EQ(preserve_status, 0);  // the missing directory holds nothing to keep
  EXPECT_EQ(fake_read_file("/cache/cdrom/a.iso"), "iso");
  // Files directly inside a listed directory are copied; a subdirectory is skipped without a
  // failure.
  EXPECT_FALSE(fake_file_exists("/cache/cdrom/sub"));

  // This directory exists but cannot be opened, so its files would be missing from the cache;
  // unlike the absent never/, that must be reported.
  fake_inject({FAKE_OPENDIR, "/data_pseudo/cdrom/", EMFILE});
  EXPECT_NE(copy(0).find("D:open dir /data_pseudo/cdrom/ failed.\n"), std::string::npos);
  EXPECT_EQ(preserve_status, -7);
}

}  // namespace
