// What the device implementation of the platform layer and the fake kernel
// share beyond platform.h (platform_common.cpp); nothing else uses it.
#pragma once

// Writes the line "L/tag: text" of a platform_log call, L being I, E or F
// by its priority; `text` has no newline at its end. Each implementation
// defines its own.
void platform_log_write(char letter, const char* tag, const char* text);
