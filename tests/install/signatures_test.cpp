// Every kind of key the device trusts, against packages signed by OpenSSL
// (through pkgtool.py, which shares no code with the device or its tools):
// each kind verifies only its own algorithm's signatures, a SHA-256 key never
// takes a SHA-1 signature, and every malformed signature or key is refused
// with a line saying why.
#include <string.h>

#include <map>

#include "install/ecdsa.h"
#include "install/keys.h"
#include "install/verifier.h"
#include "install_test_util.h"

namespace {

// The keys these tests make, once per test program, beside key_dir()'s own.
const std::map<std::string, std::string>& key_recipes() {
  // Each value is an openssl subcommand, a space, then its options; pem() relies on that first
  // space. Names with equal recipes, such as ec1 and ec2, still give different keys, as each run
  // of openssl draws a new one.
  static const std::map<std::string, std::string> recipes = {
      {"ec1", "ecparam -name prime256v1 -genkey -noout"},
      {"ec2", "ecparam -name prime256v1 -genkey -noout"},
      {"ec384", "ecparam -name secp384r1 -genkey -noout"},
      {"f4b", "genrsa 2048"},
      {"r3072", "genrsa 3072"},
      {"r3072b", "genrsa 3072"},
      {"r3072e3", "genrsa -3 3072"},
      {"r3072e3b", "genrsa -3 3072"},
      {"r4096", "genrsa 4096"},
      {"r4096e3", "genrsa -3 4096"},
      {"r1024", "genrsa 1024"},
  };
  return recipes;
}

// Makes a key the first time it is asked for; the file's presence in key_dir() is the only record
// that it exists. A name without a recipe, such as key1, is taken to be one that key_dir() made
// itself. The recipe is split at its first space to put -out before the other options, because
// genrsa wants the size last: "genrsa -3 3072" runs as "openssl genrsa -out <path> -3 3072".
std::string pem(const std::string& name) {
  std::string path = key_dir() + "/" + name + ".pem";
  auto recipe = key_recipes().find(name);
  if (recipe != key_recipes().end() && access(path.c_str(), F_OK) != 0 &&
      !run("openssl " + recipe->second.substr(0, recipe->second.find(' ')) + " -out " + path +
           recipe->second.substr(recipe->second.find(' ')) + " 2>/dev/null"))
    abort();
  return path;
}

// Key-file text for keys named as pkgtool.py takes them ("sha256:key1" is
// key1's rsa-sha256 entry).
std::string keys_text(const std::vector<std::string>& names) {
  // The "sha256:" prefix is cut off to find the PEM file and put back in front of its path, so
  // "sha256:key1" becomes "sha256:<key dir>/key1.pem" on the command line.
  std::string cmd = "python3 " + pkgtool() + " keyfile";
  for (const std::string& n : names) {
    bool sha256 = n.rfind("sha256:", 0) == 0;
    cmd += " " + std::string(sha256 ? "sha256:" : "") + pem(sha256 ? n.substr(7) : n);
  }
  return run_output(cmd);
}

// One row of the table that EveryKindAgainstItsTable walks: `trusted` goes into the key file, and
// `wrong` signs a package that must be refused.
struct Kind {
  const char* name;
  std::string trusted, wrong;  // keys (as keys_text takes them) of this kind
  const char* hash;            // what the key's signatures are over
  const char* description;
};

// The two 4096-bit rows use each other's key as the wrong one, so there the exponent differs as
// well as the modulus.
const std::vector<Kind>& kinds() {
  static const std::vector<Kind> all = {
      {"old form", "key1", "key2", "sha1", "RSA-2048, e=3, SHA-1"},
      {"RSA-2048/3 SHA-256", "sha256:key1", "sha256:key2", "sha256", "RSA-2048, e=3, SHA-256"},
      {"RSA-2048/65537", "key65537", "f4b", "sha256", "RSA-2048, e=65537, SHA-256"},
      {"RSA-3072/3", "r3072e3", "r3072e3b", "sha256", "RSA-3072, e=3, SHA-256"},
      {"RSA-3072/65537", "r3072", "r3072b", "sha256", "RSA-3072, e=65537, SHA-256"},
      {"RSA-4096/3", "r4096e3", "r4096", "sha256", "RSA-4096, e=3, SHA-256"},
      {"RSA-4096/65537", "r4096", "r4096e3", "sha256", "RSA-4096, e=65537, SHA-256"},
      {"ECDSA P-256", "ec1", "ec2", "sha256", "ECDSA P-256, SHA-256"},
  };
  return all;
}

// The prefix only says how a key is listed in the key file. For signing, "sha256:key1" and "key1"
// are the same private key, and the hash is chosen separately.
std::string pem_of(const std::string& key) { return pem(key.rfind("sha256:", 0) == 0 ? key.substr(7) : key); }

class SignaturesTest : public TrustTest {
 protected:
  std::string zip_;  // the unsigned package

