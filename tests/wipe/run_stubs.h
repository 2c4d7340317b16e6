// Stand-ins linked (with --wrap, see CMakeLists.txt) into the tests that run
// the whole program: the menu is left at once, as a user choosing "reboot
// system now" would; the icons are passed on; an install succeeds when its
// package file is there. Each is noted, one line at a time, in the file
// "/shown" of the system root, so that a run in a child process reports
// what it showed.
#pragma once

#include <string>

// What the runs showed so far: "menu", "icon N", "install ROOT:PATH ok|failed".
std::string shown();
size_t shown_count(const std::string& line);
