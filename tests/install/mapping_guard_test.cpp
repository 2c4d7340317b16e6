// The guard over a mapping whose file shrinks while it is read: the pages
// the file lost read as zeros and the fault is counted, the pages it kept are
// read as they are, and a fault outside the guarded range is not swallowed.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include "install_test_util.h"
#include "platform/platform.h"

namespace {

class MappingGuardTest : public InstallTest {
 protected:
  // A mapping of a file of `pages` pages of 'p', then cut to `kept` bytes.
  const unsigned char* map_cut_file(const std::string& name, int pages, size_t kept) {
    page_ = size_t(sysconf(_SC_PAGESIZE));
    length_ = page_ * size_t(pages);
    fake_write_file(name, std::string(length_, 'p'));
    fd_ = sys_open(name.c_str(), O_RDONLY);
    EXPECT_GE(fd_, 0);
    void* addr = sys_mmap(nullptr, length_, PROT_READ, MAP_SHARED, fd_, 0);
    EXPECT_NE(addr, MAP_FAILED);
    EXPECT_EQ(truncate(fake_host_path(name).c_str(), off_t(kept)), 0);
    return static_cast<const unsigned char*>(addr);
  }
  void TearDown() override {
    if (fd_ >= 0) sys_close(fd_);
    InstallTest::TearDown();
  }
  size_t page_ = 0, length_ = 0;
  int fd_ = -1;
};

TEST_F(MappingGuardTest, LostPagesReadAsZerosAndAreCounted) {
  const struct {
    int pages;
    double kept_pages;
    long faults;
  } cases[] = {{4, 4, 0}, {4, 1.5, 1}, {4, 0, 1}, {1, 0.25, 0}, {3, 2, 1}};
  for (auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.pages) + " pages cut to " + std::to_string(c.kept_pages));
    size_t kept = size_t(c.kept_pages * double(sysconf(_SC_PAGESIZE)));
    const unsigned char* data = map_cut_file("/tmp/mapped", c.pages, kept);
    ASSERT_EQ(sys_mapping_guard_start(fd_, data, length_), 0);
    size_t wrong = 0;
    for (size_t i = 0; i < length_; i++)
      if (data[i] != (i < kept ? 'p' : 0)) wrong++;
    EXPECT_EQ(wrong, 0u);
    EXPECT_EQ(sys_mapping_guard_faults(), c.faults);
    EXPECT_EQ(sys_mapping_guard_stop(), c.faults);
    EXPECT_EQ(sys_mapping_guard_faults(), 0);
    sys_munmap(const_cast<unsigned char*>(data), length_);
    sys_close(fd_);
    fd_ = -1;
  }
}

// A page the medium cannot read, inside what the file holds (a failing
// card): it reads as zeros and counts as a fault and a read error; the
// reader goes on to the end. Whole pages far from it read as they are. (The
// page before or after it may read as zeros too: the guard replaces two, as
// the fault's reported address may be a page high.)
TEST_F(MappingGuardTest, UnreadablePagesReadAsZerosAndAreCounted) {
  const struct {
    int pages;
    int bad_page;
    double kept_pages;  // the file is cut too
    long faults;
  } cases[] = {{4, 0, 4, 1}, {4, 2, 4, 1}, {4, 3, 4, 1}, {1, 0, 1, 1}, {8, 1, 5, 2}};
  for (auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.pages) + " pages, page " + std::to_string(c.bad_page) + " unreadable");
    page_ = size_t(sysconf(_SC_PAGESIZE));
    size_t kept = size_t(c.kept_pages * double(page_));
    fake_write_file("/tmp/mapped", "");
    const unsigned char* data = map_cut_file("/tmp/mapped", c.pages, kept);
    fake_read_error("/tmp/mapped", off_t(size_t(c.bad_page) * page_ + 100));
    ASSERT_EQ(sys_mapping_guard_start(fd_, data, length_), 0);
    size_t wrong = 0, bad_page_zeros = 0;
    for (size_t i = 0; i < length_; i++) {
      long page = long(i / page_);
      if (page == c.bad_page) bad_page_zeros += data[i] == 0;
      bool near = page >= c.bad_page - 1 && page <= c.bad_page + 1;
      if (!near && data[i] != (i < kept ? 'p' : 0)) wrong++;
    }
    EXPECT_EQ(bad_page_zeros, page_);
    EXPECT_EQ(wrong, 0u);
    EXPECT_EQ(sys_mapping_guard_read_errors(), 1);
    EXPECT_EQ(sys_mapping_guard_faults(), c.faults);
    EXPECT_EQ(sys_mapping_guard_stop(), c.faults);
    EXPECT_EQ(sys_mapping_guard_read_errors(), 0);
    fake_read_error("", 0);
    sys_munmap(const_cast<unsigned char*>(data), length_);
    sys_close(fd_);
    fd_ = -1;
  }
}

// Without the guard, the unreadable page ends the process as a card's read
// error does.
TEST_F(MappingGuardTest, AnUnreadablePageOutsideTheGuardIsNotSwallowed) {
  const unsigned char* data = map_cut_file("/tmp/unguarded", 2, 2 * size_t(sysconf(_SC_PAGESIZE)));
  fake_read_error("/tmp/unguarded", 0);
  EXPECT_EXIT(
      {
        volatile unsigned char sink = data[0];
        (void)sink;
        _exit(0);
      },
      [](int status) { return !(WIFEXITED(status) && WEXITSTATUS(status) == 0); }, "");
}

TEST_F(MappingGuardTest, OneGuardAtATime) {
  char bytes[16];
  ASSERT_EQ(sys_mapping_guard_start(-1, bytes, sizeof(bytes)), 0);
  errno = 0;
  EXPECT_EQ(sys_mapping_guard_start(-1, bytes, sizeof(bytes)), -1);
  EXPECT_EQ(errno, EBUSY);
  EXPECT_EQ(sys_mapping_guard_stop(), 0);
  EXPECT_EQ(sys_mapping_guard_start(-1, bytes, sizeof(bytes)), 0);
  sys_mapping_guard_stop();
}

// A lost page of a mapping the guard does not cover still ends the process
// (by the signal, or through the sanitizer's report of it).
TEST_F(MappingGuardTest, AFaultOutsideTheGuardIsNotSwallowed) {
  const unsigned char* guarded = map_cut_file("/tmp/guarded", 2, 0);
  int guarded_fd = fd_;
  const unsigned char* other = map_cut_file("/tmp/other", 2, 0);
  EXPECT_EXIT(
      {
        sys_mapping_guard_start(guarded_fd, guarded, length_);
        volatile unsigned char sink = guarded[0];
        sink = other[page_];
        (void)sink;
        _exit(0);
      },
      [](int status) { return !(WIFEXITED(status) && WEXITSTATUS(status) == 0); }, "");
  sys_close(guarded_fd);
}

}  // namespace
