// Shared pieces of the installer's tests: keys made with openssl once per
// test program, key-file text and signed packages made by pkgtool.py, and a
// fixture that gives every test a fresh fake kernel and screen record.
#pragma once

#include <stdlib.h>

#include <string>

#include "arclite/zip_builder.h"
#include "fake_test.h"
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

class InstallTest : public FakeKernelTest {
 protected:
  void SetUp() override {
    FakeKernelTest::SetUp();
    screen_events().clear();
  }
};
