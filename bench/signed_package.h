// The signed package the verification benchmarks hash: `mib` MiB of random
// data stored (not deflated) in a zip, signed with a fresh exponent-3 key.
// Made once per process at "/tmp/s.zip" in the fake kernel's tree, with the
// key in "/res/keys"; returns the host path of the package.
#pragma once

#include <stdlib.h>

#include <string>

#include "fake_kernel.h"

inline std::string signed_package(long mib) {
  static std::string host;
  if (host.empty()) {
    // The clone's tests/install/pkgtool.py signs it (the ARM build's file
    // names are relative to the clone: its path comes from the build).
    const char* env = getenv("RECOVERY_SOURCE_DIR");
    std::string source_dir = env != nullptr ? env : BENCH_SOURCE_DIR;
    fake_kernel_reset();
    std::string dir = fake_host_path("/tmp");
    std::string tool = "python3 " + source_dir + "/tests/install/pkgtool.py";
    std::string cmd = "cd " + dir + " && openssl genrsa -3 -out k.pem 2048 2>/dev/null && head -c " +
                      std::to_string(mib) + "M /dev/urandom > big && zip -q -0 u.zip big && rm big && " + tool +
                      " sign u.zip s.zip k.pem && rm u.zip && " + tool + " keyfile k.pem > " +
                      fake_host_path("/res/keys");
    if (system(cmd.c_str()) != 0) abort();
    host = dir + "/s.zip";
  }
  return host;
}
