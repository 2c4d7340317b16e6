// The manifest of an update package: what the update program does, one step
// per line (docs/updates.md describes the format). Parsing checks the whole
// text before anything runs, so that a bad manifest touches nothing.
#pragma once

#include <stddef.h>
#include <stdint.h>

// The entry of the package that holds the manifest.
extern const char MANIFEST_ENTRY[];
// The first line of a manifest of this version.
extern const char MANIFEST_MAGIC[];
enum { MANIFEST_VERSION = 1 };

enum StepKind { STEP_FORMAT, STEP_MOUNT, STEP_UNMOUNT, STEP_IMAGE, STEP_TREE, STEP_DELETE, STEP_PATCH };
enum ItemKind { ITEM_DIR, ITEM_FILE, ITEM_LINK };

// One line of a tree step: a directory, a file or a symbolic link below the
// tree's target, with its owner and mode.
struct TreeItem {
  ItemKind kind;
  unsigned uid, gid;
  unsigned mode;          // permission bits (07777); links have none
  uint64_t size;          // files
  unsigned char sha1[20];  // files
  const char* path;       // relative to the tree's target; "." is the target itself
  const char* target;     // links: the link text
};

struct Step {
  StepKind kind;
  int line;           // line number in the manifest, for messages
  double share;       // of the progress bar, 0 to 1
  const char* text;   // the line shown when the step starts; may be ""
  const char* root;   // root path: the root alone, or a path inside it (tree, delete)
  const char* entry;  // image: the entry; tree: the directory of the package
  uint64_t size;      // image: bytes
  unsigned char sha1[20];  // image
  TreeItem* items;    // tree
  size_t item_count;
};

// A device check: the property `key` of the property file `file` (a root
// path) must have the value `value`.
struct PropertyCheck {
  int line;
  const char* file;
  const char* key;
  const char* value;
};

struct Manifest {
  char* text;  // the manifest, cut into the fields below
  const char* board;
  PropertyCheck* checks;
  size_t check_count;
  Step* steps;
  size_t step_count;
  TreeItem* items;  // every tree's items, in order
  size_t item_count;
};

// Parses `length` bytes of manifest text (copied). On failure writes the
// reason, with its line number, into `error` and returns false; the manifest
// is then empty. A parsed manifest is released with manifest_free.
bool manifest_parse(const char* text, size_t length, Manifest* manifest, char* error, size_t error_size);
void manifest_free(Manifest* manifest);
// The 40 hex digits of a digest, into `out` (41 bytes).
void sha1_hex(const unsigned char digest[20], char out[41]);
