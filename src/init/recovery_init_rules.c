/* The ramdisk init's decisions that need no kernel (see the header). */
#include "init/recovery_init_rules.h"

/* Counted by hand because this code calls nothing from a C library. `s` must be NUL-terminated, so
   the command line and the names text, which come with a length, must not be passed here. */
static size_t text_length(const char* s) {
  size_t n = 0;
  while (s[n]) n++;
  return n;
}

static int is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
static int is_digit(char c) { return c >= '0' && c <= '9'; }

/* Module names compare "-" and "_" as one character. */
static int same_module_char(char a, char b) {
  if (a == '-') a = '_';
  if (b == '-') b = '_';
  return a == b;
}

/* Copies `n` bytes of `text` to out + *at (NUL-terminated); 0, or -1 when
 * they do not fit. */
static int append(char* out, size_t out_size, size_t* at, const char* text, size_t n) {
  /* The extra 1 is room for the NUL. A refused piece leaves out and *at as they were, so what was
     appended before is still a terminated text. */
  if (*at + n + 1 > out_size) return -1;
  for (size_t i = 0; i < n; i++) out[*at + i] = text[i];
  *at += n;
  out[*at] = '\0';
  return 0;
}

/* Walks the command line once and appends each match to `out`. For "snd-foo.ko" the name is
   "snd-foo", 7 characters; in "snd_foo.index=1" the dot stands at offset 7, and the remaining 15 -
   7 - 1 = 7 bytes, "index=1", are copied. */
int init_module_params(const char* cmdline, size_t length, const char* module_file,
                       char* out, size_t out_size) {
  if (out_size == 0) return -1;
  out[0] = '\0';
  /* The module's name: the file's last component without ".ko". */
  const char* name = module_file;
  for (const char* p = module_file; *p; p++)
    if (*p == '/') name = p + 1;
  size_t name_length = text_length(name);
  if (name_length > 3 && name[name_length - 3] == '.' && name[name_length - 2] == 'k' &&
      name[name_length - 1] == 'o')
    name_length -= 3;
  if (name_length == 0) return 0;

  size_t at = 0;
  size_t i = 0;
  while (i < length) {
    while (i < length && is_blank(cmdline[i])) i++;
    size_t start = i;
    int quoted = 0;
    /* Blanks inside double quotes do not end the word, and the quotes are copied with it. A quote
       that is never closed carries the word to the end of the command line. */
    while (i < length && (quoted || !is_blank(cmdline[i]))) {
      if (cmdline[i] == '"') quoted = !quoted;
      i++;
    }
    const char* word = cmdline + start;
    size_t word_length = i - start;
    /* At least one character must follow the dot; the length test also keeps word[name_length]
       inside the word. Asking for the dot at exactly this offset stops the module "snd" from
       taking "snd_foo.x=1". */
    if (word_length <= name_length + 1 || word[name_length] != '.') continue;
    size_t k = 0;
    while (k < name_length && same_module_char(word[k], name[k])) k++;
    if (k < name_length) continue;
    /* "MODULE.=x" names no parameter. */
    if (word[name_length + 1] == '=') continue;
    if ((at > 0 && append(out, out_size, &at, " ", 1) != 0) ||
        append(out, out_size, &at, word + name_length + 1, word_length - name_length - 1) != 0) {
      out[0] = '\0';
      return -1;
    }
  }
  return (int)at;
}

/* The event's pointers lead into `message`, so they hold only while that buffer is kept unchanged.
   After -1 some of them may already be set. When a key comes twice, the later field wins. */
int init_uevent_parse(const char* message, size_t length, struct init_uevent* event) {
  event->action = event->subsystem = event->devname = 0;
  /* The header "ACTION@DEVPATH" must be a NUL-terminated text with an "@". */
  size_t i = 0;
  int at_sign = 0;
  while (i < length && message[i]) {
    if (message[i] == '@') at_sign = 1;
    i++;
  }
  if (i == length || !at_sign) return -1;
  i++;
  while (i < length) {
    const char* field = message + i;
    size_t n = 0;
    while (i + n < length && field[n]) n++;
    if (i + n == length) break; /* an unterminated last field is not used */
    static const struct {
      const char* key;
      size_t offset;
    } keys[] = {
        {"ACTION=", offsetof(struct init_uevent, action)},
        {"SUBSYSTEM=", offsetof(struct init_uevent, subsystem)},
        {"DEVNAME=", offsetof(struct init_uevent, devname)},
    };
    for (size_t k = 0; k < sizeof(keys) / sizeof(keys[0]); k++) {
      size_t key_length = text_length(keys[k].key);
      size_t j = 0;
      while (j < key_length && j < n && field[j] == keys[k].key[j]) j++;
      /* The pointer skips the key: "DEVNAME=sda1" yields "sda1", 8 bytes in. It is written through
         the member's offset, so each member named in the table must be a const char*. */
      if (j == key_length) *(const char**)((char*)event + keys[k].offset) = field + key_length;
    }
    i += n + 1;
  }
  return event->action && event->subsystem ? 0 : -1;
}

