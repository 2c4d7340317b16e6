// Stand-in for the installer until it lands: every install fails.
#include "install/install.h"
#include "screen/screen.h"

InstallResult apply_update_package(const char*) {
  screen_print("E:installer not available\n");
  return InstallResult::Error;
}
