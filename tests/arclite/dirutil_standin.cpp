// Directory creation for these tests while the archive reader's directory
// utilities are not in the tree; built only when src/arclite/DirUtil.cpp is
// absent.
#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <string>

#include "arclite/DirUtil.h"
#include "platform/platform.h"

int make_directory_tree(const char* path, mode_t mode, const timestamp* times, bool strip_last) {
  std::string p = path;
  if (p.empty()) return errno = ENOENT, -1;
  if (strip_last) {
    size_t slash = p.rfind('/');
    if (slash == std::string::npos || slash == 0) return errno = ENOENT, -1;
    p.resize(slash + 1);
  } else {
    p += "/";
  }
  for (size_t i = 1; i < p.size(); i++) {
    if (p[i] != '/' || p[i - 1] == '/') continue;
    std::string part = p.substr(0, i);
    struct stat st;
    if (sys_stat(part.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return errno = ENOTDIR, -1;
      continue;
    }
    if (errno != ENOENT || sys_mkdir(part.c_str(), mode) != 0) return -1;
    if (times != nullptr) {
      struct timeval tv[2] = {{times->access_time, 0}, {times->modification_time, 0}};
      if (sys_utimes(part.c_str(), tv) != 0) return -1;
    }
  }
  return 0;
}
