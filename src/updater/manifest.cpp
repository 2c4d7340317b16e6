// Parsing the manifest: a line-based text, checked whole before any step
// runs.
#include "updater/manifest.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// Turns manifest text into a Manifest of property checks, steps and tree items, or into one error
// message and an empty Manifest. manifest_parse copies the text and cuts it in place; parse_line
// sends each line after the first to parse_step or parse_item, or handles it itself. The strings
// in the result point into that one copy, so they live as long as m->text. A Parser carries the
// line number, the running sum of shares and the tree that item lines currently join. Once all
// lines are read, check_tree_paths compares the items of all trees with each other.
const char MANIFEST_ENTRY[] = "META-INF/com/quokka/halcyon/update-manifest";
const char MANIFEST_MAGIC[] = "quokka-update";

namespace {

// Room for the share plus STEP_FIELDS_MAX fields, 7 in all, with one to spare. A file line, the
// longest item, splits into 6.
const size_t MAX_FIELDS = STEP_FIELDS_MAX + 2;

struct Parser {
  Manifest* m;
  int line;
  char* error;
  size_t error_size;
  double shares;
  Step* tree;  // the tree step the item lines belong to
};

bool fail(Parser* p, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Returns false in every case, so a caller can write `return fail(...)`. If the buffer can't hold
// even the line prefix, the message ends there, cut short.
bool fail(Parser* p, const char* format, ...) {
  int n = snprintf(p->error, p->error_size, "line %d: ", p->line);
  if (n < 0 || size_t(n) >= p->error_size) return false;
  va_list ap;
  va_start(ap, format);
  vsnprintf(p->error + n, p->error_size - size_t(n), format, ap);
  va_end(ap);
  return false;
}

// Splits off up to `want` space-separated fields; `*rest` is what follows
// them, leading spaces skipped ("" when nothing follows).
size_t split(char* s, char** fields, size_t want, char** rest) {
  // Cuts in place: the space after each field becomes a NUL. With want 3, "0 2000 link my target"
  // gives "0", "2000", "link" and the rest "my target", its inner space kept. With too few words
  // the count is lower and the remaining entries of `fields` stay unset, so callers compare the
  // count first.
  size_t n = 0;
  while (n < want) {
    while (*s == ' ') s++;
    if (*s == '\0') break;
    fields[n++] = s;
    while (*s != ' ' && *s != '\0') s++;
    if (*s == ' ') *s++ = '\0';
  }
  while (*s == ' ') s++;
  *rest = s;
  return n;
}

bool printable(const char* s) {
  // Bytes from 0x80 up are refused whether char is signed (they are negative, so below 0x20) or
  // unsigned (above 0x7e).
  for (; *s != '\0'; s++)
    if (*s < 0x20 || *s > 0x7e) return false;
  return true;
}

// A relative path: no leading '/', no empty, "." or ".." component ("." alone
// only where `dot_ok`).
bool relative_path_ok(const char* s, bool dot_ok) {
  if (dot_ok && strcmp(s, ".") == 0) return true;
  if (*s == '\0' || *s == '/' || !printable(s)) return false;
  const char* c = s;
  // Takes one component per round. "app/../etc" passes "app" and fails at ".."; "etc/" fails too,
  // because an empty component follows its last slash.
  while (true) {
    const char* end = strchr(c, '/');
    size_t len = end != nullptr ? size_t(end - c) : strlen(c);
    if (len == 0 || (len == 1 && c[0] == '.') || (len == 2 && c[0] == '.' && c[1] == '.')) return false;
    if (end == nullptr) return true;
    c = end + 1;
  }
}

// "NAME:" alone, or with a relative path after the colon when `path_ok`
// ("SYSTEM:etc"); a path is required when `path_required`.
bool root_path_ok(const char* s, bool path_ok, bool path_required) {
  const char* colon = strchr(s, ':');
  // The first colon ends the root's name, so ":etc" has no name and is refused, while a later
  // colon belongs to the path. Only the shape is checked here, not whether such a root exists.
  if (colon == nullptr || colon == s || !printable(s)) return false;
  if (colon[1] == '\0') return !path_required;
  return path_ok && relative_path_ok(colon + 1, false);
}

bool parse_u64(const char* s, uint64_t max, uint64_t* out, int base = 10) {
  // strtoull would take a sign or leading spaces, wrapping "-1" to the largest value, and would
  // read "" as 0; all are refused beforehand. Overflow shows only in errno, which is therefore
  // cleared first.
  if (*s == '\0' || *s == '-' || *s == '+' || *s == ' ') return false;
  errno = 0;
  char* end;
  unsigned long long v = strtoull(s, &end, base);
  if (errno != 0 || *end != '\0' || v > max) return false;
  *out = v;
  return true;
}

bool parse_sha1(const char* s, unsigned char out[20]) {
  // The exact length keeps the index 2 * i + j below inside the string. Each pair of digits makes
  // one byte: "a3" is 10 * 16 + 3 = 163.
  if (strlen(s) != 40) return false;
  for (int i = 0; i < 20; i++) {
    unsigned v = 0;
    for (int j = 0; j < 2; j++) {
      char c = s[2 * i + j];
      int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (d < 0) return false;
      v = v * 16 + unsigned(d);
    }
    out[i] = (unsigned char)v;
  }
  return true;
}

bool parse_share(Parser* p, const char* s, double* out) {
  errno = 0;
  char* end;
  double v = strtod(s, &end);
  // Written as a negated range so that "nan", which strtod accepts, fails as well: comparisons
  // with it are false.
  if (*s == '\0' || errno != 0 || *end != '\0' || !(v >= 0.0 && v <= 1.0))
    return fail(p, "bad progress share \"%s\" (a number from 0 to 1)", s);
  p->shares += v;
  // Decimal shares such as 0.1 have no exact double, so shares that total 1 on paper can sum to
  // slightly more; the margin lets them through.
  if (p->shares > 1.0 + 1e-6) return fail(p, "the progress shares add up to more than 1");
  *out = v;
  return true;
}

bool parse_owner(Parser* p, char** f, TreeItem* item) {
  uint64_t uid, gid;
  // The bound leaves out 4294967295, which as a 32-bit id is the -1 that chown takes as "leave
  // unchanged".
  if (!parse_u64(f[0], 0xfffffffeu, &uid) || !parse_u64(f[1], 0xfffffffeu, &gid))
    return fail(p, "bad owner \"%s %s\" (decimal user and group numbers)", f[0], f[1]);
  item->uid = unsigned(uid);
  item->gid = unsigned(gid);
  return true;
}

bool parse_mode(Parser* p, const char* s, TreeItem* item) {
  uint64_t mode;
  // Base 8 is fixed, so "755" and "0755" both give 493, and a digit 8 or 9 stops the conversion
  // and is refused.
  if (!parse_u64(s, 07777, &mode, 8)) return fail(p, "bad mode \"%s\" (octal, at most 7777)", s);
  item->mode = unsigned(mode);
  return true;
}

size_t field_count(const StepType* type) {
  // A row that uses all STEP_FIELDS_MAX places has no FIELD_END, hence the bound. Shorter rows end
  // by themselves, since places left out of an initializer are 0, which is FIELD_END.
  size_t n = 0;
  while (n < STEP_FIELDS_MAX && type->fields[n] != FIELD_END) n++;
  return n;
}

// One field of a step into its place in the Step.
bool parse_field(Parser* p, StepField field, const char* f, Step* s) {
  // The three root kinds differ only in what may follow the colon, and all of them fill s->root. A
  // row should therefore hold just one of them, and one of the two kinds that fill s->entry, or
  // the later field replaces the earlier.
  switch (field) {
    case FIELD_ROOT:
      if (!root_path_ok(f, false, false)) return fail(p, "bad root \"%s\" (a root name such as SYSTEM:)", f);
      s->root = f;
      return true;
    case FIELD_ROOT_PATH:
      if (!root_path_ok(f, true, true)) return fail(p, "bad path \"%s\" (such as SYSTEM:app/old.apk)", f);
      s->root = f;
      return true;
    case FIELD_TARGET:
      if (!root_path_ok(f, true, false)) return fail(p, "bad target \"%s\" (such as SYSTEM: or SYSTEM:opt)", f);
      s->root = f;
      return true;
    case FIELD_ENTRY:
      if (!relative_path_ok(f, false)) return fail(p, "bad entry name \"%s\"", f);
      s->entry = f;
      return true;
    case FIELD_PACKAGE_DIR:
      if (!relative_path_ok(f, false)) return fail(p, "bad package directory \"%s\"", f);
      s->entry = f;
      return true;
    case FIELD_SIZE:
      if (!parse_u64(f, 0xffffffffu, &s->size)) return fail(p, "bad size \"%s\"", f);
      return true;
    case FIELD_SHA1:
      if (!parse_sha1(f, s->sha1)) return fail(p, "bad SHA-1 \"%s\" (40 hex digits)", f);
      return true;
    case FIELD_END:
      break;
  }
  // parse_step stops before FIELD_END, so this is reached only by a StepField value that has no
  // case above.
  return fail(p, "bad step row");
}

bool parse_step(Parser* p, const StepType* type, char* args) {
  const size_t fields = field_count(type);
  char* f[MAX_FIELDS];
  char* rest;
  size_t n = split(args, f, fields + 1, &rest);
  if (n != fields + 1) return fail(p, "%s needs %zu fields", type->word, fields + 1);
  // The step is filled in its final place but counted only at the end, so a line that fails leaves
  // step_count as it was.
  Step* s = &p->m->steps[p->m->step_count];
  memset(s, 0, sizeof(*s));
  s->type = type;
  s->line = p->line;
  s->text = rest;
  if (!parse_share(p, f[0], &s->share)) return false;
  for (size_t i = 0; i < fields; i++)
    if (!parse_field(p, type->fields[i], f[i + 1], s)) return false;
  bool items = (type->needs & TAKES_ITEMS) != 0;
  // The items of this tree will start at the next free place of the shared array. They stay
  // consecutive because a new step line replaces p->tree; a step that takes no items sets it to
  // null, and item lines after it are refused.
  if (items) s->items = p->m->items + p->m->item_count;
  p->tree = items ? s : nullptr;
  p->m->step_count++;
  return true;
}

bool parse_item(Parser* p, const char* word, char* args) {
  if (p->tree == nullptr) return fail(p, "%s outside a tree", word);
  TreeItem* item = &p->m->items[p->m->item_count];
  memset(item, 0, sizeof(*item));
  item->line = p->line;
  char* f[MAX_FIELDS];
  char* rest;
  if (strcmp(word, "dir") == 0) {
    item->kind = ITEM_DIR;
    if (split(args, f, 4, &rest) != 4 || *rest != '\0') return fail(p, "dir needs: user group mode path");
    if (!parse_owner(p, f, item) || !parse_mode(p, f[2], item)) return false;
    if (!relative_path_ok(f[3], true)) return fail(p, "bad path \"%s\"", f[3]);
    item->path = f[3];
  } else if (strcmp(word, "file") == 0) {
    item->kind = ITEM_FILE;
    if (split(args, f, 6, &rest) != 6 || *rest != '\0') return fail(p, "file needs: user group mode size sha1 path");
    if (!parse_owner(p, f, item) || !parse_mode(p, f[2], item)) return false;
    if (!parse_u64(f[3], 0xffffffffu, &item->size)) return fail(p, "bad size \"%s\"", f[3]);
    if (!parse_sha1(f[4], item->sha1)) return fail(p, "bad SHA-1 \"%s\" (40 hex digits)", f[4]);
    if (!relative_path_ok(f[5], false)) return fail(p, "bad path \"%s\"", f[5]);
    item->path = f[5];
  } else {
    // parse_line passes only "dir", "file" and "link", so this is the link. Its target is the rest
    // of the line, so it may contain spaces, and it is not held to the path rules: it may be
    // absolute or contain "..". The mode stays 0.
    item->kind = ITEM_LINK;
    if (split(args, f, 3, &rest) != 3 || *rest == '\0') return fail(p, "link needs: user group path target");
    if (!parse_owner(p, f, item)) return false;
    if (!relative_path_ok(f[2], false)) return fail(p, "bad path \"%s\"", f[2]);
    if (!printable(rest)) return fail(p, "bad link target");
    item->path = f[2];
    item->target = rest;
  }
  // Both counts must grow together: one finds the next free place, the other the end of this
  // tree's range.
  p->m->item_count++;
  p->tree->item_count++;
  return true;
}

bool parse_line(Parser* p, char* line) {
  char* word;
  char* rest;
  // The count is tested first because `word` is unset on a blank line. Comments leave here too,
  // before the check for control characters, so they may hold any text.
  if (split(line, &word, 1, &rest) == 0 || word[0] == '#') return true;
  if (!printable(rest)) return fail(p, "control characters in the line");
  Manifest* m = p->m;
  // Step words are looked up first, so a table row named like one of the words below would hide
  // it.
  if (const StepType* type = step_type_for_word(word)) {
    if (m->board == nullptr) return fail(p, "%s before the board line", word);
    return parse_step(p, type, rest);
  }
  if (strcmp(word, "dir") == 0 || strcmp(word, "file") == 0 || strcmp(word, "link") == 0)
    return parse_item(p, word, rest);
  if (strcmp(word, "board") == 0) {
    char* f[2];
    char* tail;
    if (m->board != nullptr) return fail(p, "a second board line");
    if (split(rest, f, 1, &tail) != 1 || *tail != '\0') return fail(p, "board needs one name");
    m->board = f[0];
    return true;
  }
  if (strcmp(word, "property") == 0) {
    if (m->step_count > 0) return fail(p, "property after the first step");
    char* f[3];
    char* tail;
    if (split(rest, f, 3, &tail) != 3 || *tail != '\0') return fail(p, "property needs: file key value");
    if (!root_path_ok(f[0], true, true)) return fail(p, "bad property file \"%s\"", f[0]);
    m->checks[m->check_count++] = PropertyCheck{p->line, f[0], f[1], f[2]};
    return true;
  }
  return fail(p, "unknown step \"%s\"", word);
}

// ---- the trees' paths, checked together -------------------------------------------

// An item by the root path it gives ("DATA:apps/bin/tool").
struct ItemPath {
  // Allocated by item_key and freed by check_tree_paths; `item` points into the manifest's array
  // and is not owned.
  char* key;
  const TreeItem* item;
};

// Reads only the keys. qsort and bsearch must share this order, or find_key would miss entries.
int compare_keys(const void* a, const void* b) {
  return strcmp(static_cast<const ItemPath*>(a)->key, static_cast<const ItemPath*>(b)->key);
}

// "ROOT:" and the target's path and the item's path, joined by '/'.
char* item_key(const Step* tree, const TreeItem* item) {
  // The colon is used unchecked, so a step type with TAKES_ITEMS needs a field that fills root.
  const char* colon = strchr(tree->root, ':');
  const char* target = colon + 1;
  while (*target == '/') target++;
  const char* path = strcmp(item->path, ".") == 0 ? "" : item->path;
  size_t root = size_t(colon - tree->root) + 1, t = strlen(target), n = strlen(path);
  // The 2 extra bytes are the joining slash and the NUL. "DATA:apps" with "bin/tool" takes 5 + 4 +
  // 8 + 2 = 19 bytes for "DATA:apps/bin/tool". A tree at "DATA:" with "apps/bin/tool" gives the
  // same key, which is how a clash between two trees is found.
  char* key = static_cast<char*>(malloc(root + t + n + 2));
  if (key == nullptr) return nullptr;
  memcpy(key, tree->root, root);
  size_t at = root;
  memcpy(key + at, target, t);
  at += t;
  if (t > 0 && n > 0) key[at++] = '/';
  memcpy(key + at, path, n);
  key[at + n] = '\0';
  return key;
}

// `keys` must be sorted already. Where a folder is listed more than once, any of its entries may
// come back; by then they are all known to be directories.
const ItemPath* find_key(const ItemPath* keys, size_t count, const char* key) {
  ItemPath probe = {const_cast<char*>(key), nullptr};
  return static_cast<const ItemPath*>(bsearch(&probe, keys, count, sizeof(ItemPath), compare_keys));
}

bool check_tree_paths(Manifest* m, char* error, size_t error_size) {
  if (m->item_count == 0) return true;
  ItemPath* keys = static_cast<ItemPath*>(calloc(m->item_count, sizeof(ItemPath)));
  size_t count = 0;
  bool ok = keys != nullptr;
  for (size_t i = 0; ok && i < m->step_count; i++) {
    const Step* s = &m->steps[i];
    for (size_t j = 0; ok && j < s->item_count; j++) {
      keys[count].item = &s->items[j];
      keys[count].key = item_key(s, &s->items[j]);
      // Counted even when the key is null, so the cleanup at the end covers exactly the entries
      // filled; freeing a null key does nothing.
      ok = keys[count++].key != nullptr;
    }
  }
  if (!ok) snprintf(error, error_size, "out of memory for the manifest");
  if (ok) qsort(keys, count, sizeof(ItemPath), compare_keys);
  // Equal keys are neighbours after the sort, and a file or link in a run of them is in some
  // neighbouring pair, so comparing pairs is enough.
  for (size_t i = 0; ok && i + 1 < count; i++) {
    const ItemPath* a = &keys[i];
    const ItemPath* b = &keys[i + 1];
    if (strcmp(a->key, b->key) == 0 && (a->item->kind != ITEM_DIR || b->item->kind != ITEM_DIR)) {
      // qsort doesn't keep equal entries in their order, so the line numbers decide which one is
      // reported as the repeat.
      const ItemPath* later = a->item->line > b->item->line ? a : b;
      const ItemPath* first = later == a ? b : a;
      snprintf(error, error_size, "line %d: %s twice (line %d has it too)", later->item->line, later->key,
               first->item->line);
      ok = false;
    }
  }
  // Every folder a path passes through, looked up: none may be a file or a link.
  for (size_t i = 0; ok && i < count; i++) {
    const char* key = keys[i].key;
    size_t length = strlen(key);
    char* folder = static_cast<char*>(malloc(length + 1));
    if (folder == nullptr) {
      snprintf(error, error_size, "out of memory for the manifest");
      ok = false;
    }
    // For "DATA:apps/bin/tool" this looks up "DATA:apps" and "DATA:apps/bin". Neighbours wouldn't
    // do here: "DATA:a-b" sorts between "DATA:a" and "DATA:a/c". The bare root is skipped, as only
    // a directory line can have it as its key. Folders that the manifest doesn't list pass.
    for (size_t at = size_t(strchr(key, ':') - key) + 1; ok && at < length; at++) {
      if (key[at] != '/') continue;
      memcpy(folder, key, at);
      folder[at] = '\0';
      const ItemPath* above = find_key(keys, count, folder);
      if (above != nullptr && above->item->kind != ITEM_DIR) {
        snprintf(error, error_size, "line %d: %s is below the %s %s (line %d)", keys[i].item->line, key,
                 above->item->kind == ITEM_LINK ? "link" : "file", folder, above->item->line);
        ok = false;
      }
    }
    free(folder);
  }
  for (size_t i = 0; i < count; i++) free(keys[i].key);
  free(keys);
  return ok;
}

}  // namespace

void sha1_hex(const unsigned char digest[20], char out[41]) {
  // Each call writes two digits and a NUL that the next call overwrites; the last NUL lands in
  // out[40].
  for (int i = 0; i < 20; i++) snprintf(out + 2 * i, 3, "%02x", digest[i]);
}

void manifest_free(Manifest* m) {
  free(m->text);
  free(m->checks);
  free(m->steps);
  free(m->items);
  // Clearing the pointers makes a second call harmless. Strings taken from the manifest earlier
  // are dangling from here on.
  memset(m, 0, sizeof(*m));
}

bool manifest_parse(const char* text, size_t length, Manifest* m, char* error, size_t error_size) {
  // Whatever `m` held is overwritten, not freed, so a manifest in use must go through
  // manifest_free first.
  memset(m, 0, sizeof(*m));
  Parser p = {m, 0, error, error_size, 0.0, nullptr};
  // The string functions below stop at a NUL and would silently ignore everything after it.
  if (memchr(text, '\0', length) != nullptr) {
    snprintf(error, error_size, "a NUL byte in the manifest");
    return false;
  }
  // One more than the newlines: "a\nb\n" counts 3, the last line being empty. A line adds at most
  // one element to one array, so arrays of this size never need to grow or be checked for room.
  size_t lines = 1;
  for (size_t i = 0; i < length; i++) lines += text[i] == '\n';
  m->text = static_cast<char*>(malloc(length + 1));
  m->checks = static_cast<PropertyCheck*>(calloc(lines, sizeof(PropertyCheck)));
  m->steps = static_cast<Step*>(calloc(lines, sizeof(Step)));
  m->items = static_cast<TreeItem*>(calloc(lines, sizeof(TreeItem)));
  if (m->text == nullptr || m->checks == nullptr || m->steps == nullptr || m->items == nullptr) {
    snprintf(error, error_size, "out of memory for the manifest");
    manifest_free(m);
    return false;
  }
  memcpy(m->text, text, length);
  m->text[length] = '\0';
  bool ok = true;
  char* line = m->text;
  for (p.line = 1; ok && line != nullptr; p.line++) {
    char* next = strchr(line, '\n');
    if (next != nullptr) *next++ = '\0';
    size_t len = strlen(line);
    // Accepts lines that end in CR LF; otherwise the CR would stick to the last field.
    if (len > 0 && line[len - 1] == '\r') line[--len] = '\0';
    if (p.line == 1) {
      char* f[3];
      char* rest;
      uint64_t version;
      if (split(line, f, 2, &rest) != 2 || strcmp(f[0], MANIFEST_MAGIC) != 0 || *rest != '\0' ||
          !parse_u64(f[1], 1000000, &version)) {
        ok = fail(&p, "not a manifest (it starts \"%s 1\")", MANIFEST_MAGIC);
      } else if (version != MANIFEST_VERSION) {
        ok = fail(&p, "manifest version %llu; this program reads version %d", (unsigned long long)version,
                  MANIFEST_VERSION);
      }
    } else {
      ok = parse_line(&p, line);
    }
    line = next;
  }
  if (ok && m->board == nullptr) {
    snprintf(error, error_size, "no board line");
    ok = false;
  }
  // Has to wait for the last line, since a later tree can clash with an earlier one.
  if (ok) ok = check_tree_paths(m, error, error_size);
  // The message survives this, because it was formatted into the caller's buffer and doesn't point
  // into the freed text.
  if (!ok) manifest_free(m);
  return ok;
}
