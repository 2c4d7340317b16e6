// The device maker's signing tools: make-keyfile against an independent
// computation of the key text, sign-package against the device's verifier.
#include "install/keys.h"
#include "install/verifier.h"
#include "install_test_util.h"

namespace {

std::string tool(const std::string& name) { return std::string(TOOLS_DIR) + "/" + name + "/" + name; }

class ToolsTest : public InstallTest {
 protected:
  std::string key(const std::string& name) { return key_dir() + "/" + name + ".pem"; }
};

TEST_F(ToolsTest, MakeKeyfileWritesTheKeyText) {
  // From the private key and from its public half; one key and two.
  ASSERT_TRUE(run("openssl rsa -in " + key("key1") + " -pubout -out " + key("key1pub") + " 2>/dev/null"));
  // Comparing with the text expected for key1 shows that the public half alone gives the same key
  // text as the private key.
  EXPECT_EQ(run_output(tool("make-keyfile") + " " + key("key1pub")), key_text({"key1"}));
  EXPECT_EQ(run_output(tool("make-keyfile") + " " + key("key1") + " " + key("key2")), key_text({"key1", "key2"}));
  // The tool's output is also fed to the device's own loader, with a public and a private input
  // file mixed, so the text is shown to be readable there and not just equal to a reference.
  fake_write_file("/res/keys", run_output(tool("make-keyfile") + " " + key("key1pub") + " " + key("key2")));
  int count = 0;
  VerifierKey* keys = load_public_keys(&count);
  EXPECT_EQ(count, 2);
  free(keys);
}

TEST_F(ToolsTest, MakeKeyfileRefusesOtherKeys) {
  // The exponent is 3 here, so that the key's length is the only reason left to refuse it.
  ASSERT_TRUE(run("openssl genrsa -3 -out " + key("small") + " 1024 2>/dev/null"));
  fake_write_file("/tmp/junk.pem", "not a key\n");
  const struct {
    std::string file;
    std::string message;
  } cases[] = {
      {key("key65537"), "the public exponent must be 3"},
      {key("small"), "the key has 1024 bits; it must have 2048"},
      {fake_host_path("/tmp/junk.pem"), "not a PEM RSA key"},
  };
  for (auto& c : cases) {
    // The shell joins the tool's standard error to its output and then prints the exit status, so
    // one captured string holds both things checked below.
    std::string out = run_output(tool("make-keyfile") + " " + c.file + " 2>&1; echo status=$?");
    EXPECT_NE(out.find(c.message), std::string::npos) << out;
    EXPECT_NE(out.find("status=1"), std::string::npos) << out;
  }
}

TEST_F(ToolsTest, SignPackageMakesWhatTheDeviceVerifies) {
  // The tools and the shell are real processes and need the host path; verify_file below names the
  // same files by their path in the fake root.
  std::string dir = fake_host_path("/tmp");
  ASSERT_TRUE(run("cd " + dir + " && mkdir -p p/META-INF/com/quokka/halcyon && printf '#!/bin/sh\\n' >"
                  " p/META-INF/com/quokka/halcyon/update-binary && seq 1 5000 > p/data && cd p && zip -q -r ../u.zip ."));
  ASSERT_TRUE(run(tool("sign-package") + " " + dir + "/u.zip " + key("key1") + " " + dir + "/s.zip"));
  // The same bytes as the independent signer (PKCS #1 v1.5 signatures are deterministic).
  ASSERT_TRUE(sign_package(dir + "/u.zip", dir + "/ref.zip", "key1"));
  // Equal bytes cover the whole archive: the entries, the comment length and the footer as well as
  // the signature.
  EXPECT_EQ(fake_read_file("/tmp/s.zip"), fake_read_file("/tmp/ref.zip"));
  EXPECT_TRUE(run("unzip -tq " + dir + "/s.zip > /dev/null"));  // still an ordinary archive

  // The signing key is listed second, so the verifier has to go on past key2, which does not
  // match.
  fake_write_file("/res/keys", run_output(tool("make-keyfile") + " " + key("key2") + " " + key("key1")));
  int count = 0;
  VerifierKey* keys = load_public_keys(&count);
  ASSERT_EQ(count, 2);
  EXPECT_EQ(verify_file("/tmp/s.zip", keys, count), 0);
  free(keys);

  // zip -z reads the archive comment from standard input, which gives an archive with a comment
  // that is not a signature. s.zip is refused for the same reason, since its signature is stored
  // in the comment.
  ASSERT_TRUE(run("cp " + dir + "/u.zip " + dir + "/c.zip && echo hello | zip -q -z " + dir + "/c.zip"));
  fake_write_file("/tmp/text", "just text, no archive at all\n");
  const struct {
    std::string input, key, message;
  } refusals[] = {
      {dir + "/s.zip", key("key1"), "already carries a comment"},
      {dir + "/c.zip", key("key1"), "already carries a comment"},
      {dir + "/text", key("key1"), "not a zip archive"},
      {dir + "/u.zip", key("key65537"), "the public exponent must be 3"},
  };
  for (auto& r : refusals) {
    // As in the key tests, the message and the exit status are captured together; each input has
    // one defect, so the message tells which check refused it.
    std::string out = run_output(tool("sign-package") + " " + r.input + " " + r.key + " " + dir + "/x.zip 2>&1; echo status=$?");
    EXPECT_NE(out.find(r.message), std::string::npos) << out;
    EXPECT_NE(out.find("status=1"), std::string::npos) << out;
  }
}

}  // namespace