/* A device name fit for a link: not empty, no "/", not "." or "..". */
static int plain_name(const char* name) {
  if (!name || !name[0] || (name[0] == '.' && (!name[1] || (name[1] == '.' && !name[2])))) return 0;
  for (const char* p = name; *p; p++)
    if (*p == '/') return 0;
  return 1;
}

/* Joins the three pieces. On overflow `out` is emptied, so a cut name, which could belong to
   another device, is not handed back. */
static int copy_text(char* out, size_t out_size, const char* a, size_t a_length, const char* b,
                     size_t b_length, const char* c) {
  size_t at = 0;
  if (out_size == 0) return 0;
  out[0] = '\0';
  if (append(out, out_size, &at, a, a_length) != 0 || append(out, out_size, &at, b, b_length) != 0 ||
      append(out, out_size, &at, c, text_length(c)) != 0) {
    out[0] = '\0';
    return 0;
  }
  return 1;
}

/* Each call scans the names from the top and counts matching lines, so a caller asks for 0, 1, 2
   and so on until it gets 0. With the line "mmcblk0 card", the device mmcblk0p6 has "mmcblk0p6" at
   index 0, "card6" at index 1 and nothing at index 2. */
int init_block_link(const char* devname, const char* names, size_t names_length, int index,
                    char* out, size_t out_size) {
  if (!plain_name(devname) || index < 0) return 0;
  if (index == 0) return copy_text(out, out_size, devname, text_length(devname), "", 0, "");
  size_t devname_length = text_length(devname);
  int found = 0;
  size_t i = 0;
  while (i < names_length) {
    size_t line = i;
    while (i < names_length && names[i] != '\n') i++;
    /* Steps past the newline already here, so that every `continue` below goes on with the next
       line. */
    size_t end = i++;
    /* Two words: KERNEL and PHONE. */
    size_t p = line;
    while (p < end && is_blank(names[p])) p++;
    if (p == end || names[p] == '#') continue;
    size_t kernel = p;
    while (p < end && !is_blank(names[p])) p++;
    size_t kernel_length = p - kernel;
    while (p < end && is_blank(names[p])) p++;
    size_t phone = p;
    while (p < end && !is_blank(names[p])) p++;
    size_t phone_length = p - phone;
    if (phone_length == 0) continue;
    int name_ok = 1;
    for (size_t k = phone; k < phone + phone_length; k++)
      if (names[k] == '/' || names[k] == '\0') name_ok = 0;
    /* Keeps "." and ".." from becoming link names; any other name of one or two characters that
       starts with a dot is passed over too. */
    if (!name_ok || (phone_length <= 2 && names[phone] == '.')) continue;
    if (devname_length < kernel_length) continue;
    size_t k = 0;
    while (k < kernel_length && devname[k] == names[kernel + k]) k++;
    if (k < kernel_length) continue;
    /* The disk itself, or one of its partitions. */
    const char* rest = devname + kernel_length;
    /* After a KERNEL that ends in a digit, the partition number needs a "p" before it. For
       mmcblk1, the device mmcblk1p2 leaves "2", while mmcblk10 leaves "0" without a "p" and is
       passed over as a different disk. For sda, the device sda3 leaves "3" directly. */
    if (*rest == 'p' && is_digit(names[kernel + kernel_length - 1])) rest++;
    else if (*rest && is_digit(names[kernel + kernel_length - 1])) continue;
    if (*rest) {
      /* What is left must be digits only, or the line for sda would also claim the disk sdaa. A
         null `rest` marks the failure. */
      for (const char* d = rest; *d; d++)
        if (!is_digit(*d)) rest = 0;
      if (!rest) continue;
    }
    if (++found != index) continue;
    /* With PHONE "disk1", partition 2 becomes "disk1p2", since "disk12" would read as another
       disk. The disk itself gets no "p". */
    const char* p_mark = *rest && is_digit(names[phone + phone_length - 1]) ? "p" : "";
    return copy_text(out, out_size, names + phone, phone_length, p_mark, text_length(p_mark), rest);
  }
  return 0;
}

static int same_text(const char* a, const char* b) {
  while (*a && *a == *b) a++, b++;
  return *a == *b;
}

/* `name` is `prefix` followed by one or more digits. */
static int numbered(const char* name, const char* prefix) {
  while (*prefix && *name == *prefix) name++, prefix++;
  /* The prefix must be used up and something must follow it, so "fb" alone fails here; "mtd0ro"
     fails at the "r" in the loop below. */
  if (*prefix || !*name) return 0;
  for (; *name; name++)
    if (!is_digit(*name)) return 0;
  return 1;
}

int init_class_link(const char* subsystem, const char* devname, char* out, size_t out_size) {
  if (!subsystem || !plain_name(devname)) return 0;
  size_t n = text_length(devname);
  if (same_text(subsystem, "graphics") && numbered(devname, "fb"))
    return copy_text(out, out_size, "graphics/", 9, devname, n, "");
  if (same_text(subsystem, "mtd") && numbered(devname, "mtd"))
    return copy_text(out, out_size, "mtd/", 4, devname, n, "");
  return 0;
}
