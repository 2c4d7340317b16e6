// A screen for the installer's tests: every call is recorded as a line of
// text ("print:<text>", "progress:<portion>,<seconds>", "set_progress:<f>",
// "background:<icon>", "indeterminate", ...), and prints also go to
// standard error like the real screen's.
#pragma once

#include <functional>
#include <string>
#include <vector>

std::vector<std::string>& screen_events();
// The concatenated texts of every print so far.
std::string screen_text();
// The fractions of every set_progress so far.
std::vector<float> screen_progress_values();
// Called with every event once it is recorded, on the thread that made it
// (outside the record's lock). An empty function removes it.
void screen_set_event_hook(std::function<void(const std::string& event)> hook);
