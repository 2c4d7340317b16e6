// Checkpoints of an interrupted factory reset, kept on the misc partition,
// and the fixed procedures that finish the reset at the next start.
#pragma once

int checkpoint_ops(void* buffer, int op);
int read_checkpoint(int n);
// The lowest set checkpoint among 1 to 4, else 5.
int find_checkpoint();
int set_checkpoint(int n);
int clear_checkpoint(int n);
void resume_from_checkpoint(int n);
