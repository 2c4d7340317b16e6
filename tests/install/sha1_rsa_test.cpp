// SHA-1 against the FIPS 180-2 vectors and OpenSSL; the RSA check against
// signatures and raw blocks made by OpenSSL with real exponent-3 keys.
#include <stdio.h>
#include <string.h>

#include <vector>

#include "install/keys.h"
#include "install/rsa.h"
#include "install/sha1.h"
#include "install_test_util.h"

namespace {

std::string hex(const unsigned char* p, size_t n) {
  std::string s;
  char b[3];
  for (size_t i = 0; i < n; i++) {
    snprintf(b, sizeof(b), "%02x", p[i]);
    s += b;
  }
  return s;
}

// Hashes `data` in pieces of `piece` bytes, read from a copy that starts
// `misalign` bytes past a word boundary.
std::string sha1_in_pieces(const std::string& data, size_t piece, size_t misalign = 0) {
  // Two spare words leave room for the shift of up to 3 bytes: 5 bytes of data get 5 / 4 + 2 = 3
  // words, 12 bytes, where 5 + 3 = 8 are needed. Empty data still has a valid buffer.
  std::vector<uint32_t> words(data.size() / 4 + 2);
  unsigned char* copy = (unsigned char*)words.data() + misalign;
  memcpy(copy, data.data(), data.size());
  Sha1State st;
  sha1_init(&st);
  // The last piece is cut to what remains: 200003 bytes in pieces of 4096 make 48 full updates and
  // one of 3395. Empty data makes no update at all, so the digest then comes from init and final
  // alone.
  for (size_t at = 0; at < data.size(); at += piece) sha1_update(&st, copy + at, unsigned(std::min(piece, data.size() - at)));
  return hex(sha1_final(&st), 20);
}

TEST(Sha1, Fips180Vectors) {
  const struct {
    std::string message;
    const char* digest;
  } vectors[] = {
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
  };
  for (auto& v : vectors) {
    unsigned char d[20];
    EXPECT_EQ(hex(sha1_hash(v.message.data(), unsigned(v.message.size()), d), 20), v.digest);
    // 63 is one less than SHA-1's 64-byte block, so the block boundary falls at a different place
    // in each successive piece and the state has to carry partial blocks over.
    EXPECT_EQ(sha1_in_pieces(v.message, 63), v.digest);
  }
}

TEST(Sha1, PiecesAgreeWithOpenssl) {
  std::string data = run_output("head -c 200003 /dev/urandom");
  ASSERT_EQ(data.size(), 200003u);
  char path[] = "/tmp/sha1data.XXXXXX";
  int fd = mkstemp(path);
  ASSERT_EQ(write(fd, data.data(), data.size()), ssize_t(data.size()));
  close(fd);
  // With -r openssl prints the digest first and the file name after it; the first 40 characters
  // are the 20 digest bytes in hex.
  std::string expect = run_output(std::string("openssl dgst -sha1 -r ") + path).substr(0, 40);
  unlink(path);
  for (size_t piece : {1, 63, 64, 65, 4096, 200003}) EXPECT_EQ(sha1_in_pieces(data, piece), expect) << piece;
  // Whole blocks are read straight from the caller's memory, at any address.
  for (size_t misalign : {1, 2, 3})
    for (size_t piece : {64, 4096, 65536 + 1, 200003})
      EXPECT_EQ(sha1_in_pieces(data, piece, misalign), expect) << piece << " at +" << misalign;
}

class RsaTest : public InstallTest {
 protected:
  VerifierKey key_;
  void SetUp() override {
    InstallTest::SetUp();
    fake_write_file("/res/keys", key_text({"key1"}));
    int count = 0;
    VerifierKey* keys = load_public_keys(&count);
    ASSERT_EQ(count, 1);
    // The key is copied by value, so the loaded array can be freed at once and each test works on
    // its own key_.
    key_ = keys[0];
    free(keys);
  }
  // An OpenSSL signature over `data`, and the data's digest.
  std::string openssl_sign(const std::string& data, unsigned char digest[20]) {
    fake_write_file("/tmp/data", data);
    sha1_hash(data.data(), unsigned(data.size()), digest);
    return run_output("openssl dgst -sha1 -sign " + key_dir() + "/key1.pem " + fake_host_path("/tmp/data"));
  }
  // The RSA private operation on a raw 256-byte block.
  std::string openssl_raw(const std::string& block) {
    fake_write_file("/tmp/block", block);
    // Without padding, "decrypt" is just the private exponentiation. Cubing the result gives
    // `block` back, which lets a test choose exactly what the verifier sees after its own RSA
    // step.
    return run_output("openssl pkeyutl -decrypt -pkeyopt rsa_padding_mode:none -inkey " + key_dir() +
                      "/key1.pem -in " + fake_host_path("/tmp/block"));
  }
  bool verify(const std::string& sig, const unsigned char* digest, int length = 256) {
    return rsa_verify(&key_, (const unsigned char*)sig.data(), length, digest);
  }
};

TEST_F(RsaTest, OpensslSignaturesVerify) {
  for (int i = 0; i < 3; i++) {
    unsigned char digest[20];
    std::string sig = openssl_sign("package " + std::to_string(i), digest);
    ASSERT_EQ(sig.size(), 256u);
    EXPECT_TRUE(verify(sig, digest)) << i;
    digest[19] ^= 1;
    EXPECT_FALSE(verify(sig, digest));
    // The digest is restored first, so that the flipped signature bit is the only defect in the
    // last check.
    digest[19] ^= 1;
    sig[100] ^= 0x40;
    EXPECT_FALSE(verify(sig, digest));
  }
}

TEST_F(RsaTest, Refusals) {
  unsigned char digest[20];
  std::string sig = openssl_sign("data", digest);
  // The extra byte makes the 257-byte length true of the buffer, so the refusal is tested without
  // reading past its end.
  std::string longer = sig + '\0';
  EXPECT_FALSE(verify(sig, digest, 255));
  EXPECT_FALSE(verify(longer, digest, 257));
  VerifierKey small = key_;
  small.word_count = 32;
  EXPECT_FALSE(rsa_verify(&small, (const unsigned char*)sig.data(), 256, digest));

  // The encoded block, signed raw: exact, then with one padding or prefix byte changed.
  std::string block = std::string("\x00\x01", 2) + std::string(218, '\xff') + std::string(1, '\0') +
                      std::string("\x30\x21\x30\x09\x06\x05\x2b\x0e\x03\x02\x1a\x05\x00\x04\x14", 15) +
                      std::string((const char*)digest, 20);
  // 2 + 218 + 1 + 15 + 20 = 256. The padding fills bytes 2 to 219, byte 220 is the separator, the
  // prefix is 221 to 235 and the digest starts at 236.
  ASSERT_EQ(block.size(), 256u);
  EXPECT_TRUE(verify(openssl_raw(block), digest));
  // These offsets hit the type byte, the first, a middle and the last padding byte, the separator,
  // and two prefix bytes including the last. Byte 0 stays zero, which keeps the block below the
  // modulus as the raw operation requires.
  for (size_t at : {1, 2, 100, 219, 220, 222, 235}) {
    std::string changed = block;
    changed[at] ^= 0x01;
    EXPECT_FALSE(verify(openssl_raw(changed), digest)) << at;
  }

  // The modulus itself cubes to zero.
  std::string n(256, '\0');
  // The modulus words run from least to most significant, while a signature is big-endian: word 0
  // ends at n[255], and the top byte of word 63 lands in n[0].
  for (int i = 0; i < 64; i++)
    for (int b = 0; b < 4; b++) n[255 - 4 * i - b] = char(key_.modulus[i] >> (8 * b));
  unsigned char cube[256];
  memcpy(cube, n.data(), 256);
  // The cube replaces its input, so it works on a copy and `n` is still intact for the verify call
  // below.
  cube_mod_modulus(&key_, cube);
  EXPECT_EQ(std::string((char*)cube, 256), std::string(256, '\0'));
  EXPECT_FALSE(verify(n, digest));
}

}  // namespace
