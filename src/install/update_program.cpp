// The update program runner: copy it out of the package, start it with a
// command pipe, serve its lines, and turn its exit status into a result.
#include "install/update_program.h"

#include <errno.h>
#include <fcntl.h>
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

}  // namespace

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
    screen_show_progress(strtof(fraction, nullptr) * PROGRAM_SHARE, (int)strtol(seconds, nullptr, 10));
  } else if (strcmp(command, "set_progress") == 0) {
    char* fraction = strtok(nullptr, SEPARATORS);
    if (fraction == nullptr) {
      fprintf(stderr, "W:set_progress without its fraction\n");
      return;
    }
    screen_set_progress(strtof(fraction, nullptr));
  } else if (strcmp(command, "ui_print") == 0) {
    // Everything after the one separator that ended the word, leading
    // spaces included.
    char* text = strtok(nullptr, "\n");
    if (text != nullptr)
      screen_print("%s", text);
    else
      screen_print("\n");
  } else {
    screen_print("E:unknown command [%s]\n", command);
  }
}

InstallResult run_update_program(const char* package_path, const ArchiveIndex* archive) {
  const ArchiveEntry* entry = find_entry(archive, UPDATE_PROGRAM_ENTRY);
  if (entry == nullptr) return InstallResult::Corrupt;
  if (!copy_update_program(archive, entry)) return InstallResult::Error;

  int pipefd[2];
  if (pipe(pipefd) != 0) {
    screen_print("E:Can't make pipe for %s (%s)\n", UPDATE_PROGRAM_PATH, strerror(errno));
    return InstallResult::Error;
  }
  char descriptor[16];
  snprintf(descriptor, sizeof(descriptor), "%d", pipefd[1]);
  char* args[] = {(char*)UPDATE_PROGRAM_PATH, (char*)"3", descriptor, (char*)package_path, nullptr};

  pid_t pid = fork();
  if (pid < 0) {
    screen_print("E:Can't run %s (%s)\n", UPDATE_PROGRAM_PATH, strerror(errno));
    close(pipefd[0]);
    close(pipefd[1]);
    return InstallResult::Error;
  }
  if (pid == 0) {
    close(pipefd[0]);
    sys_execv(UPDATE_PROGRAM_PATH, args);
    fprintf(stderr, "E:Can't run %s (%s)\n", UPDATE_PROGRAM_PATH, strerror(errno));
    // Not exit(): the parent's exit handlers and buffers are not ours to run.
    _exit(-1);
  }
  close(pipefd[1]);

  FILE* from_child = fdopen(pipefd[0], "r");
  if (from_child == nullptr) {
    close(pipefd[0]);
  } else {
    // A longer line arrives in pieces, each handled as a line of its own.
    char line[1024];
    while (fgets(line, sizeof(line), from_child) != nullptr) handle_update_command(line);
    fclose(from_child);
  }

  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    screen_print("E:Error in %s\n(Status %d)\n", package_path, WIFEXITED(status) ? WEXITSTATUS(status) : 0);
    return InstallResult::Error;
  }
  return InstallResult::Success;
}
