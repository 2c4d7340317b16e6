// Stand-in for the checkpoints until they land: none is ever set.
#include "checkpoint.h"

int checkpoint_ops(void*, int) { return -1; }
int read_checkpoint(int) { return 1; }
int find_checkpoint() { return 5; }
int set_checkpoint(int) { return 0; }
int clear_checkpoint(int) { return 2; }
void resume_from_checkpoint(int) {}
