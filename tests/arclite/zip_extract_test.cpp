// Extracting entries: the 32 KiB pieces, size and CRC checks, read and
// write failures, and the recursive extraction with its refusals.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/platform.h"
#include "zip_test_util.h"

namespace {

// Sink for process_entry that keeps the length of each piece and ignores the bytes. It returns
// true so that extraction goes on to the next piece; the cookie has to point to a
// std::vector<unsigned>.
bool record_piece(const unsigned char*, unsigned length, void* cookie) {
  ((std::vector<unsigned>*)cookie)->push_back(length);
  return true;
}

// Repeatable noise from a fixed seed: the same n gives the same bytes, and a shorter result is a
// prefix of a longer one. It hardly compresses, so 40000 bytes of it still deflate to more than
// one 32768-byte read.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  uint32_t x = 12345;
  // The unsigned multiplication wraps modulo 2^32. The top byte is taken because the low bits of
  // such a generator repeat after short periods.
  for (size_t i = 0; i < n; i++) s[i] = char((x = x * 1103515245 + 12345) >> 24);
  return s;
}

// Adds output capture and lookup by name to the archive fixture. quiet() and open_path() both
// overwrite out_, so a test has to check the text before it makes the next such call.
class ExtractTest : public ZipTest {
 protected:
  // Runs `fn` with the reader's standard output captured into out_.
  template <typename F>
  bool quiet(F fn) {
    // gtest allows one stdout capture at a time, so `fn` must not call open_path() or quiet(),
    // which start their own.
    testing::internal::CaptureStdout();
    bool r = fn();
    out_ = testing::internal::GetCapturedStdout();
    return r;
  }
  // An unknown name gives nullptr, and the tests pass the result on unchecked, so ask for names
  // that are in the open archive.
  const ArchiveEntry* entry(const char* name) { return find_entry(&archive_, name); }
};

TEST_F(ExtractTest, SinkGetsPiecesOfAtMost32K) {
  ZipItem full{"full", pattern(65536)};
  full.method = 8;
  ZipItem text{"text", std::string(100000, 'a')};
  text.method = 8;
  ASSERT_EQ(open_bytes(build_zip({{"empty", ""}, {"exact", pattern(32768)}, {"plus1", pattern(32769)},
                                  full, text})),
            0);
  // Expected piece lengths, for example 100000 = 3 * 32768 + 1696 for "text". An empty entry must
  // not call the sink at all, not even with a length of 0.
  const struct {
    const char* name;
    std::vector<unsigned> pieces;
  } cases[] = {
      {"empty", {}},
      {"exact", {32768}},
      {"plus1", {32768, 1}},
      {"full", {32768, 32768}},  // the stream ends with the buffer exactly full
      {"text", {32768, 32768, 32768, 1696}},
  };
  for (auto& c : cases) {
    // Declared inside the loop because record_piece appends; a shared vector would carry lengths
    // over from the previous case.
    std::vector<unsigned> pieces;
    EXPECT_TRUE(process_entry(&archive_, entry(c.name), record_piece, &pieces)) << c.name;
    EXPECT_EQ(pieces, c.pieces) << c.name;
  }
}

