// Builds zip archives byte by byte, so that tests can set every field the
// reader checks (and get them wrong on purpose). Also runs the host's zip
// tools for archives made by real peers.
#pragma once

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <zlib.h>

#include <string>
#include <vector>

struct ZipItem {
  std::string name;
  std::string data;
  int method = 0;  // 0 stored, 8 deflated
  int host = 3;
  uint32_t mode = 0100644;
  // Overrides, applied when set.
  int64_t crc = -1;
  int64_t uncompressed = -1;
  long local_name_extra = 0;  // extra bytes in the local header only
};

inline void put16(std::string& s, unsigned v) {
  s += char(v & 0xff);
  s += char((v >> 8) & 0xff);
}
inline void put32(std::string& s, uint32_t v) {
  put16(s, v & 0xffff);
  put16(s, v >> 16);
}

inline std::string raw_deflate(const std::string& data, int level = 6) {
  z_stream zs = {};
  deflateInit2(&zs, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, data.size()) + 16, '\0');
  zs.next_in = (Bytef*)data.data();
  zs.avail_in = (uInt)data.size();
  zs.next_out = (Bytef*)&out[0];
  zs.avail_out = (uInt)out.size();
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// A whole archive; `comment` goes in the end record.
inline std::string build_zip(const std::vector<ZipItem>& items, const std::string& comment = "") {
  std::string out, central;
  for (const ZipItem& it : items) {
    std::string body = it.method == 8 ? raw_deflate(it.data) : it.data;
    uint32_t crc = it.crc >= 0 ? uint32_t(it.crc)
                               : uint32_t(crc32(0, (const Bytef*)it.data.data(), it.data.size()));
    uint32_t usize = it.uncompressed >= 0 ? uint32_t(it.uncompressed) : uint32_t(it.data.size());
    uint32_t offset = uint32_t(out.size());
    put32(out, 0x04034b50);
    put16(out, 20);
    put16(out, 0);
    put16(out, it.method);
    put32(out, 0x5a2e6000);  // time and date
    put32(out, crc);
    put32(out, uint32_t(body.size()));
    put32(out, usize);
    put16(out, it.name.size());
    put16(out, it.local_name_extra);
    out += it.name;
    out += std::string(it.local_name_extra, 'X');
    out += body;

    put32(central, 0x02014b50);
    put16(central, (it.host << 8) | 20);
    put16(central, 20);
    put16(central, 0);
    put16(central, it.method);
    put32(central, 0x5a2e6000);
    put32(central, crc);
    put32(central, uint32_t(body.size()));
    put32(central, usize);
    put16(central, it.name.size());
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put32(central, it.mode << 16);
    put32(central, offset);
    central += it.name;
  }
  uint32_t cd_offset = uint32_t(out.size());
  out += central;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, items.size());
  put16(out, items.size());
  put32(out, uint32_t(central.size()));
  put32(out, cd_offset);
  put16(out, comment.size());
  out += comment;
  return out;
}

// Runs a host shell command; true when it exits with status 0.
inline bool run(const std::string& command) { return system(command.c_str()) == 0; }

// Output of a host shell command.
inline std::string run_output(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}
