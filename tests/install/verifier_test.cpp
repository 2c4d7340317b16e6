// Whole-file signature: a package verifies only when a listed key signed
// exactly its bytes.
#include "install/keys.h"
#include "install/verifier.h"
#include "install_test_util.h"

namespace {

class VerifyTest : public TrustTest {
 protected:
  std::string package_;  // bytes of a good signed package

  void SetUp() override {
    TrustTest::SetUp();
    ASSERT_TRUE(write_signed_package("/tmp/good.zip", "#!/bin/sh\nexit 0\n", "key1",
                                     {{"data", std::string(10000, 'd')}}));
    package_ = fake_read_file("/tmp/good.zip");
    use_keys({"key1"});
  }
  void use_keys(const std::vector<std::string>& names) { ASSERT_EQ(trust_text(key_text(names)), int(names.size())); }
  // The last "E:" line printed, or "".
  std::string last_error() {
    std::string last;
    for (const std::string& e : screen_events())
      if (e.rfind("print:E:", 0) == 0) last = e.substr(6);
    return last;
  }
  size_t comment_size() const { return footer_word(package_, 4); }
  size_t eocd() const { return package_.size() - comment_size() - 22; }
};

TEST_F(VerifyTest, SignedPackageVerifiesWithProgress) {
  EXPECT_EQ(verify_bytes(package_), 0);
  EXPECT_EQ(last_error(), "");
  std::vector<float> progress = screen_progress_values();
  // With two values or more, the first and the last are separate reports, and the loop below has
  // at least one pair to compare.
  ASSERT_GE(progress.size(), 2u);
  EXPECT_EQ(progress.front(), 0.0f);
  EXPECT_EQ(progress.back(), 1.0f);
  for (size_t i = 1; i < progress.size(); i++) EXPECT_GT(progress[i], progress[i - 1]);
  // The second of two keys matches.
  use_keys({"key2", "key1"});
  EXPECT_EQ(verify_bytes(package_), 0);
}

TEST_F(VerifyTest, ProgressIsReportedInStepsOfMoreThanTwoPercent) {
  ASSERT_TRUE(write_signed_package("/tmp/big.zip", "#!/bin/sh\n", "key1", {{"data", std::string(1 << 20, 'x')}}));
  EXPECT_EQ(verify_bytes(fake_read_file("/tmp/big.zip")), 0);
  std::vector<float> progress = screen_progress_values();
  // Steps above 0.02 fit fewer than 50 times between 0 and 1, so 52 leaves room for the first and
  // last values. The lower limit keeps the bar from moving in coarse jumps: 40 values from 0 to 1
  // average about 0.026 a step.
  EXPECT_LE(progress.size(), 52u);
  EXPECT_GE(progress.size(), 40u);
  // Starting at 2 leaves out the step from the opening value to the first one after it.
  for (size_t i = 2; i < progress.size(); i++) EXPECT_GT(progress[i] - progress[i - 1], 0.02f);
}

TEST_F(VerifyTest, EveryTamperingIsRefused) {
  std::string unsigned_zip = build_zip({{"a", "b"}});
  std::string marker("PK\x05\x06", 4);
  auto flip = [&](size_t at) {
    std::string b = package_;
    b[at] ^= 0x01;
    return b;
  };
  std::string second_marker = package_;
  second_marker.replace(package_.size() - 100, 4, marker);  // inside the signature
  std::string appended = package_ + "x";
  std::string prepended = "x" + package_;
  const struct {
    const char* what;
    std::string bytes;
    std::string error;  // last "E:" line
  } cases[] = {
      {"unsigned zip", unsigned_zip, ""},
      {"first byte", flip(0), "E:failed to verify whole-file signature\n"},
      {"a data byte", flip(200), "E:failed to verify whole-file signature\n"},
      {"central directory", flip(eocd() - 10), "E:failed to verify whole-file signature\n"},
      {"end record's directory offset", flip(eocd() + 19), "E:failed to verify whole-file signature\n"},
      {"signature", flip(package_.size() - 7), "E:failed to verify whole-file signature\n"},
      {"second end marker in the comment", second_marker, "E:EOCD marker occurs after start of EOCD\n"},
      {"appended byte", appended, ""},
      {"prepended byte", prepended, "E:failed to verify whole-file signature\n"},
      {"signature start 261", with_footer(package_, 261, comment_size()), "E:signature is too short\n"},
      {"comment too short for the signature", with_footer(package_, 262, 239),
       "E:comment of 239 bytes cannot hold the signature\n"},
      {"comment size off by one", with_footer(package_, 262, comment_size() + 1),
       "E:signature length doesn't match EOCD marker\n"},
      {"truncated", package_.substr(0, package_.size() / 2), ""},
      {"shorter than a footer", "abcde", "E:failed to seek in /tmp/p.zip (Invalid argument)\n"},
      {"comment larger than the file", with_footer(package_, 262, 0xffff),
       "E:failed to seek in /tmp/p.zip (Invalid argument)\n"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(verify_bytes(c.bytes), 1);
    EXPECT_EQ(last_error(), c.error);
  }
  // Signed by a key that is not listed.
  ASSERT_TRUE(write_signed_package("/tmp/other.zip", "#!/bin/sh\n", "key2"));
  EXPECT_EQ(verify_bytes(fake_read_file("/tmp/other.zip")), 1);
  EXPECT_EQ(last_error(), "E:failed to verify whole-file signature\n");
  // Exponent 65537 keys are not ours: a signature made with one never verifies.
  ASSERT_TRUE(write_signed_package("/tmp/f4.zip", "#!/bin/sh\n", "key65537"));
  EXPECT_EQ(verify_bytes(fake_read_file("/tmp/f4.zip")), 1);
  EXPECT_EQ(verify_file("/tmp/none.zip", keys_, count_), 1);
  EXPECT_EQ(last_error(), "E:failed to open /tmp/none.zip (No such file or directory)\n");
}

TEST_F(VerifyTest, UnsignedBytesMayChange) {
  // The end record's comment length and comment bytes before the signature.
  std::string zip = build_zip({{"a", "b"}});
  fake_write_file("/tmp/u.zip", zip);
  // The 40 bytes of padding come before the signature, whose place is counted from the end of the
  // file, so they do not shift it.
  ASSERT_TRUE(sign_package(fake_host_path("/tmp/u.zip"), fake_host_path("/tmp/s.zip"), "key1", 40));
  std::string signed_zip = fake_read_file("/tmp/s.zip");
  EXPECT_EQ(verify_bytes(signed_zip), 0);
  std::string changed = signed_zip;
  size_t comment = zip.size();  // the comment starts where the unsigned archive ended
  // Success here shows that the comment's size is taken from the footer; this field lies just past
  // the signed bytes.
  changed[comment - 2] ^= 0x7f;  // the record's comment length
  changed[comment + 5] = 'c';    // padding before the signature
  EXPECT_EQ(verify_bytes(changed), 0);
}

// The package is mapped once and every byte checked comes from that
// mapping: its failures are the only ones, and what reads of the file
// would give (failures, or other bytes) changes nothing.
TEST_F(VerifyTest, OnlyTheMappingIsChecked) {
  fake_inject({FAKE_MMAP, "/tmp/p.zip", EIO, 0, 1});
  EXPECT_EQ(verify_bytes(package_), 1);
  EXPECT_EQ(last_error(), "E:failed to map /tmp/p.zip (Input/output error)\n");
  fake_inject({FAKE_STAT, "/tmp/p.zip", EIO, 0, 1});
  EXPECT_EQ(verify_bytes(package_), 1);
  EXPECT_EQ(last_error(), "E:failed to stat /tmp/p.zip (Input/output error)\n");
  fake_inject({FAKE_READ, "/tmp/p.zip", EIO, 0, -1});
  EXPECT_EQ(verify_bytes(package_), 0);
  fake_clear_faults();

  std::string tampered = package_;
  tampered[200] ^= 0x01;
  // The mapped file and the bytes served to reads disagree, so the result tells which was checked:
  // a verifier going by reads would return 0 here and 1 in the reverse case below.
  fake_serve_reads("/tmp/p.zip", package_);
  EXPECT_EQ(verify_bytes(tampered), 1);
  EXPECT_EQ(last_error(), "E:failed to verify whole-file signature\n");
  fake_serve_reads("/tmp/p.zip", tampered);
  EXPECT_EQ(verify_bytes(package_), 0);
  fake_serve_reads("", "");
}

}  // namespace
