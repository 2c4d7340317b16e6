// The key queue's side that the rest of the screen uses (src/screen/ only).
#pragma once

// Starts the input thread, which reads the input devices and fills the key
// queue. A thread that cannot be created is reported and the screen goes on
// without keys.
void start_input_thread();
