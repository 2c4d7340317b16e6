// The signed packages the verification benchmarks hash: `mib` MiB of random
// data stored (not deflated) in a zip, signed once with a fresh exponent-3
// RSA-2048 key over SHA-1 (the old form) at "/tmp/s.zip", and once with a
// fresh ECDSA P-256 key over SHA-256 at "/tmp/s256.zip", in the fake
// kernel's tree. "/res/keys" holds the old key; keys_for() loads either.
// Made once per process; signed_package returns the host path of the first.
#pragma once

#include <stdlib.h>

#include <string>

#include "fake_kernel.h"
#include "install/keys.h"

// The clone's top folder (the ARM build's file names are relative to it, so
// its path comes from the build), or RECOVERY_SOURCE_DIR where it is set.
inline std::string bench_source_dir() {
  const char* env = getenv("RECOVERY_SOURCE_DIR");
  return env != nullptr ? env : BENCH_SOURCE_DIR;
}

inline std::string signed_package(long mib) {
  static std::string host;
  if (host.empty()) {
    std::string source_dir = bench_source_dir();
    fake_kernel_reset();
    atexit(fake_kernel_cleanup);
    std::string dir = fake_host_path("/tmp");
    std::string tool = "python3 " + source_dir + "/tests/install/pkgtool.py";
    std::string cmd = "cd " + dir + " && openssl genrsa -3 -out k.pem 2048 2>/dev/null &&" +
                      " openssl ecparam -name prime256v1 -genkey -noout -out ec.pem 2>/dev/null && head -c " +
                      std::to_string(mib) + "M /dev/urandom > big && zip -q -0 u.zip big && rm big && " + tool +
                      " sign u.zip s.zip k.pem && " + tool + " sign u.zip s256.zip ec.pem 0 sha256 && rm u.zip && " +
                      tool + " keyfile k.pem > k.txt && " + tool + " keyfile ec.pem > ec.txt && cp k.txt " +
                      fake_host_path("/res/keys");
    if (system(cmd.c_str()) != 0) abort();
    host = dir + "/s.zip";
  }
  return host;
}

inline std::string signed_package_sha256(long mib) {
  std::string sha1 = signed_package(mib);
  return sha1.substr(0, sha1.size() - 5) + "s256.zip";
}

// The keys of one of the packages: "sha1" or "sha256". Released with free.
inline VerifierKey* keys_for(const std::string& which, int* count) {
  std::string sha1 = signed_package(1);  // made already, whatever size
  std::string dir = sha1.substr(0, sha1.rfind('/'));
  std::string text, path = dir + (which == "sha1" ? "/k.txt" : "/ec.txt");
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr) abort();
  int c;
  while ((c = fgetc(f)) != EOF) text += char(c);
  fclose(f);
  fake_write_file("/res/keys", text);
  return load_public_keys(count);
}
