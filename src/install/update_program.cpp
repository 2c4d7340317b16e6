// The update program runner: copy it out of the package, start it with a
// command pipe, serve its lines, and turn its exit status into a result.
#include "install/update_program.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/platform.h"
#include "screen/screen.h"

const char UPDATE_PROGRAM_ENTRY[] = "META-INF/com/quokka/halcyon/update-binary";
const char UPDATE_PROGRAM_PATH[] = "/tmp/update_binary";

namespace {

const char SEPARATORS[] = " \n";
// Verification took the first quarter of the bar; the program's segments
// share the rest.
const float PROGRAM_SHARE = 0.75f;
// How often the runner looks whether the program has ended while its pipe
// stays silent (a background child of the program may hold it open).
const int EXIT_CHECK_MS = 200;

// The child's report of a failed exec, one text per errno, made before the
// first fork: after the fork the child only writes what is ready.
const int ERRNO_TEXTS = 134;  // every errno Linux defines
struct ExecFailureText {
  char text[128];
  size_t length;
};
ExecFailureText g_exec_failure[ERRNO_TEXTS + 1];  // the last one: any other errno
bool g_exec_failure_ready = false;

// Whether the program's last ui_print text left its screen line open: the
// recovery's own next line starts on a line of its own.
bool g_program_line_open = false;

void end_program_line() {
  if (!g_program_line_open) return;
  g_program_line_open = false;
  screen_print("\n");
}

void prepare_exec_failure_texts() {
  if (g_exec_failure_ready) return;
  for (int e = 0; e <= ERRNO_TEXTS; e++) {
    ExecFailureText& t = g_exec_failure[e];
    int n = snprintf(t.text, sizeof(t.text), "E:Can't run %s (%s)\n", UPDATE_PROGRAM_PATH,
                     e < ERRNO_TEXTS ? strerror(e) : "Unknown error");
    t.length = n < int(sizeof(t.text)) ? size_t(n) : sizeof(t.text) - 1;
  }
  g_exec_failure_ready = true;
}

bool copy_update_program(const ArchiveIndex* archive, const ArchiveEntry* entry) {
  sys_unlink(UPDATE_PROGRAM_PATH);
  int fd = sys_open(UPDATE_PROGRAM_PATH, O_CREAT | O_WRONLY | O_TRUNC, 0755);
  if (fd < 0) {
    screen_print("E:Can't make %s\n", UPDATE_PROGRAM_PATH);
    return false;
  }
  bool ok = extract_entry_to_fd(archive, entry, fd);
  if (sys_close(fd) != 0) ok = false;
  if (!ok) screen_print("E:Can't copy %s\n", UPDATE_PROGRAM_ENTRY);
  return ok;
}

// A fraction of the bar: a whole word that is a number from 0 to 1.
bool parse_fraction(const char* word, float* out) {
  char* end;
  float f = strtof(word, &end);
  if (end == word || *end != '\0' || !isfinite(f) || f < 0 || f > 1) return false;
  *out = f;
  return true;
}

// Seconds of a segment: a whole word that is a decimal integer from 0 to INT_MAX.
bool parse_seconds(const char* word, int* out) {
  char* end;
  errno = 0;
  long n = strtol(word, &end, 10);
  if (end == word || *end != '\0' || errno != 0 || n < 0 || n > INT_MAX) return false;
  *out = int(n);
  return true;
}

// Serves the pipe until its end, or until the program has ended and the pipe
// has nothing more to give. Returns 1 when the program was reaped (`status`
// set), 0 when it has not been yet, -1 when waiting for it failed (errno).
int serve_program(int fd, pid_t pid, int* status) {
  UpdateLineReader reader;
  reader.length = 0;
  int reaped = 0;
  int wait_errno = 0;
  for (;;) {
    struct pollfd p = {fd, POLLIN, 0};
    int ready = sys_poll(&p, 1, reaped != 0 ? 0 : EXIT_CHECK_MS);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (ready > 0) {
      char buf[4096];
      ssize_t n = sys_read(fd, buf, sizeof(buf));
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) break;  // every write end is closed
      update_lines_feed(&reader, buf, size_t(n));
      if (reaped != 0) continue;
    } else if (reaped != 0) {
      break;  // ended, and everything it wrote is served
    }
    pid_t r = sys_waitpid(pid, status, WNOHANG);
    if (r == pid) {
      reaped = 1;
    } else if (r < 0 && errno != EINTR) {
      wait_errno = errno;
      reaped = -1;
    }
  }
  update_lines_finish(&reader);
  if (reaped < 0) errno = wait_errno;
  return reaped;
}

}  // namespace

