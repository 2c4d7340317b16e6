// Where a run's arguments come from, and the steps that finish a run.
//
// Arguments come from the command line, else the boot control record, else
// the command file on the cache partition. They are written straight back
// into the boot control record with "boot-recovery", so that a run cut short
// starts again with the same work; the end of the run clears the record and
// deletes the command file so that the next boot is a normal one.
#include "arguments.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "arclite/DirUtil.h"
#include "bootmsg.h"
#include "platform/platform.h"
#include "screen/screen.h"
#include "volumes/roots.h"

bool factory_mode = false;
off_t log_copy_offset = 0;

namespace {

const char COMMAND_FILE[] = "CACHE:recovery/command";
const char INTENT_FILE[] = "CACHE:recovery/intent";
const char LOG_FILE[] = "CACHE:recovery/log";
const char TEMPORARY_LOG_FILE[] = "/tmp/recovery.log";
const int MAX_ARGS = 100;
const size_t PATH_BUFFER = 4096;
const size_t COMMAND_LINE_MAX = 4096;  // one line of the command file, with its NUL
// A factory request, as stored: read back as "--wipe_data" in factory mode.
const char FACTORY_WIPE[] = "--wipe_data_factory";
const char WIPE_DATA[] = "--wipe_data";

// The vector handed to the caller. Its texts are copies owned here; a later
// call replaces them.
char* g_args[MAX_ARGS + 1];
int g_arg_count = 0;

void start_vector(const char* program) {
  char* first = strdup(program != nullptr ? program : "recovery");
  for (int i = 0; i < g_arg_count; i++) free(g_args[i]);
  memset(g_args, 0, sizeof(g_args));
  g_args[0] = first;
  g_arg_count = 1;
}

void append_argument(const char* text, size_t length) {
  char* copy = strndup(text, length);
  if (copy != nullptr) g_args[g_arg_count++] = copy;
}

// A field of the record as text: up to its first NUL, at most the field.
size_t field_length(const char* field, size_t size) { return strnlen(field, size); }

// True when the field's text is the beginning of `word` (the empty text is
// the beginning of every word).
bool field_begins_word(const char* field, size_t size, const char* word) {
  size_t n = field_length(field, size);
  return n <= strlen(word) && memcmp(field, word, n) == 0;
}

bool printable_start(const char* field) {
  unsigned char c = static_cast<unsigned char>(field[0]);
  return c >= 1 && c <= 254;
}

// The device maker's request: the normal system asks for a factory reset by
// boot command alone, and "change_vendor" adds the factory-mode ending.
void take_custom_update(BootMessage* boot) {
  if (field_length(boot->command, sizeof(boot->command)) == 0 ||
      !field_begins_word(boot->command, sizeof(boot->command), "custom_update"))
    return;
  // On storage before the record that asked for it is cleared, factory mode
  // included: a start after a cut finds the whole request there.
  bool factory = field_begins_word(boot->status, sizeof(boot->status), "change_vendor");
  FILE* command = open_root_file(COMMAND_FILE, "w");
  if (command != nullptr) {
    fputs(factory ? FACTORY_WIPE : WIPE_DATA, command);
    if (fflush(command) == 0) sys_fsync(fileno(command));
    close_root_file(command, COMMAND_FILE);
  } else {
    screen_print("E:--->open cache partition failed\n");
  }
  if (factory) factory_mode = true;
  memset(boot, 0, sizeof(*boot));
  write_boot_message(boot);
}

// A line that begins with the factory word asks for a factory reset in
// factory mode, in the command file and in the boot control record alike.
bool take_factory_word(const char* line) {
  if (strncmp(line, FACTORY_WIPE, strlen(FACTORY_WIPE)) != 0) return false;
  factory_mode = true;
  return true;
}

// The text an argument is stored as: in factory mode the data wipe is the
// factory word, so that the stored request keeps factory mode.
const char* stored_text(const char* argument) {
  return factory_mode && strcmp(argument, WIPE_DATA) == 0 ? FACTORY_WIPE : argument;
}

void take_boot_message_arguments(const BootMessage* boot, int* count, char*** vector) {
  char text[sizeof(boot->recovery)];
  memcpy(text, boot->recovery, sizeof(text));
  text[sizeof(text) - 1] = '\0';
  char* save = nullptr;
  char* line = strtok_r(text, "\n", &save);
  if (line != nullptr && strcmp(line, "recovery") == 0) {
    start_vector("recovery");
    while (g_arg_count < MAX_ARGS && (line = strtok_r(nullptr, "\n", &save)) != nullptr) {
      if (take_factory_word(line)) line[strlen(WIPE_DATA)] = '\0';
      append_argument(line, strlen(line));
    }
    *count = g_arg_count;
    *vector = g_args;
    fprintf(stderr, "I:Got arguments from boot message\n");
  } else if (printable_start(boot->recovery)) {
    screen_print("E:Bad boot message\n\"%.20s\"\n", boot->recovery);
  }
}

// True when the arguments are the command file's.
bool take_command_file_arguments(int* count, char*** vector) {
  FILE* file = open_root_file(COMMAND_FILE, "r");
  if (file == nullptr) return false;
  start_vector(*count >= 1 ? (*vector)[0] : nullptr);
  char line[COMMAND_LINE_MAX];
  while (g_arg_count < MAX_ARGS && fgets(line, sizeof(line), file) != nullptr) {
    if (take_factory_word(line)) line[strlen(WIPE_DATA)] = '\0';  // now "--wipe_data"
    // A line of nothing but line ends carries no argument and is passed over.
    const char* text = line + strspn(line, "\r\n");
    size_t length = strcspn(text, "\r\n");
    if (length > 0) append_argument(text, length);
  }
  close_root_file(file, COMMAND_FILE);
  *count = g_arg_count;
  *vector = g_args;
  fprintf(stderr, "I:Got arguments from %s\n", COMMAND_FILE);
  return true;
}

// Appends `text` to the NUL-terminated `out` of `size` bytes, cutting it to
// fit; false when it was cut.
bool append_cut(char* out, size_t size, const char* text) {
  size_t used = strlen(out);
  size_t room = used + 1 < size ? size - used - 1 : 0;
  size_t n = strnlen(text, room + 1);
  if (n > room) n = room;
  memcpy(out + used, text, n);
  out[used + n] = '\0';
  return text[n] == '\0';
}

// The arguments, one a line, in the command file, on storage before this
// returns. False when they are not.
bool write_command_file(int count, const char* const* vector) {
  FILE* file = open_root_file(COMMAND_FILE, "w");
  if (file == nullptr) return false;
  for (int i = 1; i < count; i++) fprintf(file, "%s\n", stored_text(vector[i]));
  bool ok = fflush(file) == 0 && !ferror(file) && sys_fsync(fileno(file)) == 0;
  return close_root_file(file, COMMAND_FILE) == 0 && ok;
}

// Makes "boot-recovery" with these arguments the stored request. `boot` is
// the record as stored. A rewrite that would change nothing is not made.
// One that must change it never leaves a moment in which the request is
// nowhere: on MTD flash the record's block is erased before it is
// programmed, so unless the command file holds the request already
// (`in_command_file`), it is put there first, and a start that finds the
// record erased reads it from there. (eMMC writes the record in place.)
// `*cut` (if given) gets the first argument that did not fit, or null.
int store_arguments(BootMessage* boot, int count, const char* const* vector, bool in_command_file,
                    const char** cut = nullptr) {
  BootMessage before = *boot;
  // Only "boot-recovery" and its NUL are written; the rest of the field stays.
  memcpy(boot->command, "boot-recovery", sizeof("boot-recovery"));
  boot->recovery[0] = '\0';
  append_cut(boot->recovery, sizeof(boot->recovery), "recovery\n");
  if (cut != nullptr) *cut = nullptr;
  for (int i = 1; i < count; i++) {
    if (!append_cut(boot->recovery, sizeof(boot->recovery), stored_text(vector[i])) ||
        !append_cut(boot->recovery, sizeof(boot->recovery), "\n")) {
      if (cut != nullptr) *cut = vector[i];
      break;
    }
  }
  if (memcmp(&before, boot, sizeof(before)) == 0) return 0;
  if (!in_command_file && count > 1 && boot_message_erased_before_written() && !write_command_file(count, vector))
    fprintf(stderr, "W:Can't keep the request in %s\n", COMMAND_FILE);
  return write_boot_message(boot);
}

void warn_if_cut(const char* cut) {
  if (cut != nullptr) fprintf(stderr, "W:Boot control record full: \"%.40s\" cut\n", cut);
}

}  // namespace

