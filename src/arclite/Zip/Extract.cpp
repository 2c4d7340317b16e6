// Reading entry data: the stored and deflated paths in pieces of 32 KiB,
// read through the descriptor or copied from the mapping into fixed
// buffers, and the descriptor, buffer and CRC sinks.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include "arclite/Zip/Zip.h"
#include "platform/platform.h"

namespace {

// Largest length a sink gets in one call, and the size of the stack buffers in both loops below;
// process_deflated holds two, so 64 KiB of stack.
const unsigned PIECE = 32768;

// Where an entry's data comes from: the descriptor, at its position, or the
// mapping, at `at`.
struct DataSource {
  const ArchiveIndex* archive;
  // Advanced by take_data for a mapping only; on the descriptor path the kernel's file position
  // does this job.
  size_t at;
};

// Reads the next `count` bytes of data into `buffer`: through the
// descriptor, or copied from the mapping. Fewer (or -1) when the data is not
// all there. The file must still hold a piece when it is copied: the pages
// of a file that shrank under its mapping would fault.
ssize_t take_data(DataSource* source, unsigned char* buffer, size_t count) {
  const ArchiveIndex* archive = source->archive;
  if (!archive->data_in_mapping) return sys_read(archive->fd, buffer, count);
  struct stat st;
  // A failed fstat counts as an empty file, so the copy shrinks to nothing and the caller sees a
  // short read.
  size_t held = sys_fstat(archive->fd, &st) == 0 && st.st_size > 0 ? (size_t)st.st_size : 0;
  if (held > archive->mapping.length) held = archive->mapping.length;
  // With 100000 bytes held and `at` at 98304, 1696 are left, so a request for 32768 copies 1696
  // and the caller fails on the difference.
  size_t left = source->at < held ? held - source->at : 0;
  if (count > left) count = left;
  memcpy(buffer, (const unsigned char*)archive->mapping.addr + source->at, count);
  source->at += count;
  return (ssize_t)count;
}

// At most `limit` bytes of the data go to the sink: the entry's own length,
// or less for a look at its head (which stops quietly once it has them).
bool process_stored(DataSource* source, const ArchiveEntry* entry, uint32_t limit, EntrySink sink,
                    void* cookie) {
  unsigned char buffer[PIECE];
  uint32_t remaining = entry->compressed_length < limit ? entry->compressed_length : limit;
  while (remaining > 0) {
    size_t chunk = remaining < PIECE ? remaining : PIECE;
    ssize_t got = take_data(source, buffer, chunk);
    if (got != (ssize_t)chunk) {
      printf("arclite: Can't read %zu bytes from zip file: %ld\n", chunk, (long)got);
      return false;
    }
    if (!sink(buffer, (unsigned)chunk, cookie)) return false;
    remaining -= (uint32_t)chunk;
  }
  return true;
}

// Inflates until the stream ends, or until more than the entry's length has
// come out: a stream longer than its entry says (a zip bomb) stops there,
// and no byte past that length reaches the sink. A `limit` below the
// entry's length stops quietly once that many bytes were passed on.
bool process_deflated(DataSource* source, const ArchiveEntry* entry, uint32_t limit, EntrySink sink,
                      void* cookie) {
  unsigned char in[PIECE];
  unsigned char out[PIECE];
  z_stream stream;
  memset(&stream, 0, sizeof(stream));
  stream.data_type = Z_UNKNOWN;
  stream.next_out = out;
  stream.avail_out = PIECE;
  // Raw deflate: zip entries carry no zlib header or trailer.
  int zerr = inflateInit2(&stream, -MAX_WBITS);
  if (zerr != Z_OK) {
    if (zerr == Z_VERSION_ERROR)
      printf("arclite: Installed zlib is not compatible with linked version (%s)\n", ZLIB_VERSION);
    else
      printf("arclite: Call to inflateInit2 failed (zerr=%d)\n", zerr);
    return false;
  }

  const bool head = limit < entry->uncompressed_length;
  const uint32_t cap = head ? limit : entry->uncompressed_length;
  uint32_t passed = 0;
  bool ok = true, stopped = false, over = false;
  uint32_t unread = entry->compressed_length;
  do {
    if (stream.avail_in == 0) {
      size_t want = unread < PIECE ? unread : PIECE;
      ssize_t got = take_data(source, in, want);
      if (got != (ssize_t)want) {
        printf("arclite: inflate read failed (%ld vs %zu)\n", (long)got, want);
        ok = false;
        break;
      }
      unread -= (uint32_t)want;
      stream.next_in = in;
      stream.avail_in = (uInt)want;
    }
    zerr = inflate(&stream, Z_NO_FLUSH);
    if (zerr != Z_OK && zerr != Z_STREAM_END) {
      printf("arclite: zlib inflate call failed (zerr=%d)\n", zerr);
      ok = false;
      break;
    }
    if (stream.avail_out == 0 || (zerr == Z_STREAM_END && stream.avail_out != PIECE)) {
      uint32_t n = PIECE - stream.avail_out;
      if (n > cap - passed) {
        n = cap - passed;
        over = true;
      }
      if (n > 0 && !sink(out, n, cookie)) {
        printf("arclite: Process function elected to fail (in inflate)\n");
        ok = false;
        break;
      }
      passed += n;
      stream.next_out = out;
      stream.avail_out = PIECE;
      if (head && passed == cap) {
        stopped = true;
        break;
      }
      if (over) break;
    }
  } while (zerr == Z_OK);
  uLong produced = stream.total_out;
  inflateEnd(&stream);
  if (!ok) return false;
  if (stopped) return true;
  if (over) {
    printf("arclite: Size mismatch on inflated file (%lu or more vs %lu)\n", (unsigned long)produced,
           (unsigned long)entry->uncompressed_length);
    return false;
  }
  if (produced != entry->uncompressed_length) {
    printf("arclite: Size mismatch on inflated file (%lu vs %lu)\n", (unsigned long)produced,
           (unsigned long)entry->uncompressed_length);
    return false;
  }
  return true;
}

bool fd_sink(const unsigned char* data, unsigned length, void* cookie) {
  int fd = *(int*)cookie;
  if (sys_write_full(fd, data, length) != 0) {
    printf("arclite: Error writing %u bytes from zip file from %p: %s\n", length, (const void*)data,
           strerror(errno));
    return false;
  }
  return true;
}

// `next` goes up by what `left` goes down, so together they always mark the same end of the
// buffer.
struct BufferCookie {
  unsigned char* next;
  unsigned left;
};

bool buffer_sink(const unsigned char* data, unsigned length, void* cookie) {
  BufferCookie* buffer = (BufferCookie*)cookie;
  // Refuses the whole piece before copying any of it; earlier pieces stay in the buffer.
  if (length > buffer->left) return false;
  memcpy(buffer->next, data, length);
  buffer->next += length;
  buffer->left -= length;
  return true;
}

bool crc_sink(const unsigned char* data, unsigned length, void* cookie) {
  uLong* crc = (uLong*)cookie;
  *crc = crc32(*crc, data, length);
  return true;
}

}  // namespace