  // The base SetUp() must run first, since it gives the fresh fake system that /tmp/u.zip is then
  // written into. signed_by() reads that file, while tests that need the unsigned bytes use zip_.
  void SetUp() override {
    TrustTest::SetUp();
    zip_ = build_zip({{"META-INF/com/quokka/halcyon/update-binary", "#!/bin/sh\nexit 0\n"},
                      {"data", std::string(20000, 'd')}});
    fake_write_file("/tmp/u.zip", zip_);
  }
  // Loading is all or nothing, so a count equal to the number of names means every key was
  // accepted. Each call replaces the keys trusted before.
  bool trust(const std::vector<std::string>& names) { return trust_text(keys_text(names)) == int(names.size()); }
  // `zip_` signed by `key` over `hash`, with `extra` comment bytes before the signature.
  std::string signed_by(const std::string& key, const std::string& hash, int extra = 0) {
    // The hash is passed apart from the key, so a test can make a signature its key's entry must
    // refuse. A failed signing gives an empty string, and each call overwrites /tmp/s.zip.
    if (!run("python3 " + pkgtool() + " sign " + fake_host_path("/tmp/u.zip") + " " + fake_host_path("/tmp/s.zip") +
             " " + pem_of(key) + " " + std::to_string(extra) + " " + hash))
      return "";
    return fake_read_file("/tmp/s.zip");
  }
  // OpenSSL's signature of `data` by `key` over `hash`.
  std::string raw_signature(const std::string& key, const std::string& hash, const std::string& data) {
    fake_write_file("/tmp/data", data);
    return run_output("openssl dgst -" + hash + " -sign " + pem_of(key) + " " + fake_host_path("/tmp/data"));
  }
  // The signed bytes with `signature` as the whole comment, before the footer.
  static std::string with_signature(const std::string& signed_part, const std::string& signature) {
    // The comment is the signature plus the six footer bytes, and `signed_part` must end just
    // before the end record's two-byte comment length, which is written here. Both footer numbers
    // equal the comment size because the signature starts where the comment does. For a 256-byte
    // signature that is 262, or 0x0106, stored low byte first as 06 01.
    size_t comment = signature.size() + 6;
    std::string out = signed_part + char(comment & 0xff) + char(comment >> 8) + signature;
    out += char(comment & 0xff);
    out += char(comment >> 8);
    out += "\xff\xff";
    out += char(comment & 0xff);
    out += char(comment >> 8);
    return out;
  }
  // verify_bytes(), with what it logged.
  int verify_logged(const std::string& bytes, std::string* log) {
    // Capturing starts just before the call, so the log holds this one verification and no output
    // from the signing tools.
    testing::internal::CaptureStderr();
    int result = verify_bytes(bytes);
    *log = testing::internal::GetCapturedStderr();
    return result;
  }
  // Skipping the six characters of "print:" leaves the line as shown, "E:" included.
  // verify_bytes() clears the events first, so after it these are the errors of that one call.
  std::vector<std::string> errors() {
    std::vector<std::string> out;
    for (const std::string& e : screen_events())
      if (e.rfind("print:E:", 0) == 0) out.push_back(e.substr(6));
    return out;
  }
  // An empty string stands for no error line at all, which lets the tables expect "" for packages
  // refused without one.
  std::string last_error() {
    std::vector<std::string> e = errors();
    return e.empty() ? "" : e.back();
  }
};

TEST_F(SignaturesTest, EveryKindAgainstItsTable) {
  const std::string failed = "E:failed to verify whole-file signature\n";
  for (const Kind& kind : kinds()) {
    SCOPED_TRACE(kind.name);
    ASSERT_TRUE(trust({kind.trusted}));
    // The untouched package has to pass first; otherwise the refusals below would prove nothing
    // about the changes made to it.
    std::string good = signed_by(kind.trusted, kind.hash);
    ASSERT_FALSE(good.empty());
    EXPECT_EQ(verify_bytes(good), 0);
    EXPECT_EQ(errors(), std::vector<std::string>{});

    unsigned signature_start = footer_word(good, 0), comment = footer_word(good, 4);
    // The end record is 22 bytes long without its comment. With a 262-byte comment it starts 284
    // bytes before the end of the file.
    size_t eocd = good.size() - comment - 22;
    // Changes one bit in a copy, so the length and all other bytes stay as they were and `good`
    // can be used again.
    auto flip = [&](size_t at) {
      std::string b = good;
      b[at] ^= 0x01;
      return b;
    };
    std::string second_marker = good;
    // Thirty bytes from the end is inside the signature, clear of the six-byte footer, so the
    // footer and the real end record stay valid. The marker's own message shows that it is caught
    // before the signature is checked.
    second_marker.replace(good.size() - 30, 4, std::string("PK\x05\x06", 4));
    const struct {
      const char* what;
      std::string bytes;
      std::string error;  // the last "E:" line
    } cases[] = {
        {"a data byte", flip(100), failed},
        {"the central directory", flip(eocd - 10), failed},
        {"the end record's directory offset", flip(eocd + 19), failed},
        {"the signature's first byte", flip(good.size() - signature_start), failed},
        {"the signature's last byte", flip(good.size() - 7), failed},
        {"truncated", good.substr(0, good.size() / 2), ""},
        {"appended byte", good + "x", ""},
        {"prepended byte", "x" + good, failed},
        {"second end marker in the comment", second_marker, "E:EOCD marker occurs after start of EOCD\n"},
        {"comment size off by one", with_footer(good, signature_start, comment + 1),
         "E:signature length doesn't match EOCD marker\n"},
        {"comment larger than the file", with_footer(good, signature_start, 0xffff),
         "E:failed to seek in /tmp/p.zip (Invalid argument)\n"},
        {"not signed", zip_, ""},
    };
    // The footer is counted from the end, so a prepended byte leaves it valid and only the
    // signature check notices. An appended byte moves the footer itself, and that refusal has no
    // error line. A claimed comment of 0xffff bytes is longer than this whole package, so the seek
    // would land before its start.
    for (auto& c : cases) {
      SCOPED_TRACE(c.what);
      EXPECT_EQ(verify_bytes(c.bytes), 1);
      EXPECT_EQ(last_error(), c.error);
    }
    // Signed by another key of the same kind.
    EXPECT_EQ(verify_bytes(signed_by(kind.wrong, kind.hash)), 1);
    EXPECT_EQ(last_error(), failed);
    // A signature over the comment's length field as well as the signed
    // bytes, and one over the comment itself.
    std::string signed_part = good.substr(0, good.size() - comment - 2);
    // The signature covers the file up to the end record's comment length. That field and the
    // comment itself are left out, since both change when the signature is added.
    std::string field = good.substr(good.size() - comment - 2, 2);
    // Both signatures are genuine ones by the trusted key with the right hash, but over the wrong
    // range of bytes. Accepting either would mean the verifier hashes too much or the wrong part.
    for (const std::string& data : {signed_part + field, good.substr(good.size() - comment)}) {
      std::string forged = with_signature(signed_part, raw_signature(kind.trusted, kind.hash, data));
      EXPECT_EQ(verify_bytes(forged), 1);
      EXPECT_EQ(last_error(), failed);
    }
    // The control for the two cases above: the same assembly with a signature over the right bytes
    // passes, so they were not refused for their layout.
    EXPECT_EQ(verify_bytes(with_signature(signed_part, raw_signature(kind.trusted, kind.hash, signed_part))), 0);
  }
}

TEST_F(SignaturesTest, TheLogNamesTheKeyAndAlgorithm) {
  // The order matters, because the log gives a key's place in this list, counted from 1: r3072
  // stands third and is reported as key 3.
  ASSERT_TRUE(trust({"key1", "ec1", "r3072", "sha256:key2", "r4096e3"}));
  const struct {
    std::string key, hash;
    int index;
    const char* description;
  } cases[] = {
      {"key1", "sha1", 1, "RSA-2048, e=3, SHA-1"},         {"ec1", "sha256", 2, "ECDSA P-256, SHA-256"},
      {"r3072", "sha256", 3, "RSA-3072, e=65537, SHA-256"}, {"key2", "sha256", 4, "RSA-2048, e=3, SHA-256"},
      {"r4096e3", "sha256", 5, "RSA-4096, e=3, SHA-256"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.key);
    std::string log;
    EXPECT_EQ(verify_logged(signed_by(c.key, c.hash), &log), 0);
    EXPECT_EQ(errors(), std::vector<std::string>{});
    // The two lines are searched for as one string, so they must follow each other directly in the
    // log.
    EXPECT_NE(log.find("I:whole-file signature verified\nI:signature verified with key " + std::to_string(c.index) +
                       " of /res/keys (" + c.description + ")\n"),
              std::string::npos)
        << log;
  }
}

TEST_F(SignaturesTest, NoDowngrade) {
  // key1 and key2 as SHA-256 keys: their SHA-1 signatures are refused, with the reason.
  ASSERT_TRUE(trust({"sha256:key1"}));
  // The key is right and the signature is genuine; only the hash is wrong. The full list of errors
  // is compared, so the reason has to come before the general refusal.
  EXPECT_EQ(verify_bytes(signed_by("key1", "sha1")), 1);
  EXPECT_EQ(errors(), (std::vector<std::string>{
                          "E:key 1 (RSA-2048, e=3, SHA-256): the signature is over SHA-1; this key accepts SHA-256 only\n",
                          "E:failed to verify whole-file signature\n"}));
  // Only new keys: no SHA-1 package at all, whoever signed it.
  ASSERT_TRUE(trust({"ec1", "r3072", "sha256:key1"}));
  // key1 is in the key file, but only as a SHA-256 key; key2 and key65537 are not in it at all.
  // Only the last line is compared, because a listed key can print its reason first, as key1 did
  // above.
  for (const char* key : {"key1", "key2", "key65537"}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(verify_bytes(signed_by(key, "sha1")), 1);
    EXPECT_EQ(last_error(), "E:failed to verify whole-file signature\n");
  }
  // The other way: the old form takes SHA-1 only, never the same key's SHA-256 signature.
  ASSERT_TRUE(trust({"key1"}));
  EXPECT_EQ(verify_bytes(signed_by("key1", "sha256")), 1);
  // An old-form key gives no reason of its own for a SHA-256 signature, so the general refusal is
  // the only error.
  EXPECT_EQ(errors(), std::vector<std::string>{"E:failed to verify whole-file signature\n"});
  EXPECT_EQ(verify_bytes(signed_by("key1", "sha1")), 0);
  // An ECDSA signature over SHA-1 (the right key, the wrong digest).
  ASSERT_TRUE(trust({"ec1"}));
  EXPECT_EQ(verify_bytes(signed_by("ec1", "sha1")), 1);
  // A key file of both forms of one key takes both: that is what the old
  // entry means, so a maker who retires SHA-1 removes it.
  ASSERT_TRUE(trust({"key1", "sha256:key1"}));
  // The same package was refused when only the sha256 entry was trusted; the added old entry is
  // what lets it pass.
  EXPECT_EQ(verify_bytes(signed_by("key1", "sha1")), 0);
  EXPECT_EQ(verify_bytes(signed_by("key1", "sha256")), 0);
}

TEST_F(SignaturesTest, MixedKeyFile) {
  // The kinds are shuffled, so a signature has to be matched with its key wherever it stands. key1
  // comes fourth, after an RSA-4096, an old-form and an ECDSA key.
  ASSERT_TRUE(trust({"r4096", "key2", "ec2", "key1", "ec1", "r3072"}));
  for (const char* key : {"key1", "key2"}) EXPECT_EQ(verify_bytes(signed_by(key, "sha1")), 0) << key;
  for (const char* key : {"ec1", "ec2", "r3072", "r4096"}) EXPECT_EQ(verify_bytes(signed_by(key, "sha256")), 0) << key;
  // r3072b has the size and exponent of a trusted key, and r4096e3 the size of one, so these
  // packages are refused for the key itself and not for an unknown kind.
  for (const char* key : {"r3072b", "r4096e3", "f4b"}) EXPECT_EQ(verify_bytes(signed_by(key, "sha256")), 1) << key;
  // The old key's rule stays: a SHA-1 signature shorter than its footer says.
  EXPECT_EQ(verify_bytes(with_footer(signed_by("key1", "sha1"), 261, 262)), 1);
}

// The signature block: the new kinds take all of it, and it must lie in the comment.
TEST_F(SignaturesTest, SignatureBlockShapes) {
  ASSERT_TRUE(trust({"r3072"}));
  std::string good = signed_by("r3072", "sha256");
  // A 3072-bit signature is 384 bytes, and the six footer bytes make 390.
  EXPECT_EQ(footer_word(good, 0), 390u);
  // More bytes in the block than the signature.
  std::string padded = signed_by("r3072", "sha256", 10);
  // The ten extra bytes make the comment 400 bytes long while the signature still starts 390 from
  // the end. Claiming 400 for both takes the extra bytes into the block: 400 - 6 = 394, not 384.
  EXPECT_EQ(verify_bytes(with_footer(padded, 400, 400)), 1);
  EXPECT_EQ(errors().front(), "E:key 1 (RSA-3072, e=65537, SHA-256): the signature has 394 bytes, not the 384 of an RSA-3072 signature\n");
  EXPECT_EQ(verify_bytes(padded), 0);  // the comment's bytes before the block are not looked at
  // A block reaching past the comment into the signed end record.
  EXPECT_EQ(verify_bytes(with_footer(good, 400, 390)), 1);
  // The block would start ten bytes before the comment does. The reason is the first error and the
  // general refusal follows it, hence front().
  EXPECT_EQ(errors().front(),
            "E:key 1 (RSA-3072, e=65537, SHA-256): the signature block (400 bytes from the end) is longer than the 390-byte comment\n");
  // 389 - 6 leaves 383 bytes, one fewer than the signature needs.
  EXPECT_EQ(verify_bytes(with_footer(good, 389, 390)), 1);
  EXPECT_EQ(last_error(), "E:signature is too short\n");
  // The signature value the modulus itself.
  std::string modulus = keys_text({"r3072"});
  // The 384-byte modulus is written as 768 hex digits after "0x".
  modulus = modulus.substr(modulus.find("0x") + 2, 768);
  std::string n_bytes;
  for (size_t i = 0; i < modulus.size(); i += 2) n_bytes += char(strtol(modulus.substr(i, 2).c_str(), nullptr, 16));
  std::string at_n = good;
  // Only the 384 signature bytes are replaced. The footer stays valid, so the number gets as far
  // as the range check, which must refuse a value equal to the modulus.
  at_n.replace(good.size() - 390, 384, n_bytes);
  EXPECT_EQ(verify_bytes(at_n), 1);
  EXPECT_EQ(errors().front(), "E:key 1 (RSA-3072, e=65537, SHA-256): the signature is not below the modulus\n");

  ASSERT_TRUE(trust({"ec1"}));
  std::string ec = signed_by("ec1", "sha256");
  // An ECDSA signature's length varies, as r and s are written without needless leading zeros. The
  // shortest is 8 bytes, with one-byte numbers; the longest is 72: two 33-byte numbers, two header
  // bytes for each, and two for the sequence.
  unsigned der = footer_word(ec, 0) - 6;
  EXPECT_GE(der, 8u);
  EXPECT_LE(der, 72u);
  EXPECT_EQ(verify_bytes(ec), 0);
  std::string ec_padded = signed_by("ec1", "sha256", 3);
  EXPECT_EQ(verify_bytes(ec_padded), 0);
  // Read from the footer again, because this is a new signature and may differ in length from the
  // first.
  unsigned padded_der = footer_word(ec_padded, 0) - 6;
  // The comment holds three bytes before the signature. Starting the block two bytes early makes
  // it begin with one of those and not with the sequence's tag.
  EXPECT_EQ(verify_bytes(with_footer(ec_padded, padded_der + 6 + 2, padded_der + 6 + 3)), 1);
  EXPECT_EQ(errors(), (std::vector<std::string>{"E:key 1 (ECDSA P-256, SHA-256): the signature is not a DER SEQUENCE\n",
                                                "E:failed to verify whole-file signature\n"}));
}

// DER: every way an ECDSA signature's encoding can lie, read by the parser
// and then in a package.
TEST_F(SignaturesTest, DerEdgeCases) {
  // The order of P-256: a valid r or s lies from 1 to n - 1.
  const std::string n = "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551";
  auto bytes = [](const std::string& hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out += char(strtol(hex.substr(i, 2).c_str(), nullptr, 16));
    return out;
  };
  // In "3006020101020101", 30 06 opens a sequence of six bytes, and each 02 01 01 is a one-byte
  // integer of value 1. The other encodings mostly bend one part of it. In "r's length lies", r
  // takes two bytes, 01 02, so the parser next finds 01 where s should start, and the error names
  // s.
  const struct {
    const char* what;
    std::string der;
    const char* reason;  // nullptr: well formed
  } cases[] = {
      {"small numbers", bytes("3006020101020101"), nullptr},
      {"a sign byte before a high bit", bytes("30070202008002017f"), nullptr},
      {"empty", "", "the signature is not a DER SEQUENCE"},
      {"not a sequence", bytes("3106020101020101"), "the signature is not a DER SEQUENCE"},
      {"sequence length too long", bytes("3007020101020101"), "the DER length of the signature says 7 bytes, 6 follow"},
      {"sequence length too short", bytes("3005020101020101"), "the DER length of the signature says 5 bytes, 6 follow"},
      {"bytes after the sequence", bytes("300602010102010100"), "the DER length of the signature says 6 bytes, 7 follow"},
      {"bytes after s", bytes("3007020101020101ff"), "1 bytes follow s in the signature"},
      {"long form for a short length", bytes("308106020101020101"), "the DER length of the signature is not in its shortest form"},
      {"two length bytes", bytes("30820006020101020101"),
       "the DER length of the signature takes 2 bytes: more than a P-256 signature needs"},
      {"indefinite length", bytes("3080020101020101"),
       "the DER length of the signature takes 0 bytes: more than a P-256 signature needs"},
      {"r not an integer", bytes("3006030101020101"), "r is not a DER INTEGER"},
      {"r's length lies", bytes("3006020201020101"), "s is not a DER INTEGER"},
      {"r's length runs past the end", bytes("3006020901020101"), "the DER length of r says 9 bytes, 4 follow"},
      {"s's length runs past the end", bytes("3006020101020201"), "the DER length of s says 2 bytes, 1 follow"},
      {"r of no bytes", bytes("30050200020101"), "r is an INTEGER of no bytes"},
      {"negative r", bytes("3006020181020101"), "r is negative"},
      {"negative s", bytes("30060201010201ff"), "s is negative"},
      {"needless zero", bytes("300702020001020101"), "r has a needless leading zero"},
      {"r of 33 bytes", bytes("3026022101" + std::string(64, '1') + "020101"), "r has 33 bytes, more than the curve's 32"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    EcdsaSignature sig;
    SignatureReason why;
    // Makes the text an empty string, so comparing it is defined even if the parser gives no
    // reason.
    why.text[0] = 0;
    // A null `reason` also means that parsing must succeed, so one column gives both expectations.
    EXPECT_EQ(ecdsa_parse_der((const unsigned char*)c.der.data(), c.der.size(), &sig, &why), c.reason == nullptr);
    if (c.reason) EXPECT_STREQ(why.text, c.reason);
  }

  // The numbers' range, with a real key: zero, n and above are refused
  // before the curve is asked; n - 1 is well formed but no signature.
  ASSERT_TRUE(trust({"ec1"}));
  // Builds a correctly encoded signature, so the cases below can fail only on the numbers. DER
  // integers are signed, so a number with its top bit set gets a zero byte in front: n starts with
  // ff and takes 33 bytes. The largest body is 35 + 35 = 70 bytes, which still fits a one-byte
  // length.
  auto der_of = [&](const std::string& r, const std::string& s) {
    auto integer = [](std::string v) {
      if ((unsigned char)v[0] & 0x80) v = std::string(1, '\0') + v;
      return std::string(1, '\x02') + char(v.size()) + v;
    };
    std::string body = integer(r) + integer(s);
    return std::string(1, '\x30') + char(body.size()) + body;
  };
  std::string n_minus_1 = bytes(n);
  // The last byte of n is 0x51, so stepping it down or up needs no borrow or carry.
  n_minus_1.back()--;
  std::string n_plus_1 = bytes(n);
  n_plus_1.back()++;
  // The prime of the curve's field, which is a little larger than n.
  std::string p256_p = bytes("ffffffff00000001000000000000000000000000ffffffffffffffffffffffff");
  const struct {
    const char* what;
    std::string der;
    const char* reason;
  } ranges[] = {
      {"r zero", der_of(std::string(1, '\0'), std::string(1, '\x01')), "r is zero"},
      {"s zero", der_of(std::string(1, '\x01'), std::string(1, '\0')), "s is zero"},
      {"r = n", der_of(bytes(n), std::string(1, '\x01')), "r is not below the curve's order"},
      {"s = n", der_of(std::string(1, '\x01'), bytes(n)), "s is not below the curve's order"},
      {"s = n + 1", der_of(std::string(1, '\x01'), n_plus_1), "s is not below the curve's order"},
      {"r = p", der_of(p256_p, std::string(1, '\x01')), "r is not below the curve's order"},
      {"r = n - 1", der_of(n_minus_1, n_minus_1), nullptr},
  };
  // Any 32 bytes would do, as no case here expects a match.
  std::string digest(32, '\x5a');
  for (auto& c : ranges) {
    SCOPED_TRACE(c.what);
    SignatureReason why;
    why.text[0] = 0;
    SignatureCheck got = ecdsa_p256_verify(&keys_[0], (const unsigned char*)c.der.data(), c.der.size(),
                                           (const unsigned char*)digest.data(), &why);
    // A number out of range makes the signature malformed. With n - 1 both numbers are in range,
    // so the curve arithmetic runs and reports a mismatch.
    EXPECT_EQ(got, c.reason ? SIGNATURE_MALFORMED : SIGNATURE_MISMATCH);
    if (c.reason) EXPECT_STREQ(why.text, c.reason);
  }
  // In a package: the reason on the screen, then the refusal.
  std::string good = signed_by("ec1", "sha256");
  std::string zero_r = der_of(std::string(1, '\0'), std::string(1, '\x01'));
  // Keeps everything before the comment, including the end record's comment length, which still
  // holds the old size until it is corrected below.
  std::string forged = good.substr(0, good.size() - footer_word(good, 4)) + zero_r;
  // The forged signature is 8 bytes, so both footer numbers are 8 + 6 = 14.
  forged += std::string({char((zero_r.size() + 6) & 0xff), 0, '\xff', '\xff', char((zero_r.size() + 6) & 0xff), 0});
  // Sets the low byte of the end record's comment length to 14. The offset comes from `good`,
  // whose bytes up to there are unchanged. The high byte is already zero, since a comment of at
  // most 72 + 6 bytes fits in one.
  forged[good.size() - footer_word(good, 4) - 2] = char(zero_r.size() + 6);
  EXPECT_EQ(verify_bytes(forged), 1);
  EXPECT_EQ(errors(), (std::vector<std::string>{"E:key 1 (ECDSA P-256, SHA-256): r is zero\n",
                                                "E:failed to verify whole-file signature\n"}));
}

TEST_F(SignaturesTest, KeyFileEntries) {
  std::string ec = keys_text({"ec1"});
  std::string rsa = keys_text({"r3072"});
  std::string old = keys_text({"key1"});
  // The cases below cut these entries up by position, so the test stops here if pkgtool.py writes
  // them in another form.
  ASSERT_EQ(ec.rfind("ecdsa-p256-sha256 {0x04", 0), 0u) << ec;
  ASSERT_EQ(rsa.rfind("rsa-sha256 {3072,65537,0x", 0), 0u) << rsa;
  // A point off the curve: the last digit of Y changed.
  std::string off_curve = ec;
  size_t y_end = off_curve.find('}') - 1;
  // Picks a digit that is sure to differ from the one there.
  off_curve[y_end] = off_curve[y_end] == '0' ? '1' : '0';
  // Starts at the modulus and keeps the closing brace, so a case can put another kind, size or
  // exponent in front of it.
  std::string rsa_body = rsa.substr(rsa.find("0x"));
  std::string even = rsa;
  size_t last = even.find('}') - 1;
  // An RSA modulus is odd, so ending it in 2 always changes it and makes it even.
  even[last] = '2';
  // Replaces the 64 digits of X with the field's prime and keeps Y. The length and the 04 tag stay
  // right, so the coordinate itself is what must be refused.
  std::string x_is_p = "ecdsa-p256-sha256 {0x04ffffffff00000001000000000000000000000000ffffffffffffffffffffffff" +
                       ec.substr(ec.find("0x04") + 4 + 64);
  const struct {
    const char* what;
    std::string text;
    std::string message;
  } bad[] = {
      {"unknown kind", "rsa-sha512 {3072,65537," + rsa_body, "E:key 1: unknown kind \"rsa-sha512\"\n"},
      {"unknown kind after good keys", old + ",\n" + ec + ",\ned25519 {0x00}", "E:key 3: unknown kind \"ed25519\"\n"},
      {"modulus smaller than it says", "rsa-sha256 {4096,65537," + rsa_body,
       "E:key 1: the modulus has 3072 bits, not the 4096 the key says\n"},
      {"modulus larger than it says", "rsa-sha256 {2048,65537," + rsa_body,
       "E:key 1: the modulus has 3072 bits, not the 2048 the key says\n"},
      {"1024 bits", "rsa-sha256 {1024,65537,0x" + std::string(256, 'f') + "}",
       "E:key 1: RSA keys of 1024 bits are not supported (only 2048, 3072, 4096)\n"},
      {"exponent 17", "rsa-sha256 {3072,17," + rsa_body, "E:key 1: RSA exponent 17 is not supported (only 3, 65537)\n"},
      {"even modulus", even, "E:key 1: the modulus is even\n"},
      {"point off the curve", off_curve, "E:key 1: the point is not on P-256\n"},
      {"x = p", x_is_p, "E:key 1: the point is not on P-256\n"},
      {"compressed point", "ecdsa-p256-sha256 {0x02" + ec.substr(ec.find("0x04") + 4, 64) + "}",
       "E:key 1: not an uncompressed P-256 point (0x04, X, Y: 65 bytes)\n"},
      {"point at infinity", "ecdsa-p256-sha256 {0x00}", "E:key 1: not an uncompressed P-256 point (0x04, X, Y: 65 bytes)\n"},
      {"odd hex digits", "ecdsa-p256-sha256 {0x0" + ec.substr(ec.find("0x04") + 4), "E:key 1: malformed ecdsa-p256-sha256 entry\n"},
      {"no closing brace", rsa.substr(0, rsa.find('}')), "E:key 1: malformed rsa-sha256 entry\n"},
      {"no 0x", "rsa-sha256 {3072,65537," + rsa_body.substr(2), "E:key 1: malformed rsa-sha256 entry\n"},
      {"too many digits", "ecdsa-p256-sha256 {0x" + std::string(2000, '4') + "}", "E:key 1: malformed ecdsa-p256-sha256 entry\n"},
      {"bad old key after a new one", ec + "," + old.substr(0, 40) + "x",
       ""},
  };
  // Every flaw must lose the whole file, including the good keys before it. The number in a
  // message is the entry's place, counted from 1, so the unknown kind after two good keys is
  // reported as key 3.
  for (auto& c : bad) {
    SCOPED_TRACE(c.what);
    fake_write_file("/res/keys", c.text);
    screen_events().clear();
    int count = -1;
    EXPECT_EQ(load_public_keys(&count), nullptr);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(screen_text(), c.message);
  }
  // Spaces anywhere between the tokens, upper-case hex, and both forms in one file.
  std::string spaced = "  ecdsa-p256-sha256\n{ 0x04" + ec.substr(ec.find("0x04") + 4, 128) + " }\n,\n" + old + " ,  rsa-sha256 { 3072 ,\t65537 , 0x" +
                       rsa_body.substr(2, 768) + "\n}\n";
  // Starts after "0x04" to leave the lower-case x of the prefix alone, and ends at the first " }",
  // which closes the point. Only its 128 digits of X and Y are changed.
  for (size_t i = spaced.find("0x04") + 4; i < spaced.find(" }"); i++) spaced[i] = char(toupper(spaced[i]));
  fake_write_file("/res/keys", spaced);
  int count = 0;
  VerifierKey* keys = load_public_keys(&count);
  ASSERT_NE(keys, nullptr) << screen_text();
  // The checks below index three keys, so a smaller count has to stop the test here.
  ASSERT_EQ(count, 3);
  EXPECT_EQ(keys[0].kind, KEY_EC_P256_SHA256);
  EXPECT_EQ(keys[1].kind, KEY_RSA_SHA1);
  EXPECT_EQ(keys[1].word_count, 64u);
  EXPECT_EQ(keys[2].kind, KEY_RSA_SHA256);
  EXPECT_EQ(keys[2].bits, 3072u);
  EXPECT_EQ(keys[2].exponent, 65537u);
  // The new form gives its size in `bits`; the word count belongs to old-form keys, such as the 64
  // of keys[1].
  EXPECT_EQ(keys[2].word_count, 0u);
  // This array was loaded into a local and not into keys_, so TearDown() does not free it.
  free(keys);
}

}  // namespace