void copy_new_log() {
  FILE* log = open_root_file(LOG_FILE, "a");
  if (log == nullptr) {
    screen_print("E:Can't open %s\n", LOG_FILE);
    return;
  }
  FILE* temporary = sys_fopen(TEMPORARY_LOG_FILE, "r");
  if (temporary == nullptr) {
    screen_print("E:Can't open %s\n", TEMPORARY_LOG_FILE);
  } else {
    // Copied as bytes, not lines, so that nothing after a stray NUL is lost.
    char buffer[4096];
    if (fseeko(temporary, log_copy_offset, SEEK_SET) == 0) {
      size_t n;
      while ((n = fread(buffer, 1, sizeof(buffer), temporary)) > 0) fwrite(buffer, 1, n, log);
      off_t reached = ftello(temporary);
      if (reached >= 0) log_copy_offset = reached;
    }
    close_root_file(temporary, TEMPORARY_LOG_FILE);
  }
  close_root_file(log, LOG_FILE);
}

FILE* open_root_file(const char* root_path, const char* mode) {
  if (mount_root_path(root_path) != 0) {
    screen_print("E:Can't mount %s\n", root_path);
    return nullptr;
  }
  char path[PATH_BUFFER] = {};
  if (root_path_to_fs_path(root_path, path, sizeof(path)) == nullptr) {
    screen_print("E:Bad path %s\n", root_path);
    return nullptr;
  }
  if (mode[0] == 'w' || mode[0] == 'a') make_directory_tree(path, 0777, nullptr, true);
  return sys_fopen(path, mode);
}

