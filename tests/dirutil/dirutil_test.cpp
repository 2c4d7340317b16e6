// Directory-tree utilities: creating the missing directories of a path,
// removing a tree, and setting owner and modes over a tree.
#include "arclite/DirUtil.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>

#include "fake/fake_test.h"

namespace {

class DirUtil : public FakeKernelTest {
 protected:
  // Uses lstat, so a symbolic link to a directory does not pass for a directory.
  static bool is_dir(const std::string& path) {
    struct stat st;
    return lstat(fake_host_path(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }
  // Describes a link itself and not its target. The struct is zeroed first, so a missing path
  // yields zeros instead of stray values, and a check against a nonzero mode fails.
  static struct stat info(const std::string& path) {
    struct stat st = {};
    lstat(fake_host_path(path).c_str(), &st);
    return st;
  }
  // The path is placed under the fake root but the target is stored as given. A caller that wants
  // the link to lead to a fake file must pass the target through fake_host_path.
  static void link(const std::string& target, const std::string& path) {
    ASSERT_EQ(symlink(target.c_str(), fake_host_path(path).c_str()), 0);
  }
};

TEST_F(DirUtil, MakesTheMissingDirectoriesOfAPath) {
  const struct {
    const char* path;
    // With strip, what follows the last slash is treated as a file name and is not created. In
    // "//cache/recovery/" nothing follows it, so recovery itself is still made.
    bool strip;
    const char* made;     // deepest directory expected
    const char* not_made;  // must not exist afterwards (null: no check)
  } cases[] = {
      {"/cache/recovery/log", true, "/cache/recovery", "/cache/recovery/log"},
      {"/cache/recovery/log", false, "/cache/recovery/log", nullptr},
      {"/cache//recovery///log", true, "/cache/recovery", "/cache/recovery/log"},
      {"//cache/recovery/", true, "/cache/recovery", nullptr},
      {"/cache/recovery/", false, "/cache/recovery", nullptr},
      {"/a/b/c/d/e/f", false, "/a/b/c/d/e/f", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + (c.strip ? " stripped" : ""));
    // Rows reuse the same names: the second creates /cache/recovery/log as a directory, which the
    // third expects not to exist.
    fake_kernel_reset();
    ASSERT_EQ(make_directory_tree(c.path, 0755, nullptr, c.strip), 0) << strerror(errno);
    EXPECT_TRUE(is_dir(c.made));
    if (c.not_made) {
      EXPECT_FALSE(fake_file_exists(c.not_made));
    }
  }
}

TEST_F(DirUtil, RefusedPaths) {
  fake_write_file("/cache/file", "x");
  // Stripping "file" or "/file" leaves no directory to make, which is refused with ENOENT. A plain
  // file standing where a directory is needed gives ENOTDIR, whether it is the last part or in the
  // middle.
  const struct {
    const char* path;
    bool strip;
    int error;
  } cases[] = {
      {"", false, ENOENT},        {"", true, ENOENT},
      {"file", true, ENOENT},     {"/file", true, ENOENT},
      {"/cache/file", false, ENOTDIR},  // the whole path is a file
      {"/cache/file/x/y", true, ENOTDIR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("\"") + c.path + "\"" + (c.strip ? " stripped" : ""));
    // Cleared for each row, so that the errno left by the previous one cannot satisfy the check.
    errno = 0;
    EXPECT_EQ(make_directory_tree(c.path, 0755, nullptr, c.strip), -1);
    EXPECT_EQ(errno, c.error);
  }
  EXPECT_FALSE(fake_file_exists("/cache/file/x"));
}

TEST_F(DirUtil, TimesAndModeOnlyOnCreatedDirectories) {
  fake_mkdirs("/old");
  struct timeval earlier[2] = {{1000, 0}, {2000, 0}};
  // A fixed mask makes the result predictable: 0777 without the bits of 022 is 0755. The old mask
  // is put back right after the call because it belongs to the whole process.
  mode_t mask = umask(022);
  timestamp times = {111111, 222222};
  EXPECT_EQ(make_directory_tree("/old/new/leaf", 0777, &times, false), 0);
  umask(mask);
  EXPECT_NE(info("/old").st_atime, 111111);  // existing: not given the times
  // The access time is checked here and the modification time on the leaf, since creating leaf
  // inside /old/new changes the modification time of /old/new.
  EXPECT_EQ(info("/old/new").st_atime, 111111);
  EXPECT_EQ(info("/old/new/leaf").st_mtime, 222222);
  EXPECT_EQ(info("/old/new/leaf").st_mode & 0777, 0755u);  // under the creation mask

  // Already there: nothing touched at all.
  EXPECT_EQ(make_directory_tree("/old/new/leaf/file", 0700, &times, true), 0);
  // Gives the existing directory a modification time of 2000. Had the next call applied its own
  // times, 222222 would be read back.
  ASSERT_EQ(utimes(fake_host_path("/old/new").c_str(), earlier), 0);
  EXPECT_EQ(make_directory_tree("/old/new", 0700, &times, false), 0);
  EXPECT_EQ(info("/old/new").st_mtime, 2000);
}

TEST_F(DirUtil, FailingCreationAndRelativePaths) {
  // The path is made from the top down, so /a exists by the time the creation of b fails.
  fake_inject({FAKE_MKDIR, "/b", EACCES});
  errno = 0;
  EXPECT_EQ(make_directory_tree("/a/b/c", 0755, nullptr, false), -1);
  EXPECT_EQ(errno, EACCES);
  EXPECT_TRUE(is_dir("/a"));  // what was made stays
  // No error is named in this fault, and EIO is what the call is expected to report. The directory
  // itself can be made; setting its times is what fails.
  fake_inject({FAKE_UTIMES, "/x"});
  timestamp times = {1, 2};
  EXPECT_EQ(make_directory_tree("/x/y", 0755, &times, false), -1);
  EXPECT_EQ(errno, EIO);

  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
  ASSERT_EQ(chdir(fake_host_path("/a").c_str()), 0);
  // The result is kept and checked after returning to the old directory. An assertion that failed
  // here would leave the rest of the process in /a.
  int r = make_directory_tree("rel/dir/file", 0755, nullptr, true);
  ASSERT_EQ(chdir(cwd), 0);
  EXPECT_EQ(r, 0);
  EXPECT_TRUE(is_dir("/a/rel/dir"));
}

TEST_F(DirUtil, RemovesATreeButNotWhatItsLinksPointTo) {
  fake_write_file("/t/file", "x");
  fake_write_file("/t/sub/deeper/file", "y");
  fake_mkdirs("/t/empty");
  fake_write_file("/outside/kept", "z");
  link("/nowhere", "/t/dangling");
  // Points out of the tree by its host path. A removal that followed links would delete
  // /outside/kept.
  link(fake_host_path("/outside"), "/t/sub/to_dir");
  EXPECT_EQ(remove_directory_tree("/t"), 0);
  EXPECT_FALSE(fake_file_exists("/t"));
  EXPECT_EQ(fake_read_file("/outside/kept"), "z");

  // The same rule for the starting path: when it is a link, the link goes and its target stays.
  link(fake_host_path("/outside"), "/link");
  EXPECT_EQ(remove_directory_tree("/link"), 0);
  EXPECT_TRUE(fake_file_exists("/outside/kept"));

  EXPECT_EQ(remove_directory_tree("/outside/kept"), 0);  // a plain file
  errno = 0;
  EXPECT_EQ(remove_directory_tree("/missing"), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(DirUtil, RemovalStopsAtTheFirstFailure) {
  fake_write_file("/t/a/stuck", "x");
  fake_inject({FAKE_UNLINK, "stuck", EPERM});
  errno = 0;
  EXPECT_EQ(remove_directory_tree("/t"), -1);
  EXPECT_EQ(errno, EPERM);
  EXPECT_TRUE(fake_file_exists("/t/a/stuck"));

  // A child path beyond 4096 bytes is refused, not cut. The tree is built
  // step by step, since its deepest names are too long for one call.
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
  ASSERT_EQ(chdir(fake_root().c_str()), 0);
  std::string parent = "/d";
  ASSERT_EQ(mkdir("d", 0755), 0);
  ASSERT_EQ(chdir("d"), 0);
  std::string name(200, 'n');
  // Each round adds 201 characters, so 20 rounds take the path from 2 to 4022. The file below adds
  // a slash and 250 more, 4273 in all, beyond 4096, while each single name stays within the usual
  // 255.
  while (parent.size() < 3900) {
    ASSERT_EQ(mkdir(name.c_str(), 0755), 0);
    ASSERT_EQ(chdir(name.c_str()), 0);
    parent += "/" + name;
  }
  // Opened by its bare name from the deepest directory, where the process now stands, because the
  // full path would be too long to open.
  int fd = open(std::string(250, 'f').c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  close(fd);
  ASSERT_EQ(chdir(cwd), 0);
  errno = 0;
  EXPECT_EQ(remove_directory_tree("/d"), -1);
  EXPECT_EQ(errno, ENAMETOOLONG);
}

TEST_F(DirUtil, PermissionsOverATreeSkipLinks) {
  fake_write_file("/t/file", "x", 0600);
  fake_write_file("/t/sub/inner", "y", 0600);
  fake_write_file("/outside", "z", 0600);
  link(fake_host_path("/outside"), "/t/sub/link");
  EXPECT_EQ(set_directory_tree_permissions("/t", 1234, 2345, 0750, 0640), 0);
  EXPECT_EQ(info("/t").st_mode & 07777, 0750u);
  EXPECT_EQ(info("/t/sub").st_mode & 07777, 0750u);
  EXPECT_EQ(info("/t/file").st_mode & 07777, 0640u);
  EXPECT_EQ(info("/t/sub/inner").st_mode & 07777, 0640u);
  EXPECT_EQ(info("/outside").st_mode & 07777, 0600u);
  // Real ownership changes need root, so the ids are compared just in that case. The call above
  // must return 0 for an ordinary user as well.
  if (geteuid() == 0) {
    EXPECT_EQ(info("/t/sub/inner").st_uid, 1234u);
    EXPECT_EQ(info("/t/sub/inner").st_gid, 2345u);
    EXPECT_EQ(info("/outside").st_uid, 0u);
  }
  // A link given as the starting path is skipped too, and that counts as success.
  EXPECT_EQ(set_directory_tree_permissions("/t/sub/link", 1, 1, 0700, 0700), 0);

  fake_inject({FAKE_CHMOD, "inner", EROFS});
  errno = 0;
  EXPECT_EQ(set_directory_tree_permissions("/t", 0, 0, 0755, 0644), -1);
  EXPECT_EQ(errno, EROFS);
  EXPECT_EQ(set_directory_tree_permissions("/missing", 0, 0, 0755, 0644), -1);
}

}  // namespace
