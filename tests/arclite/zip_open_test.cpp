// Opening archives: archives made by real peers, and malformed archives,
// each refused with its own message and without reading past the file.
#include <functional>

#include "zip_test_util.h"

namespace {

// Record signatures as numbers. put32 writes them low byte first, so each one starts with "PK" in
// the file.
const uint32_t CENTRAL = 0x02014b50, END = 0x06054b50, LOCAL = 0x04034b50;

// The 102-byte archive that most cases damage: local header and name 0 to 30, data 31 and 32,
// directory header and name 33 to 79, end record 80 to 101.
std::string one_file() { return build_zip({{"f", "hi"}}); }

// One refused archive. `bytes` is a function, so the archive is built when its case runs; an empty
// `message` means that the refusal must be silent.
struct BadArchive {
  const char* what;
  std::function<std::string()> bytes;
  std::string message;  // exact standard output of open_archive
};

TEST_F(ZipTest, MalformedArchivesAreRefusedWithTheirMessage) {
  std::string eocd_only;
  put32(eocd_only, END);
  eocd_only += std::string(18, '\0');
  const std::string len = std::to_string(one_file().size());
  const BadArchive cases[] = {
      {"empty file", [] { return std::string(); },
       "arclite: file is empty\narclite: Map of '/tmp/t.zip' failed\n"},
      {"21 bytes", [] { return one_file().substr(0, 21); }, ""},
      {"end record only", [&] { return eocd_only; },
       "arclite: Found Zip archive, but it looks empty\n"},
      {"text file", [] { return std::string("this is not an archive, only some text\n"); }, ""},
      {"no end record", [] { return one_file().substr(0, 80); },
       "arclite: Could not find end-of-central-directory in Zip\n"},
      {"zero entries",
       [] {
         std::string b = one_file();
         set16(b, find_sig(b, END) + 8, 0);
         return b;
       },
       "arclite: Invalid entries=0 offset=33 (len=" + len + ")\n"},
      {"directory past the end",
       [&] {
         std::string b = one_file();
         set32(b, find_sig(b, END) + 16, uint32_t(b.size()));
         return b;
       },
       "arclite: Invalid entries=1 offset=" + len + " (len=" + len + ")\n"},
      {"header past the end",
       [] {
         std::string b = one_file();
         set32(b, find_sig(b, END) + 16, uint32_t(b.size() - 30));
         return b;
       },
       "arclite: Ran off the end (at 0)\n"},
      {"second header missing",
       [] {
         std::string b = build_zip({{"f", "hi"}}, std::string(30, 'c'));
         set16(b, find_sig(b, END) + 8, 2);
         return b;
       },
       "arclite: Missed a central dir sig (at 1)\n"},
      {"name past the end",
       [] {
         std::string b = one_file();
         set16(b, find_sig(b, CENTRAL) + 28, 0xffff);
         return b;
       },
       "arclite: Filename ran off the end (at 0)\n"},
      {"name of 4096 bytes", [] { return build_zip({{std::string(4096, 'n'), "x"}}); },
       "arclite: Filename too long (4096 chatacters)\narclite: Invalid filename (at 0)\n"},
      {"tab in name", [] { return build_zip({{"ok", ""}, {"a\tb", "x"}}); },
       "arclite: Filename contains invalid character '011'\narclite: Invalid filename (at 1)\n"},
      {"UTF-8 name", [] { return build_zip({{"caf\xc3\xa9", "x"}}); },
       "arclite: Filename contains invalid character '303'\narclite: Invalid filename (at 0)\n"},
      {"host 0x0a",
       [] {
         ZipItem it{"f", "hi"};
         it.host = 0x0a;
         return build_zip({{"e", ""}, it});
       },
       "arclite: Incompatible \"version made by\": 0x0a (at 1)\n"},
      {"local header past the end",
       [] {
         std::string b = one_file();
         set32(b, find_sig(b, CENTRAL) + 42, uint32_t(b.size() - 10));
         return b;
       },
       "arclite: Bad offset to local header: " + std::to_string(one_file().size() - 10) + " (at 0)\n"},
      {"bad local signature",
       [] {
         std::string b = build_zip({{"e", ""}, {"f", "hi"}});
         b[31] = 'Q';  // the second local header starts at 31
         return b;
       },
       "arclite: Missed a local header sig (at 1)\n"},
      {"data past the end",
       [] {
         std::string b = one_file();
         set32(b, find_sig(b, CENTRAL) + 20, 1000);
         return b;
       },
       "arclite: Data ran off the end (at 0)\n"},
      {"data end overflows",
       [] {
         std::string b = one_file();
         set32(b, find_sig(b, CENTRAL) + 20, 0x7ffffff0);
         return b;
       },
       "arclite: Integer overflow adding in parseZipArchive\n"},
      // A stored entry's data is its content: a second length that differs
      // would have a reader write the bytes that follow, or fewer.
      {"stored, data longer than its size",
       [] {
         ZipItem it{"f", std::string(104, 'd')};
         it.uncompressed = 4;
         return build_zip({{"e", ""}, it});
       },
       "arclite: Stored entry with 104 bytes of data and 4 uncompressed (at 1)\n"},
      {"stored, data shorter than its size",
       [] {
         ZipItem it{"f", std::string(4096, 'd')};
         it.uncompressed = 5000;
         return build_zip({it});
       },
       "arclite: Stored entry with 4096 bytes of data and 5000 uncompressed (at 0)\n"},
      {"local name length past the end",
       [] {
         std::string b = one_file();
         set16(b, 26, 0xfff0);
         return b;
       },
       "arclite: Data ran off the end (at 0)\n"},
  };
  for (const BadArchive& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(open_bytes(c.bytes()), -1);
    EXPECT_EQ(out_, c.message);
    EXPECT_EQ(archive_.fd, -1);
    EXPECT_EQ(archive_.entries, nullptr);
    EXPECT_EQ(archive_.name_table, nullptr);
  }
}

TEST_F(ZipTest, MissingFileGivesItsErrno) {
  EXPECT_EQ(open_path("/tmp/none.zip"), ENOENT);
  EXPECT_EQ(out_, "");
}

TEST_F(ZipTest, LongestNameAndEmptyNameAreAccepted) {
  // 4095 bytes is the longest name taken; 4096 is refused above. The empty name comes second in
  // the directory but sorts first.
  ASSERT_EQ(open_bytes(build_zip({{std::string(4095, 'n'), "x"}, {"", "y"}})), 0) << out_;
  EXPECT_EQ(archive_.entries[0].name.length, 0u);
  EXPECT_EQ(archive_.entries[1].name.length, 4095u);
}

// Names sort by byte value: capitals before small letters, and '-' (0x2d) before '/' (0x2f), which
// puts "a-" ahead of "a/". A duplicate gives a warning and both entries stay.
TEST_F(ZipTest, EntriesComeOutSortedWithDuplicatesInDirectoryOrder) {
  std::string bytes = build_zip(
      {{"a/b/c", "1"}, {"a/", ""}, {"dup", "first"}, {"a-", "2"}, {"a/b", "3"}, {"B", "4"}, {"dup", "second"}});
  ASSERT_EQ(open_bytes(bytes), 0) << out_;
  EXPECT_EQ(out_, "arclite: WARNING: duplicate entry 'dup' in Zip\n");
  ASSERT_EQ(archive_.entry_count, 7u);
  const char* sorted[] = {"B", "a-", "a/", "a/b", "a/b/c", "dup", "dup"};
  for (unsigned i = 0; i < 7; i++) EXPECT_EQ(name_of(i), sorted[i]) << i;
  // The names are equal, so the data offset tells the two apart: build_zip wrote "first" before
  // "second". A lookup must return that earlier one.
  EXPECT_LT(archive_.entries[5].data_offset, archive_.entries[6].data_offset);
  EXPECT_EQ(find_entry(&archive_, "dup"), &archive_.entries[5]);
}

TEST_F(ZipTest, EndRecordNearestTheEndIsUsed) {
  // A second end record in the comment, claiming no entries, wins.
  std::string fake;
  put32(fake, END);
  fake += std::string(18, '\0');
  std::string b = build_zip({{"f", "hi"}}, fake);
  EXPECT_EQ(open_bytes(b), -1);
  EXPECT_EQ(out_, "arclite: Invalid entries=0 offset=0 (len=" + std::to_string(b.size()) + ")\n");
  // A broken first record with a good copy behind it opens.
  std::string good = one_file();
  // Taken before the damage below, so the copy keeps the right count and directory offset.
  // Appending it moves nothing in front of it, so the offset stays valid.
  std::string copy = good.substr(find_sig(good, END));
  set16(good, find_sig(good, END) + 8, 0);
  // The last two bytes are the comment length of the damaged record. Setting it to 22 makes the
  // appended copy its comment.
  set16(good, good.size() - 2, uint16_t(copy.size()));
  EXPECT_EQ(open_bytes(good + copy), 0) << out_;
  EXPECT_EQ(archive_.entry_count, 1u);
}

TEST_F(ZipTest, FindEntryIsExact) {
  const char* name = "META-INF/com/quokka/halcyon/update-binary";
  ASSERT_EQ(open_bytes(build_zip({{name, "#!/bin/sh\n"}, {"Aa", "1"}, {"BB", "2"}})), 0);
  ASSERT_NE(find_entry(&archive_, name), nullptr);
  // These three lookups differ from the stored name by case, by a leading slash and by a missing
  // last letter; none may match.
  EXPECT_EQ(find_entry(&archive_, "META-INF/COM/quokka/halcyon/update-binary"), nullptr);
  EXPECT_EQ(find_entry(&archive_, "/META-INF/com/quokka/halcyon/update-binary"), nullptr);
  EXPECT_EQ(find_entry(&archive_, "META-INF/com/quokka/halcyon/update-binar"), nullptr);
  // "Aa" and "BB" share a hash.
  EXPECT_EQ(std::string(find_entry(&archive_, "BB")->name.str, 2), "BB");
  // With a hash that multiplies by 31, both names give 2112: 65 * 31 + 97 and 66 * 31 + 66. The
  // lookup therefore has to compare the names as well.
  EXPECT_EQ(std::string(find_entry(&archive_, "Aa")->name.str, 2), "Aa");
}

TEST_F(ZipTest, CloseTwiceIsHarmless) {
  ASSERT_EQ(open_bytes(one_file()), 0);
  close_archive(&archive_);
  close_archive(&archive_);
  EXPECT_EQ(archive_.fd, -1);
  // A closed index must answer lookups with nullptr, as its entries are gone. TearDown closes it
  // once more.
  EXPECT_EQ(find_entry(&archive_, "f"), nullptr);
}

// ---- archives made by real peers ----------------------------------------------

class PeerArchiveTest : public ZipTest {
 protected:
  // A tree of files of the sizes that matter for the 32 KiB pieces, a
  // directory and a symbolic link.
  void make_tree() {
    std::string t = host("/tmp/tree");
    ASSERT_TRUE(run("mkdir -p " + t + "/dir/sub && cd " + t +
                    " && : > empty && head -c 32768 /dev/urandom > exact && head -c 32769 /dev/urandom > plus1"
                    " && seq 1 40000 > dir/text && printf hello > dir/sub/hello && ln -s dir/text link"));
  }
  // name crc size per regular entry, sorted, as Python's zipfile lists them.
  std::string python_listing(const std::string& zip) {
    // Sorting by encoded name gives the byte order of the index, and the print format matches
    // our_listing(), so the two texts can be compared whole.
    return run_output("python3 -c \"import zipfile,sys\nfor i in sorted(zipfile.ZipFile(sys.argv[1]).infolist(), "
                      "key=lambda i: i.filename.encode()):\n print(i.filename, '%08x' % i.CRC, i.file_size)\" " +
                      zip);
  }
  std::string our_listing() {
    std::string out;
    // Room for the longest accepted name, 4095 bytes, plus the CRC, the size and the separators.
    char line[5000];
    for (unsigned i = 0; i < archive_.entry_count; i++) {
      const ArchiveEntry& e = archive_.entries[i];
      // The name is printed by its length, since the index gives a pointer and a length, not a
      // terminated string.
      snprintf(line, sizeof(line), "%.*s %08x %u\n", int(e.name.length), e.name.str, e.crc32,
               e.uncompressed_length);
      out += line;
    }
    return out;
  }
  void check_against_unzip(const std::string& zip_host) {
    // The tree has five regular files, and the Python archive holds just those, without links or
    // directories. The check keeps an almost empty archive from passing.
    ASSERT_GE(archive_.entry_count, 5u);
    ASSERT_EQ(python_listing(zip_host), our_listing());
    for (unsigned i = 0; i < archive_.entry_count; i++) {
      const ArchiveEntry* e = &archive_.entries[i];
      std::string name(e->name.str, e->name.length);
      SCOPED_TRACE(name);
      // The spare byte keeps the vector non-empty for entries of size 0, so data() points to real
      // storage.
      std::vector<unsigned char> data(e->uncompressed_length + 1);
      testing::internal::CaptureStdout();
      EXPECT_TRUE(extract_entry_to_memory(&archive_, e, data.data()));
      EXPECT_TRUE(verify_entry_crc(&archive_, e));
      EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
      // A directory entry has no contents to compare.
      if (name.back() == '/') continue;
      // The data of a link entry is its target text, so it is compared with the link in the tree;
      // -n leaves out the newline that readlink would add.
      std::string expect = entry_is_symlink(e) ? run_output("readlink -n " + host("/tmp/tree/") + name)
                                               : run_output("unzip -p " + zip_host + " '" + name + "'");
      EXPECT_EQ(std::string((const char*)data.data(), e->uncompressed_length), expect);
    }
  }
};

TEST_F(PeerArchiveTest, ArchivesOfInfoZipPythonAndBsdtar) {
  make_tree();
  std::string t = host("/tmp/tree");
  // Each command writes "../a.zip" from inside the tree, which is "/tmp/a.zip" in the fake root.
  // The Python one strips the leading "./" with p[2:] and skips links.
  struct Maker {
    const char* name;
    std::string command;
  } makers[] = {
      {"zip -0", "cd " + t + " && zip -q -r -0 -y ../a.zip ."},
      {"zip deflated", "cd " + t + " && zip -q -r -9 -y ../a.zip ."},
      {"python zipfile",
       "cd " + t + " && python3 -c \"import zipfile,os\nz=zipfile.ZipFile('../a.zip','w',zipfile.ZIP_DEFLATED)\n"
                   "for r,ds,fs in os.walk('.'):\n for f in fs:\n  p=os.path.join(r,f)\n"
                   "  (not os.path.islink(p)) and z.write(p,p[2:])\nz.close()\""},
      {"bsdtar", "cd " + t + " && bsdtar --format zip -cf ../a.zip empty exact plus1 dir link"},
  };
  for (const Maker& m : makers) {
    SCOPED_TRACE(m.name);
    // zip updates an archive that already exists, so a leftover from the previous maker would mix
    // its entries into this one.
    run("rm -f " + host("/tmp/a.zip"));
    ASSERT_TRUE(run(m.command));
    ASSERT_EQ(open_path("/tmp/a.zip"), 0) << out_;
    EXPECT_EQ(out_, "");
    check_against_unzip(host("/tmp/a.zip"));
  }
}

}  // namespace
