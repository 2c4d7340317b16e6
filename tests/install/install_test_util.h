// Shared pieces of the installer's tests: keys made with openssl once per
// test program, key-file text and signed packages made by pkgtool.py, and a
// fixture that gives every test a fresh fake kernel and screen record.
#pragma once

#include <stdlib.h>

#include <string>

#include "arclite/zip_builder.h"
#include "fake_test.h"
#include "install/keys.h"
#include "install/verifier.h"
#include "recording_screen.h"

// A host directory holding key1.pem, key2.pem (RSA 2048, exponent 3) and
// key65537.pem, made on first use and removed at exit.
const std::string& key_dir();
std::string pkgtool();
// Key-file text for the given keys of key_dir() ("key1", "key2").
std::string key_text(const std::vector<std::string>& keys);
// Signs the host file `zip` into the host file `out` with a key of key_dir().
bool sign_package(const std::string& zip, const std::string& out, const std::string& key, int extra = 0);
// A zip whose update program is the given shell script, signed by `key`,
// written to the system-root path `path`.
bool write_signed_package(const std::string& path, const std::string& script, const std::string& key = "key1",
                          const std::vector<ZipItem>& more = {});

// A signed package's footer, its last six bytes: the signature's start
// and the comment's size, each counted from the end, around 0xffff.
// The footer's word at `at` (0, the signature's start; 4, the comment's size).
inline unsigned footer_word(const std::string& package, size_t at) {
  return (unsigned char)package[package.size() - 6 + at] | (unsigned char)package[package.size() - 5 + at] << 8;
}
// `package` with the footer's two numbers replaced.
inline std::string with_footer(std::string package, unsigned signature_start, unsigned comment) {
  size_t f = package.size() - 6;
  package[f] = char(signature_start & 0xff);
  package[f + 1] = char(signature_start >> 8);
  package[f + 4] = char(comment & 0xff);
  package[f + 5] = char(comment >> 8);
  return package;
}

class InstallTest : public FakeKernelTest {
 protected:
  void SetUp() override {
    FakeKernelTest::SetUp();
    screen_events().clear();
  }
};

// An InstallTest that trusts the keys of a key-file text and verifies
// packages with them.
class TrustTest : public InstallTest {
 protected:
  VerifierKey* keys_ = nullptr;
  int count_ = 0;

  void TearDown() override {
    free(keys_);
    keys_ = nullptr;
    InstallTest::TearDown();
  }
  // Writes `text` as /res/keys and loads it as the recovery does, the
  // screen's events cleared first; returns how many keys loaded.
  int trust_text(const std::string& text) {
    free(keys_);
    fake_write_file("/res/keys", text);
    screen_events().clear();
    keys_ = load_public_keys(&count_);
    return count_;
  }
  // Writes `bytes` as /tmp/p.zip and verifies it with the trusted keys, the
  // screen's events cleared first.
  int verify_bytes(const std::string& bytes) {
    fake_write_file("/tmp/p.zip", bytes);
    screen_events().clear();
    return verify_file("/tmp/p.zip", keys_, count_);
  }
};