namespace {

bool process_entry_bytes(const ArchiveIndex* archive, const ArchiveEntry* entry, uint32_t limit,
                         EntrySink sink, void* cookie) {
  DataSource source = {archive, (size_t)(uint32_t)entry->data_offset};
  bool in_mapping = archive->data_in_mapping;
  off_t saved = in_mapping ? 0 : sys_lseek(archive->fd, 0, SEEK_CUR);
  bool ok = false;
  if (!in_mapping &&
      sys_lseek(archive->fd, entry->data_offset, SEEK_SET) != entry->data_offset) {
    printf("arclite: Can't seek to entry '%.*s': %s\n", (int)entry->name.length, entry->name.str,
           strerror(errno));
  } else if (entry->compression_method == STORED) {
    ok = process_stored(&source, entry, limit, sink, cookie);
  } else if (entry->compression_method == DEFLATED) {
    ok = process_deflated(&source, entry, limit, sink, cookie);
  } else {
    printf("arclite: Unsupported compression type %d for entry '%.*s'\n", entry->compression_method,
           (int)entry->name.length, entry->name.str);
  }
  if (!in_mapping) sys_lseek(archive->fd, saved, SEEK_SET);
  return ok;
}

}  // namespace

bool process_entry(const ArchiveIndex* archive, const ArchiveEntry* entry, EntrySink sink,
                   void* cookie) {
  return process_entry_bytes(archive, entry, entry->uncompressed_length, sink, cookie);
}

bool process_entry_head(const ArchiveIndex* archive, const ArchiveEntry* entry, uint32_t length,
                        EntrySink sink, void* cookie) {
  return process_entry_bytes(archive, entry, length, sink, cookie);
}

bool extract_entry_to_fd(const ArchiveIndex* archive, const ArchiveEntry* entry, int fd) {
  if (!process_entry(archive, entry, fd_sink, &fd)) {
    printf("arclite: Can't extract entry to file.\n");
    return false;
  }
  return true;
}

// `size` is a capacity: longer data fails in buffer_sink, while shorter data succeeds and the
// caller is not told how much arrived.
bool extract_entry_to_buffer(const ArchiveIndex* archive, const ArchiveEntry* entry,
                             unsigned char* buffer, unsigned size) {
  BufferCookie cookie = {buffer, size};
  if (!process_entry(archive, entry, buffer_sink, &cookie)) {
    printf("arclite: Can't extract entry to buffer.\n");
    return false;
  }
  return true;
}

bool extract_entry_to_memory(const ArchiveIndex* archive, const ArchiveEntry* entry,
                             unsigned char* buffer) {
  BufferCookie cookie = {buffer, entry->uncompressed_length};
  // Unlike extract_entry_to_buffer, this demands an exact fill: any room left means the entry gave
  // less than its recorded length.
  if (!process_entry(archive, entry, buffer_sink, &cookie) || cookie.left != 0) {
    printf("arclite: Can't extract entry to memory buffer.\n");
    return false;
  }
  return true;
}

bool verify_entry_crc(const ArchiveIndex* archive, const ArchiveEntry* entry) {
  // With a null buffer crc32 returns its starting value, which crc_sink then carries from piece to
  // piece.
  uLong crc = crc32(0L, Z_NULL, 0);
  if (!process_entry(archive, entry, crc_sink, &crc)) {
    printf("arclite: Can't calculate CRC for entry\n");
    return false;
  }
  if (crc != entry->crc32) {
    printf("arclite: CRC for entry %.*s (0x%08lx) != expected (0x%08lx)\n", (int)entry->name.length,
           entry->name.str, (unsigned long)crc, (unsigned long)entry->crc32);
    return false;
  }
  return true;
}
