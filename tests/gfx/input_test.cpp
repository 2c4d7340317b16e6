// Input devices on the fake kernel's FIFOs. The device set is process-wide
// and only ever grows, so one test walks through the stages in order: no
// input directory, then the devices, then waiting.
#include <dirent.h>
#include <string.h>
#include <unistd.h>

#include <thread>

#include "fake_test.h"
#include "gfx/input.h"

namespace {

class InputTest : public FakeKernelTest {};

// The qualifying devices in the order the directory lists them.
std::vector<std::string> listed_order(const std::vector<std::string>& wanted) {
  std::vector<std::string> order;
  DIR* d = opendir(fake_host_path("/dev/input").c_str());
  while (dirent* e = readdir(d))
    for (const std::string& w : wanted)
      if (w == e->d_name) order.push_back(w);
  closedir(d);
  return order;
}

// A key code that tells the devices apart.
int code_of(const std::string& device) { return 100 + 10 * int(device.size()) + atoi(device.c_str() + 5); }

TEST_F(InputTest, OpensEvent0AndEvent4AndReadsThemInOrder) {
  struct input_event ev;

  // No "/dev/input": success with no devices, and nothing to read.
  ASSERT_EQ(rmdir(fake_host_path("/dev/input").c_str()), 0);
  EXPECT_EQ(input_open_devices(), 0);
  EXPECT_EQ(input_wait_event(&ev, 1), -1);

  // Only the first six characters of a name are compared.
  for (const char* name :
       {"event0", "event1", "event2", "event3", "event4", "event5", "event00", "event40", "event41", "mice"})
    ASSERT_TRUE(fake_input_create(name));
  FakeFault refused;  // qualifies by name but cannot be opened: skipped
  refused.call = FAKE_OPEN;
  refused.path_contains = "event41";
  refused.error = EACCES;
  fake_inject(refused);
  EXPECT_EQ(input_open_devices(), 0);

  // Nothing pending: the non-blocking wait returns at once.
  EXPECT_EQ(input_wait_event(&ev, 1), -1);

  // Events on ignored devices are never read.
  for (const char* name : {"event1", "event2", "event3", "event5", "event41", "mice"}) ASSERT_TRUE(fake_input_send(name, 1, 116, 1));
  EXPECT_EQ(input_wait_event(&ev, 1), -1);

  // All four ready at once: read in the order the devices were opened.
  std::vector<std::string> order = listed_order({"event0", "event00", "event4", "event40"});
  ASSERT_EQ(order.size(), 4u);
  for (const char* name : {"event40", "event4", "event00", "event0"}) ASSERT_TRUE(fake_input_send(name, 1, code_of(name), 1));
  for (const std::string& device : order) {
    SCOPED_TRACE(device);
    memset(&ev, 0, sizeof(ev));
    ASSERT_EQ(input_wait_event(&ev, 1), 0);
    EXPECT_EQ(ev.type, 1);
    EXPECT_EQ(ev.code, code_of(device));
    EXPECT_EQ(ev.value, 1);
  }
  EXPECT_EQ(input_wait_event(&ev, 1), -1);

  // A failed poll finds nothing, even with an event pending; the next one
  // finds it. The waits poll through the platform layer.
  ASSERT_TRUE(fake_input_send("event0", 1, 30, 1));
  FakeFault poll_fails;
  poll_fails.call = FAKE_POLL;
  poll_fails.error = EINTR;
  fake_inject(poll_fails);
  long polls = fake_poll_calls();
  EXPECT_EQ(input_wait_event(&ev, 1), -1);
  ASSERT_EQ(input_wait_event(&ev, 1), 0);
  EXPECT_EQ(ev.code, 30);
  EXPECT_EQ(fake_poll_calls() - polls, 2);

  // A blocking wait returns once an event arrives.
  std::thread sender([] {
    usleep(50 * 1000);
    fake_input_send("event4", 2, 1, -3);
  });
  ASSERT_EQ(input_wait_event(&ev, 0), 0);
  sender.join();
  EXPECT_EQ(ev.type, 2);
  EXPECT_EQ(ev.code, 1);
  EXPECT_EQ(ev.value, -3);
}

}  // namespace
