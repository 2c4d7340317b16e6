// Opening an archive: the end record, the central directory walk with its
// bounds checks, the sorted binary insertion of entries and the name table.
//
// Every structure is read byte by byte as little-endian, so the mapping needs
// no alignment. All bounds are checked as offsets from the start of the
// mapping, never by forming pointers past it.
#include "arclite/Zip/Zip.h"

#include <assert.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "platform/platform.h"

namespace {

// Written as get32 yields them: the file bytes 50 4b 03 04 read as 0x04034b50.
const uint32_t LOCAL_SIGNATURE = 0x04034b50;
const uint32_t CENTRAL_SIGNATURE = 0x02014b50;
const uint32_t END_SIGNATURE = 0x06054b50;

// Lengths of the fixed parts only; names, extra fields and comments follow them and are bounded
// separately.
const size_t END_LENGTH = 22;
const size_t CENTRAL_LENGTH = 46;
const size_t LOCAL_LENGTH = 30;

const unsigned MAX_NAME_LENGTH = 4096;

const int HOST_MSDOS = 0;
const int HOST_UNIX = 3;

uint16_t get16(const unsigned char* p) { return (uint16_t)(p[0] | p[1] << 8); }
uint32_t get32(const unsigned char* p) {
  // Each byte is widened before its shift: as a plain int, a top byte of 0x80 or more shifted by
  // 24 would run into the sign bit.
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

// Unsigned byte order over the shorter length, then the shorter name first.
int compare_names(const CountedString& a, const CountedString& b) {
  unsigned common = a.length < b.length ? a.length : b.length;
  int cmp = memcmp(a.str, b.str, common);
  if (cmp != 0) return cmp;
  // "ab" against "abc" ties over 2 bytes and gives 2 - 3 = -1, so the shorter sorts first.
  // Accepted names stay below 4096 bytes, so the subtraction cannot overflow.
  return (int)a.length - (int)b.length;
}

// Where a new entry named `name` goes among the `placed` sorted entries: after
// every name that is smaller or equal, so duplicates keep directory order.
unsigned insertion_slot(const ArchiveEntry* entries, unsigned placed, const CountedString& name) {
  if (placed == 0) return 0;
  int lo = 0, hi = (int)placed - 1;
  while (lo <= hi) {
    int mid = lo + (hi - lo) / 2;
    int cmp = compare_names(entries[mid].name, name);
    if (cmp < 0) {
      lo = mid + 1;
    } else if (cmp > 0) {
      hi = mid - 1;
    } else {
      return (unsigned)mid + 1;
    }
  }
  // Without an equal name the search ends with `hi` on the last smaller one, or at -1. Placing "d"
  // among "a", "c", "e": mid 1 is smaller, mid 2 is greater, hi becomes 1 and the slot is 2.
  return (unsigned)(hi + 1);
}

// Comparison for adding, where the key is itself an entry. Lengths go first, so memcmp stays
// within both names.
int same_entry_name(const void* item, const void* key) {
  const ArchiveEntry* a = (const ArchiveEntry*)item;
  const ArchiveEntry* b = (const ArchiveEntry*)key;
  if (a->name.length != b->name.length) return (int)a->name.length - (int)b->name.length;
  return memcmp(a->name.str, b->name.str, a->name.length);
}

// Comparison for find_entry, where the key is a terminated string. The entry's name has no
// terminator, so its stored length has to be used.
int entry_has_name(const void* item, const void* key) {
  const ArchiveEntry* entry = (const ArchiveEntry*)item;
  const char* name = (const char*)key;
  size_t length = strlen(name);
  if (entry->name.length != length) return (int)entry->name.length - (int)length;
  return memcmp(entry->name.str, name, length);
}

// Drops the name table only; the entries stay for close_archive, which index_mapping calls after a
// failed parse. The pointer is cleared so the table is not freed again there.
void fail_parse(ArchiveIndex* archive) {
  hash_table_free(archive->name_table);
  archive->name_table = nullptr;
}

// Adds every entry to the name table in array order; an equal name already
// there wins, so the first of a run of duplicates is the one found.
void index_names(ArchiveIndex* archive) {
  for (unsigned i = 0; i < archive->entry_count; i++) {
    ArchiveEntry* entry = &archive->entries[i];
    // The lookup returns `entry` itself if it was stored and the earlier item if the name was
    // taken, so comparing pointers detects a duplicate. The duplicate stays in the array but is
    // not reachable by name.
    const ArchiveEntry* found = (const ArchiveEntry*)hash_table_lookup(
        archive->name_table, entry_name_hash(entry->name.str, entry->name.length), entry,
        same_entry_name, true);
    if (found != entry)
      printf("arclite: WARNING: duplicate entry '%.*s' in Zip\n", (int)found->name.length,
             found->name.str);
  }
}

}  // namespace

// Adding and finding must both use this hash, or lookups miss. "ab" gives 2 * 31 + 97 = 159, then
// 159 * 31 + 98 = 5027; longer names wrap as unsigned. The cast makes the result independent of
// whether char is signed.
unsigned entry_name_hash(const char* name, unsigned length) {
  unsigned hash = 2;
  for (unsigned i = 0; i < length; i++) hash = hash * 31 + (unsigned char)name[i];
  return hash;
}

// Keeps the load below 5/8: 10 entries ask for 17 slots. The count comes from a 16-bit field, so
// the product cannot overflow.
int name_table_size_for(unsigned entry_count) { return (int)(entry_count * 8 / 5 + 1); }

const ArchiveEntry* find_entry(const ArchiveIndex* archive, const char* name) {
  // The table is null after a failed parse and after close_archive.
  if (archive->name_table == nullptr) return nullptr;
  unsigned hash = entry_name_hash(name, (unsigned)strlen(name));
  return (const ArchiveEntry*)hash_table_lookup(archive->name_table, hash, (void*)name,
                                                entry_has_name, false);
}

bool validate_entry_name(const char* name, unsigned length) {
  if (length >= MAX_NAME_LENGTH) {
    printf("arclite: Filename too long (%d chatacters)\n", (int)length);
    return false;
  }
  for (unsigned i = 0; i < length; i++) {
    unsigned char c = (unsigned char)name[i];
    // Only printable ASCII passes. That also rules out a NUL inside a name, which find_entry could
    // never match because it measures its key with strlen.
    if (c < 0x20 || c > 0x7e) {
      printf("arclite: Filename contains invalid character '%03o'\n", c);
      return false;
    }
  }
  return true;
}

// Fills a zeroed index from the mapping. Names are not copied but point into it, so the mapping
// must live as long as the entries. On failure the caller has to release the mapping and close the
// index.
bool parseZipArchive(ArchiveIndex* archive, const MappedFile* map) {
  const unsigned char* base = (const unsigned char*)map->addr;
  const size_t length = map->length;
  if (length < END_LENGTH) return false;  // not even an end record
  uint32_t first = get32(base);
  if (first == END_SIGNATURE) {
    printf("arclite: Found Zip archive, but it looks empty\n");
    return false;
  }
  if (first != LOCAL_SIGNATURE) return false;

  // The end record nearest the end of the file wins; there is no window.
  const unsigned char* end = nullptr;
  // The decrement happens in the test, so the first offset tried is length - 22 and the last is 0,
  // without an unsigned counter going below zero. Every offset tried leaves room for a whole end
  // record, which covers the field reads below.
  for (size_t at = length - END_LENGTH + 1; at-- > 0;) {
    if (get32(base + at) == END_SIGNATURE) {
      end = base + at;
      break;
    }
  }
  if (end == nullptr) {
    printf("arclite: Could not find end-of-central-directory in Zip\n");
    return false;
  }

  unsigned count = get16(end + 8);
  uint32_t directory = get32(end + 16);
  if (count == 0 || directory >= length) {
    printf("arclite: Invalid entries=%u offset=%u (len=%zu)\n", count, (unsigned)directory, length);
    return false;
  }

  archive->entry_count = count;
  archive->entries = (ArchiveEntry*)calloc(count, sizeof(ArchiveEntry));
  archive->name_table = hash_table_create(name_table_size_for(count), nullptr);
  if (archive->entries == nullptr || archive->name_table == nullptr) {
    fail_parse(archive);
    return false;
  }

  size_t h = directory;
  for (unsigned i = 0; i < count; i++) {
    // Checked before any field is read: with a length of 1000, a header at 954 just fits and one
    // at 955 does not.
    if (h + CENTRAL_LENGTH > length) {
      printf("arclite: Ran off the end (at %d)\n", (int)i);
      return fail_parse(archive), false;
    }
    const unsigned char* header = base + h;
    if (get32(header) != CENTRAL_SIGNATURE) {
      printf("arclite: Missed a central dir sig (at %d)\n", (int)i);
      return fail_parse(archive), false;
    }
    unsigned name_length = get16(header + 28);
    unsigned extra_length = get16(header + 30);
    unsigned comment_length = get16(header + 32);
    uint32_t local_offset = get32(header + 42);
    if (h + CENTRAL_LENGTH + name_length > length) {
      printf("arclite: Filename ran off the end (at %d)\n", (int)i);
      return fail_parse(archive), false;
    }
    const char* name = (const char*)header + CENTRAL_LENGTH;
    if (!validate_entry_name(name, name_length)) {
      printf("arclite: Invalid filename (at %d)\n", (int)i);
      return fail_parse(archive), false;
    }

    CountedString counted = {name_length, name};
    unsigned target = insertion_slot(archive->entries, i, counted);
    assert(target <= i);
    // Still holds where NDEBUG removes the assert; a larger target would make i - target wrap to a
    // huge move.
    if (target > i) abort();
    // Slots 0 to i - 1 are filled and slot i is free, so the tail can shift by one. With i = 5 and
    // target = 2, entries 2, 3 and 4 move to 3, 4 and 5.
    memmove(&archive->entries[target + 1], &archive->entries[target],
            (i - target) * sizeof(ArchiveEntry));
    ArchiveEntry* entry = &archive->entries[target];
    // The slot may still hold the bytes of the entry just moved up.
    memset(entry, 0, sizeof(*entry));
    entry->name = counted;
    entry->compressed_length = get32(header + 20);
    entry->uncompressed_length = get32(header + 24);
    entry->compression_method = get16(header + 10);
    entry->mod_time = get32(header + 12);
    entry->crc32 = get32(header + 16);
    entry->version_made_by = get16(header + 4);
    entry->external_attributes = get32(header + 38);

    // The high byte names the host system: 0x0314 gives 3, which is accepted.
    int host = entry->version_made_by >> 8;
    if (host != HOST_MSDOS && host != HOST_UNIX) {
      printf("arclite: Incompatible \"version made by\": 0x%02x (at %d)\n", host, (int)i);
      return fail_parse(archive), false;
    }
    // Matters for 32-bit addresses, where base 0xb0000000 plus offset 0x60000000 would wrap to
    // 0x10000000.
    if ((uintptr_t)base + local_offset < (uintptr_t)base) {
      printf("arclite: Integer overflow adding in parseZipArchive\n");
      return fail_parse(archive), false;
    }
    // Widened to 64 bits so that an offset near 4 GiB cannot wrap past the check where size_t has
    // 32 bits.
    if ((uint64_t)local_offset + LOCAL_LENGTH > length) {
      printf("arclite: Bad offset to local header: %u (at %d)\n", (unsigned)local_offset, (int)i);
      return fail_parse(archive), false;
    }
    const unsigned char* local = base + local_offset;
    if (get32(local) != LOCAL_SIGNATURE) {
      printf("arclite: Missed a local header sig (at %d)\n", (int)i);
      return fail_parse(archive), false;
    }
    // The local header's own lengths decide where the data starts.
    int64_t data_offset =
        (int64_t)local_offset + (int64_t)LOCAL_LENGTH + get16(local + 26) + get16(local + 28);
    // A local header at 100 with an 8-byte name and 4 extra bytes puts the data at 142; 50
    // compressed bytes then end at 192, which the mapping must reach.
    int64_t data_end = data_offset + entry->compressed_length;
    // data_offset is kept in 32 signed bits, so this must come before the narrowing cast below.
    if (data_end > INT32_MAX) {
      printf("arclite: Integer overflow adding in parseZipArchive\n");
      return fail_parse(archive), false;
    }
    if ((uint64_t)data_end > length) {
      printf("arclite: Data ran off the end (at %d)\n", (int)i);
      return fail_parse(archive), false;
    }
    // A stored entry is its own data: two lengths that differ leave no
    // telling which one a reader would follow.
    if (entry->compression_method == STORED && entry->compressed_length != entry->uncompressed_length) {
      printf("arclite: Stored entry with %u bytes of data and %u uncompressed (at %d)\n",
             (unsigned)entry->compressed_length, (unsigned)entry->uncompressed_length, (int)i);
      return fail_parse(archive), false;
    }
    entry->data_offset = (int32_t)data_offset;
    // Steps by the central header's own lengths, not the local ones. A step past the end is caught
    // by the check at the top of the next round.
    h += CENTRAL_LENGTH + name_length + extra_length + comment_length;
  }

  // Must wait until the last insertion: the table holds pointers into the array, and a later
  // memmove would put other entries under them.
  index_names(archive);
  return true;
}

int open_archive(const char* path, ArchiveIndex* archive) {
  memset(archive, 0, sizeof(*archive));
  int fd = sys_open(path, O_RDONLY);
  if (fd < 0) {
    int err = errno != 0 ? errno : -1;
    // The memset left 0 here, a valid descriptor that a later close_archive would close.
    archive->fd = -1;
    return err;
  }
  return open_archive_fd(fd, path, archive);
}

namespace {

// Parses the mapping `local` of the index's descriptor and keeps it; on
// failure releases the mapping and closes the index.
int index_mapping(ArchiveIndex* archive, MappedFile* local, bool data_in_mapping) {
  if (local->length < END_LENGTH || !parseZipArchive(archive, local)) {
    // The index does not hold the mapping yet, so close_archive would not release it; it is
    // unmapped here.
    unmap_file(local);
    close_archive(archive);
    return -1;
  }
  archive->mapping = *local;
  archive->data_in_mapping = data_in_mapping;
  return 0;
}

}  // namespace

// Takes over `fd`, which is closed on failure as well. Entry data is later read through the
// descriptor, while the mapping serves the directory and names.
int open_archive_fd(int fd, const char* path, ArchiveIndex* archive) {
  memset(archive, 0, sizeof(*archive));
  archive->fd = fd;
  MappedFile local;
  memset(&local, 0, sizeof(local));
  // map_file maps from the current position, and the archive's offsets count from the start of the
  // file.
  if (sys_lseek(fd, 0, SEEK_SET) != 0 || map_file(fd, &local) != 0) {
    printf("arclite: Map of '%s' failed\n", path);
    close_archive(archive);
    return -1;
  }
  return index_mapping(archive, &local, false);
}

int open_archive_mapping(int fd, MappedFile* map, const char* path, ArchiveIndex* archive) {
  memset(archive, 0, sizeof(*archive));
  archive->fd = fd;
  MappedFile local = *map;
  // The mapping now belongs to this call, even if it fails; with the caller's copy zeroed,
  // unmap_file on it does nothing.
  memset(map, 0, sizeof(*map));
  if (local.addr == nullptr) {
    printf("arclite: Map of '%s' failed\n", path);
    close_archive(archive);
    return -1;
  }
  return index_mapping(archive, &local, true);
}

void close_archive(ArchiveIndex* archive) {
  if (archive->fd >= 0) sys_close(archive->fd);
  if (archive->mapping.addr != nullptr) unmap_file(&archive->mapping);
  free(archive->entries);
  hash_table_free(archive->name_table);
  // Keeps a second call from closing a descriptor number that may since have been reused.
  archive->fd = -1;
  archive->entries = nullptr;
  archive->name_table = nullptr;
  // unmap_file resets only the base fields, while the test above looks at `addr`.
  archive->mapping.addr = nullptr;
  archive->entry_count = 0;
  archive->data_in_mapping = false;
}