int close_root_file(FILE* stream, const char* name) {
  fflush(stream);
  if (ferror(stream)) screen_print("E:Error in %s\n(%s)\n", name, strerror(errno));
  return fclose(stream);
}

void collect_arguments(int* count, char*** vector) {
  BootMessage boot;
  memset(&boot, 0, sizeof(boot));
  if (read_boot_message(&boot) != 0) memset(&boot, 0, sizeof(boot));  // a failed read may leave a part

  take_custom_update(&boot);

  if (printable_start(boot.command))
    fprintf(stderr, "I:Boot command: %.*s\n", int(sizeof(boot.command)), boot.command);
  if (printable_start(boot.status))
    fprintf(stderr, "I:Boot status: %.*s\n", int(sizeof(boot.status)), boot.status);

  if (*count <= 1) take_boot_message_arguments(&boot, count, vector);
  bool from_command_file = false;
  if (*count <= 1) from_command_file = take_command_file_arguments(count, vector);

  const char* cut;
  store_arguments(&boot, *count, *vector, from_command_file, &cut);
  warn_if_cut(cut);
}

int store_recovery_request(const char* const* arguments) {
  BootMessage boot;
  memset(&boot, 0, sizeof(boot));
  if (read_boot_message(&boot) != 0) memset(&boot, 0, sizeof(boot));
  const char* vector[MAX_ARGS] = {"recovery"};
  int count = 1;
  while (count < MAX_ARGS && arguments[count - 1] != nullptr) {
    vector[count] = arguments[count - 1];
    count++;
  }
  const char* cut;
  int r = store_arguments(&boot, count, vector, false, &cut);
  warn_if_cut(cut);
  return r;
}

bool factory_request_stored() {
  BootMessage boot;
  memset(&boot, 0, sizeof(boot));
  if (read_boot_message(&boot) != 0) return false;
  boot.recovery[sizeof(boot.recovery) - 1] = '\0';
  if (strncmp(boot.recovery, "recovery\n", 9) != 0) return false;
  for (const char* line = boot.recovery; line != nullptr; line = strchr(line, '\n')) {
    line += line[0] == '\n';
    if (strncmp(line, FACTORY_WIPE, strlen(FACTORY_WIPE)) == 0) return true;
  }
  return false;
}

void factory_wait(bool backup_ok) {
  screen_print(backup_ok ? "file backup success\n" : "file backup failed\n");
  sys_sync();
  for (;;) sys_usleep(1000000);
}

void complete_run(const char* send_intent) {
  if (send_intent != nullptr) {
    FILE* intent = open_root_file(INTENT_FILE, "w");
    if (intent == nullptr) {
      screen_print("E:Can't open %s\n", INTENT_FILE);
    } else {
      fputs(send_intent, intent);
      close_root_file(intent, INTENT_FILE);
    }
  }

  copy_new_log();

  BootMessage boot;
  memset(&boot, 0, sizeof(boot));
  write_boot_message(&boot);

  char path[PATH_BUFFER];
  if (mount_root_path(COMMAND_FILE) != 0 || root_path_to_fs_path(COMMAND_FILE, path, sizeof(path)) == nullptr ||
      (sys_unlink(path) != 0 && errno != ENOENT))
    fprintf(stderr, "W:Can't unlink %s\n", COMMAND_FILE);

  sys_sync();
}
