// The entry point of the device executable.
#include "recovery.h"

int main(int argc, char** argv) { return recovery_main(argc, argv); }
