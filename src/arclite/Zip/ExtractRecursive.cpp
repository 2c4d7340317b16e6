// Writing a subtree of an archive into the file system. Nothing is written
// outside the target directory: names with ".." components are refused, and
// no entry is written through a symbolic link made by the same extraction.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "arclite/Zip/Zip.h"
#include "platform/platform.h"

// Zip keeps the host system in the high byte of version_made_by, 3 being Unix, and Unix hosts put
// the file mode in the upper 16 attribute bits. Attributes of 0xA1FF0000 give mode 0xA1FF, whose
// type bits 0xA000 mean a symbolic link. The host is tested first because other systems use those
// bits differently.
bool entry_is_symlink(const ArchiveEntry* entry) {
  return (entry->version_made_by >> 8) == 3 && ((entry->external_attributes >> 16) & 0xF000) == 0xA000;
}

namespace {

bool is_directory_entry(const ArchiveEntry* entry) {
  // The length test comes first, since an empty name has no last character to read.
  return entry->name.length > 0 && entry->name.str[entry->name.length - 1] == '/';
}

bool has_dotdot_component(const char* name, unsigned length) {
  unsigned start = 0;
  // Runs one step past the last character so that the final component is checked as well; `i ==
  // length` is tested first, so name[length] is not read. In "a/.." the slash at 1 sets start to
  // 2, and at i = 4 the two characters are both dots. "a..b" and "..." pass.
  for (unsigned i = 0; i <= length; i++) {
    if (i == length || name[i] == '/') {
      if (i - start == 2 && name[start] == '.' && name[start + 1] == '.') return true;
      start = i + 1;
    }
  }
  return false;
}

// The symbolic links one extraction has created, by identity, so that no
// later entry of the same archive is written through one of them.
typedef std::vector<std::pair<dev_t, ino_t>> LinkSet;

bool is_own_link(const LinkSet& links, const char* path) {
  struct stat st;
  // lstat looks at the link itself, where stat would report what it points to. A path that does
  // not exist yet, the usual case for a new entry, is no link.
  if (sys_lstat(path, &st) != 0 || !S_ISLNK(st.st_mode)) return false;
  for (const auto& link : links)
    if (link.first == st.st_dev && link.second == st.st_ino) return true;
  return false;
}

// Returns the first component of `target` below its first `base_length`
// bytes (the target directory) that is a link this extraction made, or an
// empty string. Every prefix of the path is checked, the whole path included.
std::string own_link_on_path(const LinkSet& links, const std::string& target, size_t base_length) {
  // Spares archives without links an lstat for each component of each entry.
  if (links.empty()) return std::string();
  for (size_t i = base_length; i <= target.size(); i++) {
    // For "/out/l/f" with a base of 5, the slash at 6 gives "/out/l" and the end at 8 gives the
    // whole path. The target directory's own components are not examined.
    if (i == target.size() || (target[i] == '/' && i > base_length)) {
      std::string prefix = target.substr(0, i);
      if (is_own_link(links, prefix.c_str())) return prefix;
    }
  }
  return std::string();
}

// With `strip_last` the directories above `target` are made, without it `target` itself too.
// Directories that already exist count as success.
bool make_parents(const char* target, const timestamp* times, bool strip_last) {
  if (make_directory_tree(target, 0755, times, strip_last) == 0) return true;
  printf("arclite: Can't create containing directory for \"%s\": %s\n", target, strerror(errno));
  return false;
}

bool write_symlink(const ArchiveIndex* archive, const ArchiveEntry* entry, const char* target,
                   LinkSet* links) {
  if (entry->uncompressed_length == 0) {
    printf("arclite: Symlink entry \"%s\" has no target\n", target);
    return false;
  }
  // The length comes from the archive: bound it before allocating. No file
  // system holds a longer link text anyway.
  if (entry->uncompressed_length >= PATH_MAX) {
    printf("arclite: Symlink entry \"%s\" has a target of %u bytes\n", target,
           (unsigned)entry->uncompressed_length);
    return false;
  }
  // One byte more than the text, for the terminator that symlink needs.
  char* text = (char*)malloc((size_t)entry->uncompressed_length + 1);
  if (text == nullptr) return false;
  bool ok = false;
  if (!extract_entry_to_buffer(archive, entry, (unsigned char*)text, entry->uncompressed_length)) {
    printf("arclite: Can't read symlink target for \"%s\"\n", target);
  } else {
    text[entry->uncompressed_length] = '\0';
    if (sys_symlink(text, target) != 0) {
      printf("arclite: Can't symlink \"%s\" to \"%s\": %s\n", target, text, strerror(errno));
    } else {
      struct stat st;
      // The identity must be that of the link, hence lstat; own_link_on_path compares later
      // entries against it.
      if (sys_lstat(target, &st) == 0) links->push_back(std::make_pair(st.st_dev, st.st_ino));
      printf("arclite: Extracted symlink \"%s\" -> \"%s\"\n", target, text);
      ok = true;
    }
  }
  free(text);
  return ok;
}

bool write_file(const ArchiveIndex* archive, const ArchiveEntry* entry, const char* target,
                const timestamp* times) {
  // An existing file is emptied and rewritten in place. A new one gets 0644 less the umask; the
  // mode recorded in the archive is not applied.
  int fd = sys_open(target, O_CREAT | O_WRONLY | O_TRUNC, 0644);
  if (fd < 0) {
    printf("arclite: Can't create target file \"%s\": %s\n", target, strerror(errno));
    return false;
  }
  bool written = extract_entry_to_fd(archive, entry, fd);
  // Some file systems report a delayed write error only at close, so a failure here fails the
  // entry. The partly written file is left in place.
  if (sys_close(fd) != 0) written = false;
  if (!written) {
    printf("arclite: Error extracting \"%s\"\n", target);
    return false;
  }
  if (times != nullptr) {
    // Set after the data is written, because writing would change the modification time again.
    struct timeval tv[2] = {{times->access_time, 0}, {times->modification_time, 0}};
    if (sys_utimes(target, tv) != 0) {
      printf("arclite: Error touching \"%s\"\n", target);
      return false;
    }
  }
  printf("arclite: Extracted file \"%s\"\n", target);
  return true;
}

// Writes one matching entry at `target`, whose first `base_length` bytes are
// the target directory.
bool write_entry(const ArchiveIndex* archive, const ArchiveEntry* entry, const char* target,
                 size_t base_length, int flags, const timestamp* times, LinkSet* links) {
  // Must come before make_parents, which would otherwise create directories through the link.
  std::string through = own_link_on_path(*links, target, base_length);
  if (!through.empty()) {
    printf("arclite: Refusing entry \"%.*s\": \"%s\" is a symlink made by this archive\n",
           (int)entry->name.length, entry->name.str, through.c_str());
    return false;
  }
  if (is_directory_entry(entry)) {
    // Skipped but still a success, so the caller's loop goes on and the callback is called for it.
    if ((flags & kPlainFilesOnly) != 0) return true;
    if (!make_parents(target, times, false)) return false;
    printf("arclite: Extracted dir \"%s\"\n", target);
    return true;
  }
  if (!make_parents(target, times, true)) return false;
  // With kPlainFilesOnly a link entry falls through to write_file and becomes a regular file
  // holding the link text.
  if (entry_is_symlink(entry) && (flags & kPlainFilesOnly) == 0)
    return write_symlink(archive, entry, target, links);
  return write_file(archive, entry, target, times);
}

}  // namespace