void update_lines_feed(UpdateLineReader* r, const char* data, size_t count) {
  for (size_t i = 0; i < count; i++) {
    r->line[r->length++] = data[i];
    if (data[i] == '\n' || r->length == sizeof(r->line) - 1) {
      r->line[r->length] = '\0';
      r->length = 0;
      handle_update_command(r->line);
    }
  }
}

void update_lines_finish(UpdateLineReader* r) {
  if (r->length == 0) return;
  r->line[r->length] = '\0';
  r->length = 0;
  handle_update_command(r->line);
}

bool take_package_snapshot(int fd, PackageSnapshot* out) {
  struct stat st;
  if (sys_fstat(fd, &st) != 0) return false;
  out->device = st.st_dev;
  out->inode = st.st_ino;
  out->size = st.st_size;
  out->modified = st.st_mtim;
  out->changed = st.st_ctim;
  return true;
}

bool package_unchanged(int fd, const char* path, const PackageSnapshot* snapshot) {
  // A read of its mapping found a page the file had lost.
  if (sys_mapping_guard_faults() != 0) return false;
  PackageSnapshot now;
  struct stat named;
  // The path names the package in every message and to the user: it must
  // still name this file.
  if (sys_stat(path, &named) != 0 || named.st_dev != snapshot->device || named.st_ino != snapshot->inode)
    return false;
  return take_package_snapshot(fd, &now) && now.device == snapshot->device && now.inode == snapshot->inode &&
         now.size == snapshot->size && now.modified.tv_sec == snapshot->modified.tv_sec &&
         now.modified.tv_nsec == snapshot->modified.tv_nsec && now.changed.tv_sec == snapshot->changed.tv_sec &&
         now.changed.tv_nsec == snapshot->changed.tv_nsec;
}

void report_changed_package(const char* package_path) {
  // A page the medium could not read looks like a lost one: say which it was.
  if (sys_mapping_guard_read_errors() != 0)
    screen_print("E:Can't read %s (read error)\n", package_path);
  else
    screen_print("E:%s changed while it was being installed\n", package_path);
  screen_print("E:signature verification failed\n");
}

void handle_update_command(char* line) {
  char* command = strtok(line, SEPARATORS);
  if (command == nullptr) return;
  if (strcmp(command, "progress") == 0) {
    char* fraction = strtok(nullptr, SEPARATORS);
    char* seconds = strtok(nullptr, SEPARATORS);
    if (fraction == nullptr || seconds == nullptr) {
      fprintf(stderr, "W:progress without its fraction and seconds\n");
      return;
    }
    float f;
    int s;
    if (!parse_fraction(fraction, &f) || !parse_seconds(seconds, &s)) {
      fprintf(stderr, "W:progress ignored: [%s] [%s] is not a fraction from 0 to 1 and seconds\n", fraction,
              seconds);
      return;
    }
    screen_show_progress(f * PROGRAM_SHARE, s);
  } else if (strcmp(command, "set_progress") == 0) {
    char* fraction = strtok(nullptr, SEPARATORS);
    if (fraction == nullptr) {
      fprintf(stderr, "W:set_progress without its fraction\n");
      return;
    }
    float f;
    if (!parse_fraction(fraction, &f)) {
      fprintf(stderr, "W:set_progress ignored: [%s] is not a fraction from 0 to 1\n", fraction);
      return;
    }
    screen_set_progress(f);
  } else if (strcmp(command, "ui_print") == 0) {
    // Everything after the one separator that ended the word, leading
    // spaces included.
    char* text = strtok(nullptr, "\n");
    if (text != nullptr) {
      screen_print_text(text);
      g_program_line_open = true;
    } else {
      screen_print("\n");
      g_program_line_open = false;
    }
  } else {
    end_program_line();
    screen_print("E:unknown command [%s]\n", command);
  }
}

