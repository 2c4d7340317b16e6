// The ramdisk init's event loop, on the host: uevents arrive on a
// socketpair in place of the kernel's netlink socket, and real children end.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "init/init_loop.h"

namespace {

struct Seen {
  std::vector<std::string> events;  // "ACTION SUBSYSTEM DEVNAME"
  int looks = 0;
  std::map<pid_t, int> ended;
};

void on_event(const init_uevent* e, void* cookie) {
  auto text = [](const char* s) { return std::string(s ? s : "-"); };
  static_cast<Seen*>(cookie)->events.push_back(text(e->action) + " " + text(e->subsystem) + " " +
                                               text(e->devname));
}
void on_look(void* cookie) { static_cast<Seen*>(cookie)->looks++; }
void on_ended(pid_t pid, int status, void* cookie) { static_cast<Seen*>(cookie)->ended[pid] = status; }

init_loop make_loop(Seen* seen, int uevents, int children) {
  return init_loop{uevents, children, on_event, on_look, on_ended, seen};
}

// A message with its NUL bytes: every byte of the literal but the last.
template <size_t N>
void send_message(int fd, const char (&message)[N]) {
  ASSERT_EQ(send(fd, message, N - 1, 0), ssize_t(N - 1));
}

TEST(InitLoop, EveryWaitingUeventReachesTheHandlerAndUdevsOwnAreLeftOut) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair), 0);
  Seen seen;
  init_loop loop = make_loop(&seen, pair[0], -1);
  send_message(pair[1], "add@/devices/mmc/block/mmcblk0/mmcblk0p6\0ACTION=add\0"
                        "SUBSYSTEM=block\0DEVNAME=mmcblk0p6\0");
  send_message(pair[1], "libudev\0\xfe\xed\xca\xfe");
  send_message(pair[1], "remove@/devices/fb/graphics/fb0\0ACTION=remove\0"
                        "SUBSYSTEM=graphics\0DEVNAME=fb0\0");
  init_serve(&loop, 5000);
  EXPECT_EQ(seen.events, (std::vector<std::string>{"add block mmcblk0p6", "remove graphics fb0"}));
  EXPECT_EQ(seen.looks, 0);

  // Nothing waiting: the wait ends at its limit and reports nothing.
  init_serve(&loop, 10);
  EXPECT_EQ(seen.events.size(), 2u);
  close(pair[0]);
  close(pair[1]);
}

TEST(InitLoop, WithoutUeventsItLooksAtTheDevicesAtEveryWake) {
  Seen seen;
  init_loop loop = make_loop(&seen, -1, -1);
  // No source at all: the wait without a limit is 0.1 s.
  init_serve(&loop, -1);
  init_serve(&loop, -1);
  EXPECT_EQ(seen.looks, 2);
  EXPECT_TRUE(seen.events.empty());
}

TEST(InitLoop, EndedChildrenAreReapedWithTheirStatus) {
  sigset_t before;
  sigprocmask(SIG_SETMASK, nullptr, &before);
  int children = init_open_children();
  ASSERT_GE(children, 0);
  Seen seen;
  init_loop loop = make_loop(&seen, -1, children);

  pid_t exits = fork();
  if (exits == 0) _exit(3);
  pid_t killed = fork();
  if (killed == 0) {
    raise(SIGKILL);
    _exit(0);
  }
  ASSERT_GT(exits, 0);
  ASSERT_GT(killed, 0);
  // The signalfd wakes the loop; each wait is bounded only by the test's own
  // timeout.
  while (seen.ended.size() < 2) init_serve(&loop, -1);
  EXPECT_EQ(seen.ended, (std::map<pid_t, int>{{exits, 3}, {killed, 128 + SIGKILL}}));
  // Nothing is left to reap.
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);

  close(children);
  sigprocmask(SIG_SETMASK, &before, nullptr);
}

}  // namespace
