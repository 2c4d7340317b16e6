/* The ramdisk init's event loop (see the header). */
#define _GNU_SOURCE
#include "init/init_loop.h"

#include <errno.h>
#include <linux/netlink.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

/* Gives a non-blocking socket, which init_read_uevents relies on to stop once the queue is empty,
   or -1 with errno set by the call that failed. */
int init_open_uevents(void) {
  int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_KOBJECT_UEVENT);
  if (fd < 0) return -1;
  int size = 1 << 20;
  /* The result is ignored: without the 1 MiB buffer the socket still works, but a burst of events
     overflows it sooner. */
  setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size));
  struct sockaddr_nl address;
  memset(&address, 0, sizeof(address));
  address.nl_family = AF_NETLINK;
  address.nl_groups = 1; /* the kernel's own events */
  if (bind(fd, (struct sockaddr*)&address, sizeof(address)) != 0) {
    int e = errno;
    close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

/* SIGCHLD has to be blocked, or it would be delivered the ordinary way instead of being queued for
   the descriptor. The blocked mask is inherited across fork and exec. */
int init_open_children(void) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGCHLD);
  sigprocmask(SIG_BLOCK, &set, 0);
  return signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
}

void init_read_uevents(const struct init_loop* loop) {
  static char message[8192];
  if (loop->uevents < 0) return;
  for (;;) {
    struct sockaddr_nl from;
    socklen_t from_length = sizeof(from);
    memset(&from, 0, sizeof(from));
    ssize_t n = recvfrom(loop->uevents, message, sizeof(message), 0, (struct sockaddr*)&from, &from_length);
    if (n < 0 && errno == ENOBUFS) {
      /* Events were lost: look at what is there now. */
      if (loop->look_at_devices) loop->look_at_devices(loop->cookie);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    /* Normally EAGAIN, meaning the queue is drained; any other error also ends this round. */
    if (n < 0) return;
    /* On netlink, only the kernel's own messages (sender 0) name devices. */
    if (from.nl_family == AF_NETLINK && from.nl_pid != 0) continue;
    struct init_uevent e;
    if (init_uevent_parse(message, (size_t)n, &e) == 0 && loop->device_event)
      loop->device_event(&e, loop->cookie);
  }
}

/* Shell convention: exit(3) gives 3, death by SIGKILL (9) gives 137. */
static int exit_status(int status) {
  return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}

void init_reap_children(const struct init_loop* loop) {
  if (loop->children >= 0) {
    struct signalfd_siginfo info;
    /* Pending SIGCHLDs merge into one, so the records only wake the loop and waitpid finds the
       children. Draining comes first: a child ending later makes the descriptor readable again for
       the next poll. */
    while (read(loop->children, &info, sizeof(info)) > 0) {
    }
  }
  for (;;) {
    int status = 0;
    pid_t pid = waitpid(-1, &status, WNOHANG);
    if (pid < 0 && errno == EINTR) continue;
    if (pid <= 0) return;
    if (loop->child_ended) loop->child_ended(pid, exit_status(status), loop->cookie);
  }
}

void init_serve(const struct init_loop* loop, int timeout_ms) {
  struct pollfd fds[2];
  nfds_t n = 0;
  if (loop->uevents >= 0) {
    fds[n].fd = loop->uevents;
    fds[n].events = POLLIN;
    fds[n++].revents = 0;
  }
  if (loop->children >= 0) {
    fds[n].fd = loop->children;
    fds[n].events = POLLIN;
    fds[n++].revents = 0;
  }
  /* Without one of the two sources, look every 0.1 s. */
  if (n < 2 && (timeout_ms < 0 || timeout_ms > 100)) timeout_ms = 100;
  /* The result can be ignored, since the calls below cope with finding nothing. */
  poll(fds, n, timeout_ms);
  if (loop->uevents >= 0) init_read_uevents(loop);
  else if (loop->look_at_devices) loop->look_at_devices(loop->cookie);
  init_reap_children(loop);
}
