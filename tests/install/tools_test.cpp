// The device maker's signing tools: make-keyfile against an independent
// computation of the key text, sign-package against the device's verifier.
#include "install/keys.h"
#include "install/verifier.h"
#include "install_test_util.h"

namespace {

// Each tool's program sits in a directory of its own name, so tool("sign-package") is
// TOOLS_DIR/sign-package/sign-package.
std::string tool(const std::string& name) { return std::string(TOOLS_DIR) + "/" + name + "/" + name; }

class ToolsTest : public InstallTest {
 protected:
  // key_dir()'s keys, and the few more these tests make there.
  std::string key(const std::string& name) {
    // The path comes back whether or not a file is there. A name outside the table below, such as
    // "key1pub", therefore also serves as the place for openssl to write a new file.
    std::string path = key_dir() + "/" + name + ".pem";
    // Each make string is a printf format whose one %s takes the output path.
    const struct {
      const char* name;
      const char* make;
    } more[] = {{"tool-ec", "ecparam -name prime256v1 -genkey -noout -out %s"},
                {"tool-ec384", "ecparam -name secp384r1 -genkey -noout -out %s"},
                {"tool-r3072", "genrsa -out %s 3072"},
                {"tool-r4096e3", "genrsa -3 -out %s 4096"},
                {"small", "genrsa -3 -out %s 1024"},
                {"e17", "genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -pkeyopt rsa_keygen_pubexp:17 -out %s"}};
    for (auto& m : more) {
      // A key that already exists is reused. This matters because the tests call key() several
      // times for one name and must get the same key each time, for example once to sign and once
      // to make the key file.
      if (name != m.name || access(path.c_str(), F_OK) == 0) continue;
      char cmd[512];
      snprintf(cmd, sizeof(cmd), m.make, path.c_str());
      // ASSERT_ macros need a function that returns void, so a failed key generation ends the
      // whole test program instead.
      if (!run(std::string("openssl ") + cmd + " 2>/dev/null")) abort();
    }
    return path;
  }
  // The reference output for make-keyfile. pkgtool.py marks a key with a "sha256:" prefix where
  // make-keyfile takes a separate --sha256 option, so callers spell the two lists differently.
  std::string pkgtool_keyfile(const std::string& keys) { return run_output("python3 " + pkgtool() + " keyfile " + keys); }
};

TEST_F(ToolsTest, MakeKeyfileWritesTheKeyText) {
  // From the private key and from its public half; one key and two.
  ASSERT_TRUE(run("openssl rsa -in " + key("key1") + " -pubout -out " + key("key1pub") + " 2>/dev/null"));
  EXPECT_EQ(run_output(tool("make-keyfile") + " " + key("key1pub")), key_text({"key1"}));
  EXPECT_EQ(run_output(tool("make-keyfile") + " " + key("key1") + " " + key("key2")), key_text({"key1", "key2"}));
  // One call mixes a public half with a private key, and the device's own parser must then find
  // both entries.
  fake_write_file("/res/keys", run_output(tool("make-keyfile") + " " + key("key1pub") + " " + key("key2")));
  int count = 0;
  VerifierKey* keys = load_public_keys(&count);
  EXPECT_EQ(count, 2);
  free(keys);
}

TEST_F(ToolsTest, MakeKeyfileWritesEveryKind) {
  // From private keys and from public halves, against pkgtool.py's entries.
  ASSERT_TRUE(run("openssl pkey -in " + key("tool-ec") + " -pubout -out " + key("tool-ecpub") + " 2>/dev/null"));
  std::string all = key("tool-ec") + " " + key("tool-r3072") + " " + key("key65537") + " " + key("tool-r4096e3");
  // The --sha256 applies to the one key after it: key1 gets the SHA-256 form, while key2 falls
  // back to the old SHA-1 form. The messages go to a file so that stdout holds the key text alone.
  std::string out = run_output(tool("make-keyfile") + " " + all + " --sha256 " + key("key1") + " " + key("key2") +
                               " 2>" + fake_host_path("/tmp/said"));
  EXPECT_EQ(out, pkgtool_keyfile(all + " sha256:" + key("key1") + " " + key("key2")));
  EXPECT_EQ(run_output(tool("make-keyfile") + " " + key("tool-ecpub") + " 2>/dev/null"),
            pkgtool_keyfile(key("tool-ec")));
  // It says what it wrote.
  std::string said = fake_read_file("/tmp/said");
  // The key numbers follow the order of the arguments above, and each %s takes the path of that
  // key.
  for (const char* line : {"key 1, %s: ECDSA P-256, SHA-256 (ecdsa-p256-sha256)", "key 2, %s: RSA-3072, e=65537, SHA-256 (rsa-sha256)",
                           "key 3, %s: RSA-2048, e=65537, SHA-256 (rsa-sha256)", "key 4, %s: RSA-4096, e=3, SHA-256 (rsa-sha256)",
                           "key 5, %s: RSA-2048, e=3, SHA-256 (rsa-sha256)", "key 6, %s: RSA-2048, e=3, SHA-1 (old form)"}) {
    static const char* names[] = {"tool-ec", "tool-r3072", "key65537", "tool-r4096e3", "key1", "key2"};
    // The counter is static because it is declared inside the loop body and must outlive one pass.
    // It pairs line n with names[n]; if the test runs again in the same process it goes on from 6,
    // and 6 % 6 is 0, so the pairs stay in step.
    static int i = 0;
    char want[256];
    snprintf(want, sizeof(want), line, key(names[i++ % 6]).c_str());
    EXPECT_NE(said.find(want), std::string::npos) << want << "\n" << said;
  }
  fake_write_file("/res/keys", out);
  int count = 0;
  VerifierKey* keys = load_public_keys(&count);
  EXPECT_EQ(count, 6);
  free(keys);
}

TEST_F(ToolsTest, MakeKeyfileRefusesOtherKeys) {
  fake_write_file("/tmp/junk.pem", "not a key\n");
  const struct {
    std::string file;
    std::string message;
  } cases[] = {
      {key("e17"), "the public exponent must be 3 or 65537"},
      {key("small"), "the key has 1024 bits; it must have 2048, 3072 or 4096"},
      {key("tool-ec384"), "an EC key on secp384r1: the device verifies P-256 (prime256v1) only"},
      {fake_host_path("/tmp/junk.pem"), "not a PEM RSA or EC key"},
  };
  // The echo puts the exit status into the captured text, where it can be checked beside the
  // message. A wrong command line gives 2, while a refused key gives 1 in the loop below.
  std::string trailing = run_output(tool("make-keyfile") + " " + key("key1") + " --sha256 2>&1; echo status=$?");
  EXPECT_NE(trailing.find("--sha256 names no key"), std::string::npos) << trailing;
  EXPECT_NE(trailing.find("status=2"), std::string::npos) << trailing;
  for (auto& c : cases) {
    std::string out = run_output(tool("make-keyfile") + " " + c.file + " 2>&1; echo status=$?");
    EXPECT_NE(out.find(c.message), std::string::npos) << out;
    EXPECT_NE(out.find("status=1"), std::string::npos) << out;
  }
}

TEST_F(ToolsTest, SignPackageMakesWhatTheDeviceVerifies) {
  // The shell commands need the host's path, while the fake_ helpers and the verifier take
  // "/tmp/..." for the same files.
  std::string dir = fake_host_path("/tmp");
  ASSERT_TRUE(run("cd " + dir + " && mkdir -p p/META-INF/com/quokka/halcyon && printf '#!/bin/sh\\n' >"
                  " p/META-INF/com/quokka/halcyon/update-binary && seq 1 5000 > p/data && cd p && zip -q -r ../u.zip ."));
  ASSERT_TRUE(run(tool("sign-package") + " " + dir + "/u.zip " + key("key1") + " " + dir + "/s.zip"));
  // The same bytes as the independent signer (PKCS #1 v1.5 signatures are deterministic).
  ASSERT_TRUE(sign_package(dir + "/u.zip", dir + "/ref.zip", "key1"));
  EXPECT_EQ(fake_read_file("/tmp/s.zip"), fake_read_file("/tmp/ref.zip"));
  EXPECT_TRUE(run("unzip -tq " + dir + "/s.zip > /dev/null"));  // still an ordinary archive

  // The signing key is second in the list, so the verifier has to go past key2, which does not
  // match, to succeed.
  fake_write_file("/res/keys", run_output(tool("make-keyfile") + " " + key("key2") + " " + key("key1")));
  int count = 0;
  VerifierKey* keys = load_public_keys(&count);
  ASSERT_EQ(count, 2);
  EXPECT_EQ(verify_file("/tmp/s.zip", keys, count), 0);
  free(keys);

  // zip -z reads an archive comment from stdin. It is added to a copy, because u.zip must stay
  // without a comment for the key refusals below.
  ASSERT_TRUE(run("cp " + dir + "/u.zip " + dir + "/c.zip && echo hello | zip -q -z " + dir + "/c.zip"));
  fake_write_file("/tmp/text", "just text, no archive at all\n");
  const struct {
    std::string input, key, message;
  } refusals[] = {
      {dir + "/s.zip", key("key1"), "already carries a comment"},
      {dir + "/c.zip", key("key1"), "already carries a comment"},
      {dir + "/text", key("key1"), "not a zip archive"},
      {dir + "/u.zip", key("small"), "the key has 1024 bits"},
      {dir + "/u.zip", key("tool-ec384"), "P-256 (prime256v1) only"},
  };
  for (auto& r : refusals) {
    std::string out = run_output(tool("sign-package") + " " + r.input + " " + r.key + " " + dir + "/x.zip 2>&1; echo status=$?");
    EXPECT_NE(out.find(r.message), std::string::npos) << out;
    EXPECT_NE(out.find("status=1"), std::string::npos) << out;
  }
}

// Every kind: the device verifies what sign-package makes, and so does
// OpenSSL, with the signature as sign-package laid it in the comment.
TEST_F(ToolsTest, SignPackageSignsWithEveryKind) {
  std::string dir = fake_host_path("/tmp");
  ASSERT_TRUE(run("cd " + dir + " && mkdir -p p/META-INF/com/quokka/halcyon && printf '#!/bin/sh\\n' >"
                  " p/META-INF/com/quokka/halcyon/update-binary && seq 1 5000 > p/data && cd p && zip -q -r ../u.zip ."));
  // The option carries its own trailing space because it is pasted straight in front of the input
  // path. key1 appears twice: SHA-1 without the option and SHA-256 with it.
  const struct {
    std::string key;
    const char* option;
    const char* digest;
    const char* description;
  } cases[] = {
      {"key1", "", "sha1", "RSA-2048, e=3, SHA-1"},
      {"key1", "--sha256 ", "sha256", "RSA-2048, e=3, SHA-256"},
      {"key65537", "", "sha256", "RSA-2048, e=65537, SHA-256"},
      {"tool-r3072", "", "sha256", "RSA-3072, e=65537, SHA-256"},
      {"tool-r4096e3", "", "sha256", "RSA-4096, e=3, SHA-256"},
      {"tool-ec", "", "sha256", "ECDSA P-256, SHA-256"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.description);
    std::string out = run_output(tool("sign-package") + " " + c.option + dir + "/u.zip " + key(c.key) + " " + dir +
                                 "/s.zip 2>&1; echo status=$?");
    EXPECT_NE(out.find(std::string("signed with ") + c.description), std::string::npos) << out;
    EXPECT_NE(out.find("status=0"), std::string::npos) << out;
    std::string s = fake_read_file("/tmp/s.zip");
    // The footer is read backwards from the end, and on a shorter file the unsigned subtraction
    // would wrap around.
    ASSERT_GT(s.size(), 6u);
    // Both lengths are 16 bits, low byte first. The casts keep bytes from 0x80 up from being
    // sign-extended. A 256-byte RSA-2048 signature plus the 6-byte footer is 262, stored as 06 01:
    // 6 | 1 << 8 = 262.
    size_t start = (unsigned char)s[s.size() - 6] | (unsigned char)s[s.size() - 5] << 8;
    size_t comment = (unsigned char)s[s.size() - 2] | (unsigned char)s[s.size() - 1] << 8;
    EXPECT_EQ(start, comment);  // the comment is the signature and the footer
    // The signature covers the file up to the comment's two-byte length field, so for a 262-byte
    // comment the last 264 bytes are dropped.
    fake_write_file("/tmp/signed", s.substr(0, s.size() - comment - 2));
    // The length comes from the footer and not from the key size, since ECDSA signatures vary in
    // length.
    fake_write_file("/tmp/sig", s.substr(s.size() - start, start - 6));
    EXPECT_TRUE(run("openssl pkey -in " + key(c.key) + " -pubout -out " + dir + "/pub.pem 2>/dev/null && openssl dgst -" +
                    c.digest + " -verify " + dir + "/pub.pem -signature " + dir + "/sig " + dir + "/signed > /dev/null"));
    // The key entry must name the same digest as the signature, so a case signed with --sha256
    // passes it here too.
    fake_write_file("/res/keys", run_output(tool("make-keyfile") + " " + (c.option[0] ? "--sha256 " : "") + key(c.key) +
                                            " 2>/dev/null"));
    int count = 0;
    VerifierKey* keys = load_public_keys(&count);
    // With this one key in the list, success below cannot come from another entry.
    ASSERT_EQ(count, 1);
    EXPECT_EQ(verify_file("/tmp/s.zip", keys, count), 0);
    free(keys);
    EXPECT_TRUE(run("unzip -tq " + dir + "/s.zip > /dev/null"));
  }
}

}  // namespace
