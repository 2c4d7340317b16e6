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

enum ItemKind { ITEM_DIR, ITEM_FILE, ITEM_LINK };

struct ArchiveIndex;
struct Step;

// The fields that follow a step's word and share, in the order the row
// lists them; each names where it goes in the Step.
enum StepField {
  FIELD_END = 0,
  FIELD_ROOT,         // root: a root alone ("SYSTEM:")
  FIELD_ROOT_PATH,    // root: a path inside a root ("SYSTEM:app/old.apk")
  FIELD_TARGET,       // root: a root, or a path inside it ("DATA:" or "DATA:apps")
  FIELD_ENTRY,        // entry: an entry of the package
  FIELD_PACKAGE_DIR,  // entry: a directory of the package
  FIELD_SIZE,         // size: bytes
  FIELD_SHA1,         // sha1: 40 hex digits
};
enum { STEP_FIELDS_MAX = 6 };

// What a step needs of the phone and the package, checked before the first
// step runs (besides a root of the phone's table, which every step needs).
enum StepNeeds {
  NEEDS_FILE_SYSTEM = 1 << 0,  // the root has a file system to mount
  NEEDS_PARTITION = 1 << 1,    // the root is an eMMC or flash partition
  NEEDS_ENTRY = 1 << 2,        // the entry is in the package with `size` bytes
  TAKES_ITEMS = 1 << 3,        // item lines follow; each file's entry is needed
  NEEDS_FORMAT = 1 << 4,       // the root is one the program formats
};

// One kind of step: a row of the table in steps.cpp. A new kind of step is
// a row there and its runner.
struct StepType {
  const char* word;                      // the manifest's keyword
  StepField fields[STEP_FIELDS_MAX];     // after the share; FIELD_END ends them
  unsigned needs;                        // StepNeeds
  const char* default_text;              // shown when the line has none; %s: the root
  // 0 when the step is done, -1 after an "E:" line.
  int (*run)(const ArchiveIndex* package, const Step* step);
  // Checks of its own before the first step runs, or null: false after an
  // "E:" line.
  bool (*check)(const ArchiveIndex* package, const Step* step);
};

// The step of a manifest keyword, or null.
const StepType* step_type_for_word(const char* word);

// One line of a tree step: a directory, a file or a symbolic link below the
// tree's target, with its owner and mode.
struct TreeItem {
  ItemKind kind;
  int line;               // in the manifest, for messages
  unsigned uid, gid;
  unsigned mode;          // permission bits (07777); links have none
  uint64_t size;          // files
  unsigned char sha1[20];  // files
  const char* path;       // relative to the tree's target; "." is the target itself
  const char* target;     // links: the link text
};

struct Step {
  const StepType* type;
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
// The trees' paths are checked together: no path is given twice (two
// directory lines of one folder aside), and none lies below a file or a
// link of the manifest, where it would be written through that link.
bool manifest_parse(const char* text, size_t length, Manifest* manifest, char* error, size_t error_size);
void manifest_free(Manifest* manifest);
// The 40 hex digits of a digest, into `out` (41 bytes).
void sha1_hex(const unsigned char digest[20], char out[41]);