TEST_F(ExtractTest, ToDescriptorKeepsTheArchivePosition) {
  ZipItem big{"big", pattern(200000)};
  big.method = 8;
  ASSERT_EQ(open_bytes(build_zip({big, {"bad", "x"}})), 0);
  // The method is changed in the opened index, not in the file, so the archive opens normally and
  // the failure comes from extraction alone.
  archive_.entries[0].compression_method = 12;  // "bad" sorts first
  int fd = sys_open("/tmp/out", O_CREAT | O_WRONLY | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  // Any offset other than 0 and the end of the data would do: a reader that rewound the file or
  // left it where reading stopped would then be noticed.
  ASSERT_EQ(sys_lseek(archive_.fd, 7, SEEK_SET), 7);
  EXPECT_TRUE(extract_entry_to_fd(&archive_, entry("big"), fd));
  EXPECT_EQ(sys_lseek(archive_.fd, 0, SEEK_CUR), 7);
  // The refused entry takes the failure path, which has to leave the archive position at 7 as
  // well.
  EXPECT_FALSE(quiet([&] { return extract_entry_to_fd(&archive_, entry("bad"), fd); }));
  EXPECT_EQ(out_,
            "arclite: Unsupported compression type 12 for entry 'bad'\narclite: Can't extract entry to file.\n");
  EXPECT_EQ(sys_lseek(archive_.fd, 0, SEEK_CUR), 7);
  sys_close(fd);
  // The failed "bad" used the same descriptor after "big", so an exact match also shows that it
  // wrote nothing.
  EXPECT_EQ(fake_read_file("/tmp/out"), pattern(200000));
}

TEST_F(ExtractTest, SizeAndStreamErrors) {
  ZipItem longer{"longer", pattern(5000)};
  longer.method = 8;
  longer.uncompressed = 5001;
  ZipItem shorter = longer;
  shorter.name = "shorter";
  shorter.uncompressed = 4999;
  ZipItem corrupt{"corrupt", pattern(300)};  // not a deflate stream
  ZipItem badcrc{"badcrc", "data"};
  badcrc.method = 8;
  badcrc.crc = 0x12345678;
  ASSERT_EQ(open_bytes(build_zip({longer, shorter, corrupt, badcrc})), 0);
  archive_.entries[1].compression_method = 8;  // sorted: badcrc, corrupt, longer, shorter

  int fd = sys_open("/tmp/out", O_CREAT | O_WRONLY | O_TRUNC, 0644);
  EXPECT_FALSE(quiet([&] { return extract_entry_to_fd(&archive_, entry("longer"), fd); }));
  EXPECT_EQ(out_, "arclite: Size mismatch on inflated file (5000 vs 5001)\narclite: Can't extract entry to file.\n");
  sys_close(fd);
  EXPECT_EQ(fake_read_file("/tmp/out"), pattern(5000));  // every byte reached the sink

  // A stream longer than its entry stops at the entry's length: the sink
  // never gets more.
  std::vector<unsigned char> buf(6000);
  EXPECT_FALSE(quiet([&] { return extract_entry_to_memory(&archive_, entry("shorter"), buf.data()); }));
  EXPECT_EQ(out_,
            "arclite: Size mismatch on inflated file (5000 or more vs 4999)\n"
            "arclite: Can't extract entry to memory buffer.\n");

  EXPECT_FALSE(quiet([&] { return verify_entry_crc(&archive_, entry("corrupt")); }));
  EXPECT_EQ(out_.rfind("arclite: zlib inflate call failed (zerr=-3)\n", 0), 0u) << out_;

  EXPECT_TRUE(quiet([&] { return extract_entry_to_memory(&archive_, entry("badcrc"), buf.data()); }));
  EXPECT_FALSE(quiet([&] { return verify_entry_crc(&archive_, entry("badcrc")); }));
  char expect[200];
  snprintf(expect, sizeof(expect), "arclite: CRC for entry badcrc (0x%08lx) != expected (0x12345678)\n",
           crc32(0, (const Bytef*)"data", 4));
  EXPECT_EQ(out_, expect);
}

bool count_bytes(const unsigned char*, unsigned length, void* cookie) {
  *(uint64_t*)cookie += length;
  return true;
}

// A deflate stream of 3 MiB behind entries that declare less: inflating
// stops once the declared length is passed, and no byte past it reaches
// the sink, whatever that length (none, one, a piece and more).
TEST_F(ExtractTest, AStreamLongerThanItsEntryStopsAtTheDeclaredLength) {
  const uint32_t declared[] = {0, 1, 4096, 32767, 32768, 32769, 100000};
  std::vector<ZipItem> items;
  for (uint32_t d : declared) {
    ZipItem bomb{"bomb" + std::to_string(d), std::string(3 << 20, '\0')};
    bomb.method = 8;
    bomb.uncompressed = d;
    items.push_back(bomb);
  }
  ASSERT_EQ(open_bytes(build_zip(items)), 0);
  for (uint32_t d : declared) {
    SCOPED_TRACE(d);
    uint64_t got = 0;
    EXPECT_FALSE(quiet([&] { return process_entry(&archive_, entry(("bomb" + std::to_string(d)).c_str()), count_bytes, &got); }));
    EXPECT_EQ(got, d);
    EXPECT_NE(out_.find("or more vs " + std::to_string(d) + ")"), std::string::npos) << out_;
  }
  // As the recovery copies its update program out of a package: the file
  // gets the declared length at most.
  int fd = sys_open("/tmp/out", O_CREAT | O_WRONLY | O_TRUNC, 0644);
  EXPECT_FALSE(quiet([&] { return extract_entry_to_fd(&archive_, entry("bomb32769"), fd); }));
  sys_close(fd);
  EXPECT_EQ(fake_read_file("/tmp/out"), std::string(32769, '\0'));
}

// Sizes are unsigned: the largest a directory can declare is printed as
// itself, on 32-bit builds as on 64-bit ones.
TEST_F(ExtractTest, SizesArePrintedUnsigned) {
  ZipItem big{"big", pattern(1000)};
  big.method = 8;
  big.uncompressed = 0xffffffffu;
  ASSERT_EQ(open_bytes(build_zip({big})), 0);
  uint64_t got = 0;
  EXPECT_FALSE(quiet([&] { return process_entry(&archive_, entry("big"), count_bytes, &got); }));
  EXPECT_EQ(out_, "arclite: Size mismatch on inflated file (1000 vs 4294967295)\n");
}

// The head of an entry: exactly the bytes asked for, then a quiet stop, for
// both methods; a head longer than the entry is the whole entry.
TEST_F(ExtractTest, AHeadStopsQuietly) {
  ZipItem d{"d", pattern(100000)};
  d.method = 8;
  ASSERT_EQ(open_bytes(build_zip({d, {"s", pattern(100000)}})), 0);
  for (const char* name : {"d", "s"}) {
    for (uint32_t length : {1u, 32768u, 40000u, 100000u, 200000u}) {
      SCOPED_TRACE(std::string(name) + " " + std::to_string(length));
      uint64_t got = 0;
      EXPECT_TRUE(quiet([&] { return process_entry_head(&archive_, entry(name), length, count_bytes, &got); }));
      EXPECT_EQ(got, std::min<uint64_t>(length, 100000));
      EXPECT_EQ(out_, "");
    }
  }
}

TEST_F(ExtractTest, Buffers) {
  ASSERT_EQ(open_bytes(build_zip({{"f", "hello"}})), 0);
  unsigned char buf[8];
  // The filler shows which bytes were written: after a 5-byte entry the last three must still be
  // '*'.
  memset(buf, '*', sizeof(buf));
  EXPECT_TRUE(extract_entry_to_buffer(&archive_, entry("f"), buf, 8));
  EXPECT_EQ(std::string((char*)buf, 8), "hello***");
  // Four bytes cannot hold the five of "hello", so the call is refused instead of giving a
  // shortened result.
  EXPECT_FALSE(quiet([&] { return extract_entry_to_buffer(&archive_, entry("f"), buf, 4); }));
  EXPECT_EQ(out_, "arclite: Can't extract entry to buffer.\n");
  // A stored entry is copied by its compressed length; a longer directory size is not produced.
  archive_.entries[0].uncompressed_length = 6;
  EXPECT_FALSE(quiet([&] { return extract_entry_to_memory(&archive_, entry("f"), buf); }));
}

TEST_F(ExtractTest, ReadAndWriteFailures) {
  ZipItem d{"d", pattern(40000)};
  d.method = 8;
  ASSERT_EQ(open_bytes(build_zip({d, {"s", pattern(40000)}})), 0);
  std::vector<unsigned char> buf(40000);
  // The first piece of the stored entry asks for 32768 bytes and gets 100, as the message shows. A
  // short read ends the extraction, unlike a short write further down.
  fake_inject({FAKE_READ, "/tmp/t.zip", EIO, 0, 1, 100});
  EXPECT_FALSE(quiet([&] { return extract_entry_to_memory(&archive_, entry("s"), buf.data()); }));
  EXPECT_EQ(out_, "arclite: Can't read 32768 bytes from zip file: 100\narclite: Can't extract entry to memory buffer.\n");
  // Without the byte count the read itself fails, which the inflate path reports as -1.
  fake_inject({FAKE_READ, "/tmp/t.zip", EIO, 0, 1});
  EXPECT_FALSE(quiet([&] { return extract_entry_to_memory(&archive_, entry("d"), buf.data()); }));
  EXPECT_EQ(out_.rfind("arclite: inflate read failed (-1 vs ", 0), 0u) << out_;

  // Short writes are continued; a failing write stops with its error.
  int fd = sys_open("/tmp/out", O_CREAT | O_WRONLY | O_TRUNC, 0644);
  // Writes that take fewer bytes than asked must be resumed at the right place; the comparison at
  // the end of the test would show a gap or a repeat.
  fake_inject({FAKE_WRITE, "/tmp/out", EIO, 0, 3, 1000});
  EXPECT_TRUE(extract_entry_to_fd(&archive_, entry("s"), fd));
  fake_inject({FAKE_WRITE, "/tmp/out", ENOSPC, 0, 1});
  EXPECT_FALSE(quiet([&] { return extract_entry_to_fd(&archive_, entry("d"), fd); }));
  // The message goes on with a memory address that differs between runs, so the text before and
  // after it is looked for separately.
  EXPECT_NE(out_.find("arclite: Error writing 32768 bytes from zip file from 0x"), std::string::npos) << out_;
  EXPECT_NE(out_.find(": No space left on device\n"), std::string::npos) << out_;
  sys_close(fd);
  // Both entries hold the same 40000 bytes, so the length is what tells here: the file has "s"
  // once and nothing from the failed "d".
  EXPECT_EQ(fake_read_file("/tmp/out"), pattern(40000));
}

// An index over a mapping takes entry data from that mapping: the
// descriptor is neither read nor moved, and data said to lie past the
// mapping's end is refused as data that could not be read.
TEST_F(ExtractTest, AnIndexOverAMappingTakesItsDataFromIt) {
  ZipItem d{"d", pattern(40000)};
  d.method = 8;
  fake_write_file("/tmp/m.zip", build_zip({d, {"s", pattern(40000)}}));
  int fd = sys_open("/tmp/m.zip", O_RDONLY);
  MappedFile map;
  ASSERT_EQ(map_file(fd, &map), 0);
  // Saved now because a successful open_archive_mapping empties `map`, and the length is needed
  // below to place data near the end.
  size_t length = map.length;
  ASSERT_EQ(open_archive_mapping(fd, &map, "/tmp/m.zip", &archive_), 0);
  EXPECT_EQ(map.addr, nullptr);  // the index holds it now
  // With reads and seeks on the file set to fail, extraction has to get its bytes from memory, for
  // the stored and the deflated entry alike.
  fake_inject({FAKE_READ, "/tmp/m.zip", EIO, 0, -1});
  fake_inject({FAKE_LSEEK, "/tmp/m.zip", EIO, 0, -1});
  std::vector<unsigned char> buf(40000);
  for (const char* name : {"s", "d"}) {
    EXPECT_TRUE(quiet([&] { return extract_entry_to_memory(&archive_, entry(name), buf.data()); })) << out_;
    EXPECT_EQ(std::string(buf.begin(), buf.end()), pattern(40000)) << name;
  }
  // The faults have to go first, or the lseek that checks the position would meet them too.
  fake_clear_faults();
  EXPECT_EQ(sys_lseek(archive_.fd, 0, SEEK_CUR), 0);

  // Copies, so that the offsets can be bent without touching the index. Starting at length - 100
  // leaves 100 bytes of the mapping, the count that both messages report.
  ArchiveEntry stored = *entry("s"), deflated = *entry("d");
  stored.data_offset = deflated.data_offset = int32_t(length - 100);
  EXPECT_FALSE(quiet([&] { return extract_entry_to_memory(&archive_, &stored, buf.data()); }));
  EXPECT_EQ(out_, "arclite: Can't read 32768 bytes from zip file: 100\narclite: Can't extract entry to memory buffer.\n");
  EXPECT_FALSE(quiet([&] { return extract_entry_to_memory(&archive_, &deflated, buf.data()); }));
  EXPECT_EQ(out_.rfind("arclite: inflate read failed (100 vs 32768)\n", 0), 0u) << out_;
  // An offset before the mapping must count as 0 available bytes, not wrap round to a large
  // unsigned position.
  stored.data_offset = -1;
  EXPECT_FALSE(quiet([&] { return extract_entry_to_memory(&archive_, &stored, buf.data()); }));
  EXPECT_EQ(out_.rfind("arclite: Can't read 32768 bytes from zip file: 0\n", 0), 0u) << out_;
}

// ---- recursive extraction ----------------------------------------------------------

void collect(const char* path, void* cookie) { ((std::vector<std::string>*)cookie)->push_back(path); }

// A link is an entry whose data is the target path. 0120777 is the Unix mode of a symlink, which
// build_zip puts in the upper half of the external attributes.
ZipItem symlink_item(const std::string& name, const std::string& text) {
  ZipItem it{name, text};
  it.mode = 0120777;
  return it;
}

// Runs mzExtractRecursive on the open archive. `paths_` holds what the callback was given in the
// last run, in the order of the calls.
class RecursiveTest : public ExtractTest {
 protected:
  std::vector<std::string> paths_;
  bool extract(const char* zip_dir, const char* target, int flags = 0, const timestamp* times = nullptr) {
    paths_.clear();
    return quiet([&] { return mzExtractRecursive(&archive_, zip_dir, target, flags, times, collect, &paths_); });
  }
};

TEST_F(RecursiveTest, PrefixSelectsOneContiguousSubtree) {
  // Given out of order on purpose. Sorted they are "0", "a/sub/z", "a/x", "ab/y", so a bare prefix
  // test for "a" would wrongly take in "ab/y".
  ASSERT_EQ(open_bytes(build_zip({{"a/x", "x"}, {"ab/y", "y"}, {"a/sub/z", "z"}, {"0", ""}})), 0);
  EXPECT_TRUE(extract("a", "/tmp/out"));
  EXPECT_EQ(paths_, (std::vector<std::string>{"/tmp/out/sub/z", "/tmp/out/x"}));
  EXPECT_EQ(out_, "arclite: Extracted file \"/tmp/out/sub/z\"\narclite: Extracted file \"/tmp/out/x\"\n");
  EXPECT_EQ(fake_read_file("/tmp/out/sub/z"), "z");
  EXPECT_FALSE(fake_file_exists("/tmp/out/y"));
  EXPECT_FALSE(fake_file_exists("/tmp/out/0"));

  // An empty prefix selects the whole archive, and the slash that ends the target must not be
  // doubled in the reported paths.
  EXPECT_TRUE(extract("", "/tmp/all/"));
  EXPECT_EQ(paths_, (std::vector<std::string>{"/tmp/all/0", "/tmp/all/a/sub/z", "/tmp/all/a/x", "/tmp/all/ab/y"}));

  // Listing reports the two paths to the callback but creates nothing, not even the target
  // directory.
  EXPECT_TRUE(extract("a/", "/tmp/list", kListOnly));
  EXPECT_EQ(paths_.size(), 2u);
  EXPECT_FALSE(fake_file_exists("/tmp/list"));

  EXPECT_FALSE(extract("/a", "/tmp/out"));
  EXPECT_EQ(out_, "arclite: mzExtractRecursive(): zipDir must be a relative path.\n");
  EXPECT_FALSE(extract("a", "tmp/out"));
  EXPECT_EQ(out_, "arclite: mzExtractRecursive(): targetDir must be an absolute path.\n");
}

TEST_F(RecursiveTest, DirectoriesSymlinksAndTimes) {
  ASSERT_EQ(open_bytes(build_zip({{"d/", ""}, {"d/f", "file"}, symlink_item("d/l", "f"), {"e/g", "g"}})), 0);
  // The first value is the access time and the second the modification time, as the stat checks
  // below show.
  timestamp times = {1000000000, 1200000000};
  EXPECT_TRUE(extract("", "/tmp/out", 0, &times));
  EXPECT_EQ(paths_.size(), 4u);
  EXPECT_NE(out_.find("arclite: Extracted dir \"/tmp/out/d/\"\n"), std::string::npos);
  EXPECT_NE(out_.find("arclite: Extracted symlink \"/tmp/out/d/l\" -> \"f\"\n"), std::string::npos);
  // readlink adds no terminator; the zeroed array supplies it for the comparison with "f".
  char link[16] = {};
  EXPECT_EQ(sys_readlink("/tmp/out/d/l", link, sizeof(link)), 1);
  EXPECT_EQ(std::string(link), "f");
  struct stat st;
  ASSERT_EQ(sys_stat("/tmp/out/d/f", &st), 0);
  EXPECT_EQ(st.st_mtime, 1200000000);
  EXPECT_EQ(st.st_atime, 1000000000);

  // The link exists now: extracting it again fails.
  EXPECT_FALSE(extract("", "/tmp/out"));
  EXPECT_NE(out_.find("arclite: Can't symlink \"/tmp/out/d/l\" to \"f\": File exists\n"), std::string::npos)
      << out_;

  // Plain files only: no directory of its own, the link as a file of its text.
  EXPECT_TRUE(extract("", "/tmp/plain", kPlainFilesOnly));
  // The entry "d/" is still reported although it makes no directory itself; "/tmp/plain/d" exists
  // because files below it need it.
  EXPECT_EQ(paths_.size(), 4u);
  // lstat, because stat would follow a link and report a regular file in either case.
  EXPECT_EQ(sys_lstat("/tmp/plain/d/l", &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(fake_read_file("/tmp/plain/d/l"), "f");

  fake_inject({FAKE_UTIMES, "/tmp/t2/d/f"});
  EXPECT_FALSE(extract("", "/tmp/t2", 0, &times));
  EXPECT_NE(out_.find("arclite: Error touching \"/tmp/t2/d/f\"\n"), std::string::npos) << out_;
  EXPECT_FALSE(fake_file_exists("/tmp/t2/d/l"));  // the walk stopped there
}

TEST_F(RecursiveTest, SymlinkTextLengthIsBoundedBeforeAllocation) {
  ZipItem huge = symlink_item("l", "x");
  huge.uncompressed = 0x90000000;
  huge.method = 8;  // a stored entry whose lengths differ is refused at opening
  ASSERT_EQ(open_bytes(build_zip({huge})), 0);
  EXPECT_FALSE(extract("", "/tmp/out"));
  EXPECT_EQ(out_, "arclite: Symlink entry \"/tmp/out/l\" has a target of 2415919104 bytes\n");
  ASSERT_EQ(open_bytes(build_zip({symlink_item("l", "")})), 0);
  EXPECT_FALSE(extract("", "/tmp/out"));
  EXPECT_EQ(out_, "arclite: Symlink entry \"/tmp/out/l\" has no target\n");
}

TEST_F(RecursiveTest, NothingIsWrittenOutsideTheTarget) {
  fake_mkdirs("/tmp/out");
  // Each message names the entry and the reason. The link cases depend on the walk order: "l"
  // sorts before "l/esc", and the two "esc" entries keep their directory order, so the link is on
  // disk when the second one arrives.
  const struct {
    const char* what;
    std::vector<ZipItem> items;
    std::string message;
  } cases[] = {
      {"dot-dot component", {{"ok", "1"}, {"sub/../../esc", "x"}},
       "arclite: Refusing entry \"sub/../../esc\": its name has a \"..\" component\n"},
      {"dot-dot alone", {{"..", "x"}}, "arclite: Refusing entry \"..\": its name has a \"..\" component\n"},
      {"through own link", {symlink_item("l", ".."), {"l/esc", "x"}},
       "arclite: Refusing entry \"l/esc\": \"/tmp/out/l\" is a symlink made by this archive\n"},
      // '+' sorts before '.', so the link is made first.
      {"through own link, dotted", {symlink_item("+", ".."), {"./+/esc", "x"}},
       "arclite: Refusing entry \"./+/esc\": \"/tmp/out/./+\" is a symlink made by this archive\n"},
      {"onto own link", {symlink_item("esc", "../esc"), {"esc", "x"}},
       "arclite: Refusing entry \"esc\": \"/tmp/out/esc\" is a symlink made by this archive\n"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears what the previous case left, so that an old link or escaped file cannot decide this
    // one. The shell works outside the fake root and needs host paths.
    run("rm -rf " + host("/tmp/out") + " " + host("/tmp/esc"));
    ASSERT_EQ(open_bytes(build_zip(c.items)), 0) << out_;
    EXPECT_FALSE(extract("", "/tmp/out"));
    EXPECT_NE(out_.find(c.message), std::string::npos) << out_;
    // From "/tmp/out", one step up leads to "/tmp/esc", where "sub/../../esc" and the links to
    // ".." would put the file.
    EXPECT_FALSE(fake_file_exists("/tmp/esc"));
    EXPECT_FALSE(fake_file_exists("/esc"));
  }
  // An absolute name stays below the target.
  ASSERT_EQ(open_bytes(build_zip({{"/abs", "x"}})), 0);
  EXPECT_TRUE(extract("", "/tmp/out"));
  EXPECT_EQ(fake_read_file("/tmp/out/abs"), "x");
}

TEST_F(RecursiveTest, InfoZipTreeRoundTrips) {
  std::string t = host("/tmp/tree");
  // The archive goes beside the tree, so zip does not pack its own output, and -y stores the link
  // as a link. "d/big" is 168894 bytes, which takes six pieces.
  ASSERT_TRUE(run("mkdir -p " + t + "/d/e/f && cd " + t + " && seq 1 30000 > d/big && : > empty"
                  " && printf x > d/e/f/x && ln -s d/big link && mkdir emptydir && zip -q -r -y ../a.zip ."));
  ASSERT_EQ(open_path("/tmp/a.zip"), 0);
  EXPECT_TRUE(extract("", "/tmp/copy"));
  // diff exits with 0 when names, contents and link targets all agree; a missing "emptydir" would
  // count as a difference.
  EXPECT_TRUE(run("diff -r --no-dereference " + t + " " + host("/tmp/copy"))) << out_;
}

}  // namespace
