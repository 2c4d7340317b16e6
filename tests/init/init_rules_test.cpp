// The ramdisk init's decisions: module parameters from the kernel command
// line, kernel uevent messages, and the links that name devices.
#include <gtest/gtest.h>

#include <string>

#include "init/recovery_init_rules.h"

namespace {

// Runs init_module_params on a buffer of `size` bytes and returns the text it leaves there. The
// buffer starts full of 'x', so a missing NUL shows as a tail of x's and as a length that differs
// from the returned count. A negative return comes back marked, with the buffer's text inside the
// mark, so a case can also check that nothing was left behind.
std::string params(const std::string& cmdline, const char* file, size_t size = 256) {
  std::string out(size, 'x');
  int n = init_module_params(cmdline.data(), cmdline.size(), file, &out[0], size);
  if (n < 0) return "<too long:" + std::string(out.c_str()) + ">";
  EXPECT_EQ(static_cast<size_t>(n), std::string(out.c_str()).size());
  return out.c_str();
}

// The file's directory and ".ko" play no part in the match, and dash equals underscore in the
// module's name only. Matching words lose their "module." prefix and are joined by single spaces:
// "snd_foo.b=2 snd-foo.c=3\n" gives "b=2 c=3". Case matters, and spaces inside double quotes do
// not end a word.
TEST(InitModuleParams, WordsForTheModuleWithDashAndUnderscoreAlike) {
  struct Case {
    const char* cmdline;
    const char* file;
    const char* want;
  } cases[] = {
      {"console=ttyAMA0 snd-foo.b=2 quiet", "snd-foo.ko", "b=2"},
      {"console=ttyAMA0 snd-foo.b=2 quiet", "snd_foo.ko", "b=2"},
      {"snd_foo.b=2 snd-foo.c=3\n", "snd-foo.ko", "b=2 c=3"},
      {"snd_foo.b=2", "snd_foo.ko", "b=2"},
      {"virtio-blk.queue_depth=77", "virtio_blk.ko", "queue_depth=77"},
      {"snd-foo.b=2", "kernel/sound/snd-foo.ko", "b=2"},
      {"snd-foo.b=2", "snd-foo", "b=2"},
      // The value and the parameter's own name are passed as they are.
      {"snd-foo.b=a-b_c snd-foo.long-name=1", "snd_foo.ko", "b=a-b_c long-name=1"},
      {"snd.flag", "snd.ko", "flag"},
      {"snd.name=\"a b\" x=1", "snd.ko", "name=\"a b\""},
      // Other modules, names that merely begin alike, no parameter.
      {"snd-foo2.b=2 snd.b=1 foo.b=3", "snd-foo.ko", ""},
      {"snd-foo.b=2", "snd-foo2.ko", ""},
      {"SND.b=1 snd.=x snd. snd", "snd.ko", ""},
      {"", "snd.ko", ""},
      {"  \t snd.a=1\t\tsnd.b=2  ", "snd.ko", "a=1 b=2"},
  };
  for (const Case& c : cases) EXPECT_EQ(params(c.cmdline, c.file), c.want) << c.cmdline << " / " << c.file;
}

TEST(InitModuleParams, TooLongForTheBufferGivesNone) {
  // The result "a=12345 b=6" has 7 + 1 + 3 = 11 characters and needs a twelfth byte for its NUL.
  // At 11 bytes not even the first parameter, which would fit, is kept.
  EXPECT_EQ(params("snd.a=12345 snd.b=6", "snd.ko", 11), "<too long:>");
  EXPECT_EQ(params("snd.a=12345 snd.b=6", "snd.ko", 12), "a=12345 b=6");
  // The command line is read by its length, not up to a NUL.
  std::string line = std::string("snd.a=1") + '\0' + "snd.b=2";
  EXPECT_EQ(params(line.substr(0, 5), "snd.ko"), "a");
}

struct Event {
  bool ok;
  std::string action, subsystem, devname;
};

// The fields are read even when the parse fails, and `e` starts uninitialised, so
// init_uevent_parse has to set all three pointers on every path. A null pointer becomes "-", which
// keeps an absent field apart from an empty one.
Event parse(const std::string& message) {
  init_uevent e;
  Event out;
  out.ok = init_uevent_parse(message.data(), message.size(), &e) == 0;
  out.action = e.action ? e.action : "-";
  out.subsystem = e.subsystem ? e.subsystem : "-";
  out.devname = e.devname ? e.devname : "-";
  return out;
}

// Ends every field with a NUL, the last one too. The NUL is added as a char because a "\0" literal
// would append nothing.
std::string fields(std::initializer_list<const char*> list) {
  std::string s;
  for (const char* f : list) s += std::string(f) + '\0';
  return s;
}

// A message passes with an "@" header, an ACTION and a SUBSYSTEM; DEVNAME may be absent. A bad
// header leaves every field unset, while a missing key still leaves the fields that were found.
TEST(InitUevent, KernelMessagesAndOthers) {
  struct Case {
    // A std::string, since a plain C string would end at the first NUL inside the message.
    std::string message;
    bool ok;
    const char* action;
    const char* subsystem;
    const char* devname;
  } cases[] = {
      {fields({"add@/devices/platform/mmci/mmc_host/mmc0/mmc0:0001/block/mmcblk0/mmcblk0p6", "ACTION=add",
               "DEVPATH=/devices/platform/mmci/mmc_host/mmc0/mmc0:0001/block/mmcblk0/mmcblk0p6",
               "SUBSYSTEM=block", "MAJOR=179", "MINOR=6", "DEVNAME=mmcblk0p6", "DEVTYPE=partition",
               "PARTN=6", "SEQNUM=812"}),
       true, "add", "block", "mmcblk0p6"},
      {fields({"remove@/devices/virtual/graphics/fbcon", "ACTION=remove", "SUBSYSTEM=graphics"}), true,
       "remove", "graphics", "-"},
      // udev's own messages, headers without "@", fields without the two keys.
      {fields({"libudev", "ACTION=add", "SUBSYSTEM=block", "DEVNAME=sda"}), false, "-", "-", "-"},
      {fields({"add@/devices/x", "SUBSYSTEM=block", "DEVNAME=sda"}), false, "-", "block", "sda"},
      {fields({"add@/devices/x", "ACTION=add", "DEVNAMEX=sda", "XSUBSYSTEM=block"}), false, "add", "-", "-"},
      {std::string("add@/devices/x"), false, "-", "-", "-"},
      {std::string(""), false, "-", "-", "-"},
      // A last field cut short is not used.
      {fields({"add@/devices/x", "ACTION=add", "SUBSYSTEM=block"}) + "DEVNAME=sd", true, "add", "block", "-"},
  };
  for (const Case& c : cases) {
    Event e = parse(c.message);
    EXPECT_EQ(e.ok, c.ok) << c.message;
    EXPECT_EQ(e.action, c.action) << c.message;
    EXPECT_EQ(e.subsystem, c.subsystem) << c.message;
    EXPECT_EQ(e.devname, c.devname) << c.message;
  }
}

// Collects the links for index 0, 1, 2 and so on until init_block_link returns 0. Lines that give
// no link must not use up an index: the comment line at the top of `card` would otherwise end the
// walk before "mmcblk1".
std::string block_links(const char* devname, const std::string& names) {
  std::string out;
  char link[64];
  for (int i = 0; init_block_link(devname, names.data(), names.size(), i, link, sizeof(link)); i++)
    out += (out.empty() ? "" : " ") + std::string(link);
  return out;
}

// Index 0 is the kernel's own name, and later ones come from lines of "kernel-name other-name". A
// partition number carries over, with a "p" before it when the disk's name ends in a digit: "vda1"
// becomes "mmcblk1p1", but "mmcblk0p2" becomes "sda2". For the same reason "mmcblk23" is no
// partition of "mmcblk2".
TEST(InitBlockLink, KernelNameAndTheBoardsNames) {
  const std::string card = "# the card's controller\nvda mmcblk1\n";
  struct Case {
    const char* devname;
    std::string names;
    const char* want;
  } cases[] = {
      {"mmcblk0p6", "", "mmcblk0p6"},
      {"vda", card, "vda mmcblk1"},
      {"vda1", card, "vda1 mmcblk1p1"},
      {"vda12", card, "vda12 mmcblk1p12"},
      {"vdb", card, "vdb"},
      {"vdax", card, "vdax"},
      {"mmcblk0p6", card, "mmcblk0p6"},
      {"mmcblk2p3", "mmcblk2 mmcblk1\n", "mmcblk2p3 mmcblk1p3"},
      {"mmcblk23", "mmcblk2 mmcblk1\n", "mmcblk23"},
      {"mmcblk2", "mmcblk2 mmcblk1", "mmcblk2 mmcblk1"},
      {"mmcblk0p2", "mmcblk0 sda\n", "mmcblk0p2 sda2"},
      {"vda1", "  vda\tcard  \r\nvda mmcblk1\n", "vda1 card1 mmcblk1p1"},
      // Names that would leave /dev/block, and lines that name nothing.
      {"vda1", "vda ../x\nvda a/b\nvda ..\nvda\n\n#vda c\n", "vda1"},
      {"../sda", "", ""},
      {"..", "", ""},
      {"", "", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(block_links(c.devname, c.names), c.want) << c.devname;
  char small[6];
  // Index 1 is "mmcblk1p1", which needs 10 bytes with its NUL, so a link that does not fit is
  // refused and not cut short.
  EXPECT_EQ(init_block_link("vda1", card.data(), card.size(), 1, small, sizeof(small)), 0);
}

// Only "fb" or "mtd" followed by digits to the end gets a link, and only under its own subsystem,
// so "mtd3ro" gets none.
TEST(InitClassLink, FramebuffersAndWritableFlash) {
  struct Case {
    const char* subsystem;
    const char* devname;
    const char* want;
  } cases[] = {
      {"graphics", "fb0", "graphics/fb0"}, {"graphics", "fb12", "graphics/fb12"},
      {"graphics", "fbcon", ""},           {"graphics", "fb", ""},
      {"mtd", "mtd3", "mtd/mtd3"},         {"mtd", "mtd3ro", ""},
      {"input", "input/event0", ""},       {"block", "mmcblk0", ""},
      {"graphic", "fb0", ""},              {"graphics", "../fb0", ""},
  };
  for (const Case& c : cases) {
    // The preset text exposes a call that reports a link without writing one.
    char out[64] = "unchanged";
    int linked = init_class_link(c.subsystem, c.devname, out, sizeof(out));
    EXPECT_EQ(linked ? std::string(out) : std::string(), c.want) << c.subsystem << " " << c.devname;
  }
}

}  // namespace
