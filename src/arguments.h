// Where a run's arguments come from, and the steps that finish a run.
#pragma once

#include <stdio.h>

void collect_arguments(int* count, char*** vector);
void complete_run(const char* send_intent);
FILE* open_root_file(const char* root_path, const char* mode);
int close_root_file(FILE* stream, const char* name);

extern bool factory_mode;