InstallResult run_update_program(const char* package_path, const ArchiveIndex* archive,
                                 const PackageSnapshot* snapshot) {
  // The entries' names are read from the package's mapping too.
  const ArchiveEntry* entry = find_entry(archive, UPDATE_PROGRAM_ENTRY);
  bool copied = entry != nullptr && copy_update_program(archive, entry);
  // The last look at the package before its program runs (a search or a
  // copy that failed may have read a package changing under it).
  if (snapshot != nullptr && !package_unchanged(archive->fd, package_path, snapshot)) {
    if (entry != nullptr) sys_unlink(UPDATE_PROGRAM_PATH);
    report_changed_package(package_path);
    return InstallResult::Corrupt;
  }
  if (entry == nullptr) return InstallResult::Corrupt;
  if (!copied) return InstallResult::Error;

  int pipefd[2];
  if (sys_pipe(pipefd) != 0) {
    screen_print("E:Can't make pipe for %s (%s)\n", UPDATE_PROGRAM_PATH, strerror(errno));
    return InstallResult::Error;
  }
  char descriptor[16];
  snprintf(descriptor, sizeof(descriptor), "%d", pipefd[1]);
  // The package is handed on as the verified file itself: the program
  // inherits the descriptor, and its path through the descriptor opens
  // that file whatever is renamed over the package's name meanwhile.
  char package[32];
  snprintf(package, sizeof(package), "/proc/self/fd/%d", archive->fd);
  char* args[] = {(char*)UPDATE_PROGRAM_PATH, (char*)"3", descriptor, package, nullptr};
  SysExecPlan plan;
  if (sys_exec_prepare(UPDATE_PROGRAM_PATH, pipefd[1], &plan, archive->fd) != 0) {
    screen_print("E:Can't run %s (%s)\n", UPDATE_PROGRAM_PATH, strerror(errno));
    sys_close(pipefd[0]);
    sys_close(pipefd[1]);
    return InstallResult::Error;
  }
  prepare_exec_failure_texts();
  // What the log holds so far goes before the program's own lines, and no
  // buffered text is left for the child to write twice.
  fflush(stdout);
  fflush(stderr);

  pid_t pid = sys_fork();
  if (pid < 0) {
    screen_print("E:Can't run %s (%s)\n", UPDATE_PROGRAM_PATH, strerror(errno));
    sys_close(pipefd[0]);
    sys_close(pipefd[1]);
    return InstallResult::Error;
  }
  if (pid == 0) {
    // Only async-signal-safe work from here: the read end closes with the
    // exec, the write end is handed over.
    sys_exec_prepared(&plan, args);
    int e = errno;
    const ExecFailureText& t = g_exec_failure[e >= 0 && e < ERRNO_TEXTS ? e : ERRNO_TEXTS];
    sys_child_fail(t.text, t.length, -1);  // seen by the parent as 255
  }
  sys_close(pipefd[1]);

  int status = 0;
  g_program_line_open = false;
  int reaped = serve_program(pipefd[0], pid, &status);
  sys_close(pipefd[0]);
  end_program_line();
  if (reaped == 0) {
    pid_t r;
    while ((r = sys_waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    if (r != pid) reaped = -1;
  }
  if (reaped < 0) {
    screen_print("E:Can't wait for %s (%s)\n", UPDATE_PROGRAM_PATH, strerror(errno));
    return InstallResult::Error;
  }
  if (WIFSIGNALED(status)) {
    screen_print("E:Error in %s\n(killed by signal %d)\n", package_path, WTERMSIG(status));
    return InstallResult::Error;
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    screen_print("E:Error in %s\n(Status %d)\n", package_path, WIFEXITED(status) ? WEXITSTATUS(status) : 0);
    return InstallResult::Error;
  }
  return InstallResult::Success;
}
