/* The ramdisk init's event loop: the kernel's device events (uevents on a
 * netlink socket) and the children that end (SIGCHLD, read from a
 * signalfd). Without one of the two sources the loop wakes every 0.1 s and
 * looks instead. Plain C on the C library, built for the host too, where
 * the tests feed it a socketpair and real children. */
#ifndef RECOVERY_INIT_LOOP_H
#define RECOVERY_INIT_LOOP_H

#include <sys/types.h>

#include "init/recovery_init_rules.h"

#ifdef __cplusplus
extern "C" {
#endif

struct init_loop {
  int uevents;  /* datagrams of kernel uevents, non-blocking; -1: none */
  int children; /* a non-blocking signalfd for SIGCHLD; -1: none */
  /* Each kernel uevent that arrives (udev's own messages are left out). */
  void (*device_event)(const struct init_uevent* event, void* cookie);
  /* Look at the devices that are there now: called when events were lost
   * (the socket's buffer ran over) and, without a uevent socket, at every
   * wake. */
  void (*look_at_devices)(void* cookie);
  /* Each child that ended, with its exit status (128 + the signal's number
   * for a child a signal ended). */
  void (*child_ended)(pid_t pid, int status, void* cookie);
  void* cookie;
};

/* The kernel's uevent socket, bound to its own events, with room for a
 * whole boot's module loading. A descriptor, or -1 with errno. */
int init_open_uevents(void);

/* Blocks SIGCHLD in the calling thread and returns a signalfd for it, or -1
 * with errno (SIGCHLD stays blocked: the loop then looks every 0.1 s). */
int init_open_children(void);

/* Handles every uevent that is waiting on loop->uevents. */
void init_read_uevents(const struct init_loop* loop);

/* Reaps every child that has ended. */
void init_reap_children(const struct init_loop* loop);

/* Waits for device events and ended children, at most `timeout_ms` (-1: no
 * limit; at most 0.1 s without one of the sources), and handles what came. */
void init_serve(const struct init_loop* loop, int timeout_ms);

#ifdef __cplusplus
}
#endif

#endif
