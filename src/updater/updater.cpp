// The update program's run: arguments, the package and its manifest, the
// device checks, then the steps in order.
#include "updater/updater.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "arclite/Zip/Zip.h"
#include "platform/platform.h"
#include "screen/screen.h"
#include "updater/manifest.h"
#include "updater/steps.h"
#include "updater/ui.h"
#include "volumes/roots.h"

#ifndef UPDATER_BOARD
#define UPDATER_BOARD "emmc"
#endif
const char UPDATER_BOARD_NAME[] = UPDATER_BOARD;

namespace {

const char PROTOCOL_VERSION[] = "3";
const unsigned MANIFEST_MAX = 16 << 20;
const size_t PROPERTY_FILE_MAX = 64 << 10;

bool load_manifest(const ArchiveIndex* package, Manifest* manifest) {
  const ArchiveEntry* entry = find_entry(package, MANIFEST_ENTRY);
  if (entry == nullptr) {
    ui_error("The package has no %s", MANIFEST_ENTRY);
    return false;
  }
  if (entry->uncompressed_length > MANIFEST_MAX) {
    ui_error("%s is too large (%u bytes)", MANIFEST_ENTRY, entry->uncompressed_length);
    return false;
  }
  unsigned char* text = static_cast<unsigned char*>(malloc(entry->uncompressed_length + 1));
  if (text == nullptr || !extract_entry_to_memory(package, entry, text)) {
    ui_error("Can't read %s", MANIFEST_ENTRY);
    free(text);
    return false;
  }
  char why[256];
  bool ok = manifest_parse(reinterpret_cast<char*>(text), entry->uncompressed_length, manifest, why, sizeof(why));
  free(text);
  if (!ok) ui_error("Bad manifest: %s", why);
  return ok;
}

// The value of `key` in a file of "key=value" lines, into `value`.
bool property_value(const char* text, const char* key, char* value, size_t size) {
  size_t klen = strlen(key);
  for (const char* line = text; line != nullptr && *line != '\0';) {
    const char* end = strchr(line, '\n');
    size_t len = end != nullptr ? size_t(end - line) : strlen(line);
    if (len > klen && strncmp(line, key, klen) == 0 && line[klen] == '=') {
      size_t vlen = len - klen - 1;
      if (vlen > 0 && line[klen + 1 + vlen - 1] == '\r') vlen--;
      snprintf(value, size, "%.*s", int(vlen), line + klen + 1);
      return true;
    }
    line = end != nullptr ? end + 1 : nullptr;
  }
  return false;
}

// Is the package for this device? Nothing is written before the answer
// (mounting a root to read its property file writes nothing the package
// brings).
bool device_matches(const Manifest* m) {
  if (strcmp(m->board, UPDATER_BOARD_NAME) != 0) {
    ui_error("This package is for the \"%s\" board; this phone is a \"%s\"", m->board, UPDATER_BOARD_NAME);
    return false;
  }
  for (size_t i = 0; i < m->check_count; i++) {
    const PropertyCheck* c = &m->checks[i];
    bool was_mounted = root_path_mounted(c->file) == 1;
    char path[4096];
    static char text[PROPERTY_FILE_MAX + 1];
    ssize_t n = -1;
    if (mount_root_path(c->file) == 0 && root_path_to_fs_path(c->file, path, sizeof(path)) != nullptr) {
      int fd = sys_open(path, O_RDONLY);
      if (fd >= 0) {
        n = sys_read(fd, text, PROPERTY_FILE_MAX);
        sys_close(fd);
      }
    }
    if (!was_mounted) unmount_root_path(c->file);
    char value[256];
    if (n < 0) {
      ui_error("Can't read %s to check %s", c->file, c->key);
      return false;
    }
    text[n] = '\0';
    if (!property_value(text, c->key, value, sizeof(value))) {
      ui_error("This package is for a phone whose %s is \"%s\"; %s has no %s", c->key, c->value, c->file, c->key);
      return false;
    }
    if (strcmp(value, c->value) != 0) {
      ui_error("This package is for a phone whose %s is \"%s\"; this one's is \"%s\"", c->key, c->value, value);
      return false;
    }
  }
  return true;
}

bool entry_present(const ArchiveIndex* package, const char* name, uint64_t size, int line) {
  const ArchiveEntry* entry = find_entry(package, name);
  if (entry == nullptr) {
    ui_error("Manifest line %d: the package has no %s", line, name);
    return false;
  }
  if (entry->uncompressed_length != size) {
    ui_error("Manifest line %d: %s has %u bytes in the package, the manifest says %llu", line, name,
             entry->uncompressed_length, (unsigned long long)size);
    return false;
  }
  return true;
}

// Everything the steps need is there before the first one runs.
bool steps_runnable(const ArchiveIndex* package, const Manifest* m) {
  for (size_t i = 0; i < m->step_count; i++) {
    const Step* s = &m->steps[i];
    const unsigned needs = s->type->needs;
    const RootEntry* root = root_entry_for_path(s->root);
    if (root == nullptr) {
      ui_error("Manifest line %d: this phone has no root %s", s->line, s->root);
      return false;
    }
    if ((needs & NEEDS_PARTITION) != 0 && root->source != g_emmc_device && root->source != g_mtd_device) {
      ui_error("Manifest line %d: %s is no eMMC or flash partition", s->line, s->root);
      return false;
    }
    if ((needs & NEEDS_ENTRY) != 0 && !entry_present(package, s->entry, s->size, s->line)) return false;
    if ((needs & NEEDS_FILE_SYSTEM) != 0 && root->mount_dir == nullptr) {
      ui_error("Manifest line %d: %s has no file system to mount", s->line, s->root);
      return false;
    }
    if (s->type->check != nullptr && !s->type->check(package, s)) return false;
    for (size_t j = 0; j < s->item_count; j++) {
      const TreeItem* item = &s->items[j];
      if (item->kind != ITEM_FILE) continue;
      char name[4096];
      int n = snprintf(name, sizeof(name), "%s/%s", s->entry, item->path);
      if (n < 0 || size_t(n) >= sizeof(name) || !entry_present(package, name, item->size, s->line)) {
        if (n < 0 || size_t(n) >= sizeof(name)) ui_error("Manifest line %d: path too long", s->line);
        return false;
      }
    }
  }
  return true;
}

int run(const char* package_path) {
  ArchiveIndex package;
  int r = open_archive(package_path, &package);
  if (r != 0) {
    ui_error("Can't open the package %s (%s)", package_path, r > 0 ? strerror(r) : "bad");
    return UPDATE_BAD_PACKAGE;
  }
  Manifest m;
  int status = UPDATE_BAD_PACKAGE;
  if (load_manifest(&package, &m)) {
    if (!device_matches(&m)) {
      status = UPDATE_WRONG_DEVICE;
    } else if (steps_runnable(&package, &m)) {
      status = UPDATE_OK;
      for (size_t i = 0; i < m.step_count && status == UPDATE_OK; i++) {
        const Step* s = &m.steps[i];
        if (s->text[0] != '\0') {
          ui_say("%s", s->text);
        } else {
          ui_say(s->type->default_text, s->root);
        }
        ui_begin_segment(s->share);
        if (s->type->run(&package, s) != 0) {
          status = UPDATE_STEP_FAILED;
        } else {
          ui_segment_progress(1, 1);
        }
      }
      sys_sync();
      if (status == UPDATE_OK) ui_say("Update complete.");
    }
    manifest_free(&m);
  }
  close_archive(&package);
  return status;
}

}  // namespace

int updater_main(int argc, char** argv) {
  ui_set_pipe(-1);
  screen_set_print_sink(ui_print_text);
  char* end = nullptr;
  long fd = argc == 4 ? strtol(argv[2], &end, 10) : -1;
  if (argc != 4 || end == argv[2] || *end != '\0' || fd < 0 || fd > 1 << 20) {
    fprintf(stderr, "usage: %s 3 PIPE_FD PACKAGE (the recovery starts this program)\n", argc > 0 ? argv[0] : "update-binary");
    return UPDATE_BAD_PACKAGE;
  }
  ui_set_pipe(int(fd));
  if (strcmp(argv[1], PROTOCOL_VERSION) != 0) {
    ui_error("Recovery protocol %s; this update program speaks %s", argv[1], PROTOCOL_VERSION);
    return UPDATE_BAD_PACKAGE;
  }
  fprintf(stderr, "I:update program for the %s board, package %s\n", UPDATER_BOARD_NAME, argv[3]);
  return run(argv[3]);
}
