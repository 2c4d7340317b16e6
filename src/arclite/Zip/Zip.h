// The zip archive reader: an open archive is its whole file mapped
// read-only, with the central directory indexed in place (entries sorted by
// name, names pointing into the mapping) and a name table for lookups.
// Entry data is read through the archive's descriptor, except for an index
// made over a mapping its caller has already checked (open_archive_mapping),
// whose every byte, data included, comes from that mapping.
//
// Diagnostics are lines on standard output beginning with "arclite: ".
// Only single-disk archives without the 64-bit extensions, printable ASCII
// names, MS-DOS or Unix hosts and the stored and deflated methods are
// handled; offsets and lengths are 32-bit (archives up to 2 GiB). A stored
// entry's two lengths must agree.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include "arclite/DirUtil.h"
#include "arclite/Zip/Hash.h"

// A name inside the mapping: not NUL-terminated.
struct CountedString {
  unsigned length;
  const char* str;
};

struct MappedFile {
  void* addr;          // first byte of the requested range
  size_t length;       // its length
  void* base_addr;     // what unmap_file releases
  size_t base_length;
};

enum { STORED = 0, DEFLATED = 8 };

struct ArchiveEntry {
  CountedString name;
  int32_t data_offset;  // file offset of the first data byte
  uint32_t compressed_length;
  uint32_t uncompressed_length;
  int compression_method;
  uint32_t mod_time;  // MS-DOS time in the low half, date in the high half
  uint32_t crc32;
  int version_made_by;  // high byte: the host system
  uint32_t external_attributes;  // Unix archives: the mode in the high half
};

struct ArchiveIndex {
  int fd;  // -1 when closed
  unsigned entry_count;
  ArchiveEntry* entries;  // sorted by name
  NameHashTable* name_table;  // holds pointers into `entries`; frees none
  MappedFile mapping;
  bool data_in_mapping;  // entry data is taken from `mapping`, not read through `fd`
};

// 0; the positive errno of a failed open (-1 when errno is 0); -1 otherwise.
// On failure the index is left closed.
int open_archive(const char* path, ArchiveIndex* archive);
// The same on an open descriptor (`path` names it in messages), which the
// index takes over: closed with the index, or at once on failure. 0, or -1.
int open_archive_fd(int fd, const char* path, ArchiveIndex* archive);
// The same over `map`, a whole-file mapping of `fd` the caller has made (and
// checked, say hashed): the index takes over both, parses the mapping in
// place and takes entry data from it, so nothing it yields is read again.
// 0, or -1 with both released (and `map` emptied).
int open_archive_mapping(int fd, MappedFile* map, const char* path, ArchiveIndex* archive);
void close_archive(ArchiveIndex* archive);
bool parseZipArchive(ArchiveIndex* archive, const MappedFile* map);

int map_file(int fd, MappedFile* out);
void unmap_file(MappedFile* map);
int file_extent(int fd, off_t* start, size_t* length);

bool validate_entry_name(const char* name, unsigned length);

// ---- lookup --------------------------------------------------------------------

unsigned entry_name_hash(const char* name, unsigned length);
int name_table_size_for(unsigned entry_count);
// Exact, case-sensitive match of a NUL-terminated full name; null if absent.
const ArchiveEntry* find_entry(const ArchiveIndex* archive, const char* name);

// ---- extraction ----------------------------------------------------------------

// Receives successive pieces (at most 32768 bytes each, valid only during the
// call); false stops the extraction with failure.
typedef bool (*EntrySink)(const unsigned char* data, unsigned length, void* cookie);

// Feeds the entry's uncompressed data to `sink`; the descriptor's position
// is the same afterwards (an index with its data in the mapping does not use
// the descriptor at all). The CRC is not checked (see verify_entry_crc).
// Never more than the entry's uncompressed_length reaches the sink: a
// deflate stream that gives more fails as soon as it does.
bool process_entry(const ArchiveIndex* archive, const ArchiveEntry* entry, EntrySink sink,
                   void* cookie);
// The first `length` bytes of the entry (all of it when it is shorter), then
// a quiet stop: true when they all reached the sink.
bool process_entry_head(const ArchiveIndex* archive, const ArchiveEntry* entry, uint32_t length,
                        EntrySink sink, void* cookie);
bool extract_entry_to_fd(const ArchiveIndex* archive, const ArchiveEntry* entry, int fd);
bool extract_entry_to_buffer(const ArchiveIndex* archive, const ArchiveEntry* entry,
                             unsigned char* buffer, unsigned size);
// `buffer` holds uncompressed_length bytes, all of which must be produced.
bool extract_entry_to_memory(const ArchiveIndex* archive, const ArchiveEntry* entry,
                             unsigned char* buffer);
bool verify_entry_crc(const ArchiveIndex* archive, const ArchiveEntry* entry);

enum {
  kPlainFilesOnly = 1,  // no directories; symlink entries become plain files
  kListOnly = 2,        // write nothing, only report the target paths
};

bool entry_is_symlink(const ArchiveEntry* entry);

// Writes the archive's subtree `zipDir` (relative; "" for everything) below
// `targetDir` (absolute). Nothing is written outside `targetDir`: entries
// with ".." components are refused, and nothing is written through a
// symbolic link that the same call created.
bool mzExtractRecursive(const ArchiveIndex* archive, const char* zipDir, const char* targetDir,
                        int flags, const timestamp* times,
                        void (*callback)(const char* path, void* cookie), void* cookie);
