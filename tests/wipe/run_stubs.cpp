// The stand-ins of run_stubs.h.
#include "run_stubs.h"

#include "fake/fake_kernel.h"
#include "install/install.h"
#include "platform/platform.h"
#include "screen/screen.h"
#include "volumes/roots.h"

namespace {

// Takes the place of the menu, the icon setter and the package installer through the linker's
// --wrap, and appends a line to "/shown" for each call. The mangled names must match the replaced
// signatures exactly.
void note(const std::string& line) { fake_write_file("/shown", fake_read_file("/shown") + line + "\n"); }

}  // namespace

std::string shown() { return fake_read_file("/shown"); }

size_t shown_count(const std::string& line) {
  std::string all = "\n" + shown();
  size_t n = 0;
  // Newlines on both sides make only whole lines match. Searching on from at + 1 lets neighbours
  // share one: "\nmenu\nmenu\n" matches at 0 and 5.
  for (size_t at = all.find("\n" + line + "\n"); at != std::string::npos; at = all.find("\n" + line + "\n", at + 1))
    n++;
  return n;
}

extern "C" void __real__Z21screen_set_backgroundi(int icon);
extern "C" void __wrap__Z13run_menu_loopv() { note("menu"); }
extern "C" void __wrap__Z21screen_set_backgroundi(int icon) {
  note("icon " + std::to_string(icon));
  __real__Z21screen_set_backgroundi(icon);
}

// The package's root is mounted as the installer mounts it; the update
// program "runs" when the package is there.
extern "C" InstallResult __wrap__Z20apply_update_packagePKc(const char* root_path) {
  char path[4096];
  bool ok = mount_root_path(root_path) == 0 && root_path_to_fs_path(root_path, path, sizeof(path)) != nullptr;
  struct stat st;
  // The check of ok comes first because path may be unset after a failure above.
  ok = ok && sys_stat(path, &st) == 0;
  if (!ok) screen_print("E:Can't mount %s\n", root_path);
  fprintf(stderr, "I:stand-in install %s\n", ok ? "done" : "failed");
  note(std::string("install ") + root_path + (ok ? " ok" : " failed"));
  return ok ? InstallResult::Success : InstallResult::Error;
}