// Maps each entry under `zipDir` to the same relative path under `targetDir`, in index order. It
// stops at the first failure and leaves what was already written. When no entry matches, the
// result is still true.
bool mzExtractRecursive(const ArchiveIndex* archive, const char* zipDir, const char* targetDir,
                        int flags, const timestamp* times,
                        void (*callback)(const char* path, void* cookie), void* cookie) {
  if (zipDir[0] == '/') {
    printf("arclite: mzExtractRecursive(): zipDir must be a relative path.\n");
    return false;
  }
  if (targetDir[0] != '/') {
    printf("arclite: mzExtractRecursive(): targetDir must be an absolute path.\n");
    return false;
  }

  size_t dir_length = strlen(zipDir);
  char* prefix = (char*)malloc(dir_length + 2);
  if (prefix == nullptr) {
    printf("arclite: Can't allocate %d bytes for zip path\n", (int)(dir_length + 2));
    return false;
  }
  memcpy(prefix, zipDir, dir_length + 1);
  // The slash keeps the match on whole components: "lib" becomes "lib/" and does not take in
  // "library/x". An empty `zipDir` stays empty and matches every entry.
  if (dir_length > 0 && zipDir[dir_length - 1] != '/') strcat(prefix, "/");
  size_t prefix_length = strlen(prefix);

  size_t target_length = strlen(targetDir);
  // The check for a leading '/' above rules out an empty string, so this index is valid.
  bool add_slash = targetDir[target_length - 1] != '/';
  size_t base_length = target_length + (add_slash ? 1 : 0);

  char* target = nullptr;
  size_t target_capacity = 0;
  LinkSet links;
  bool ok = true;
  bool seen_match = false;
  for (unsigned i = 0; i < archive->entry_count; i++) {
    const ArchiveEntry* entry = &archive->entries[i];
    const CountedString& name = entry->name;
    if (name.length < prefix_length || memcmp(name.str, prefix, prefix_length) != 0) {
      // Names under one prefix are contiguous in the sorted array.
      if (seen_match) break;
      continue;
    }
    const char* rest = name.str + prefix_length;
    unsigned rest_length = name.length - (unsigned)prefix_length;
    // Only the part after the prefix is checked, as only that part goes into the target path.
    // Listing is refused on such names too.
    if (has_dotdot_component(rest, rest_length)) {
      printf("arclite: Refusing entry \"%.*s\": its name has a \"..\" component\n",
             (int)name.length, name.str);
      ok = false;
      break;
    }
    size_t needed = base_length + rest_length + 1;
    // The buffer is reused between entries and grows to twice the need: a base of 8 and a rest of
    // 8 need 17 bytes and allocate 34. If realloc fails, the old block is still held by `target`
    // and freed at the end.
    if (needed > target_capacity) {
      char* grown = (char*)realloc(target, needed * 2);
      if (grown == nullptr) {
        printf("arclite: Can't assemble target path for \"%.*s\"\n", (int)name.length, name.str);
        ok = false;
        break;
      }
      target = grown;
      target_capacity = needed * 2;
    }
    memcpy(target, targetDir, target_length);
    if (add_slash) target[target_length] = '/';
    memcpy(target + base_length, rest, rest_length);
    target[base_length + rest_length] = '\0';

    if ((flags & kListOnly) == 0 &&
        !write_entry(archive, entry, target, base_length, flags, times, &links)) {
      ok = false;
      break;
    }
    // The path lives in the reused buffer, so a callback that wants to keep it must copy it.
    if (callback != nullptr) callback(target, cookie);
    seen_match = true;
  }
  free(target);
  free(prefix);
  return ok;
}
