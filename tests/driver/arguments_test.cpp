// Argument sources (command line, boot control record, command file), the
// write-back into the record, the finishing steps and the root-path files.
#include "arguments.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "device.h"

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

struct Collected {
  std::vector<std::string> args;  // element 0 included
  std::string log;
};

class Arguments : public DeviceTest {
 protected:
  // The count and the vector are passed by address because collect_arguments may replace both; the
  // loop then reads whatever they refer to afterwards. The arguments are copied into strings, so
  // the result does not depend on the local Argv.
  Collected collect(std::initializer_list<const char*> args) {
    Argv argv(args);
    int count = argv.count();
    char** vector = argv.vector();
    CaptureStderr();
    collect_arguments(&count, &vector);
    Collected c;
    c.log = without_mount_lines(GetCapturedStderr());
    for (int i = 0; i < count; i++) c.args.push_back(vector[i]);
    return c;
  }
  Collected collect() { return collect({"recovery"}); }
  // Puts the program name in front, as collect() without arguments passes it, so that the tables
  // can list the real arguments alone.
  static std::vector<std::string> with_program(std::vector<std::string> args) {
    args.insert(args.begin(), "recovery");
    return args;
  }
};

TEST_F(Arguments, CommandLineWinsAndIsWrittenBack) {
  // All three sources hold different arguments, so the result shows which one wins. The record is
  // still read, as the logged command and status prove, and its status survives the write-back.
  store_boot_message(make_boot_message("boot-recovery", "kept", "recovery\n--wipe_data\n"));
  fake_write_file(COMMAND_FILE, "--update_package=CACHE:x.zip\n");
  Collected c = collect({"/sbin/recovery", "--wipe_cache"});
  EXPECT_EQ(c.args, (std::vector<std::string>{"/sbin/recovery", "--wipe_cache"}));
  EXPECT_EQ(c.log, "I:Boot command: boot-recovery\nI:Boot status: kept\n");
  BootMessage stored = stored_boot_message();
  EXPECT_EQ(field(stored.command, 32), "boot-recovery");
  EXPECT_EQ(field(stored.status, 32), "kept");
  // The stored text begins with "recovery" whatever element 0 was; here that was "/sbin/recovery".
  EXPECT_EQ(field(stored.recovery, 1024), "recovery\n--wipe_cache\n");
  EXPECT_FALSE(factory_mode);
}

TEST_F(Arguments, BootMessageWhenTheCommandLineHasNone) {
  // Blank lines between arguments are dropped, both from the result and from the text written
  // back. A space does not split a line: "--send_intent=x y" remains one argument.
  store_boot_message(make_boot_message("boot-recovery", "", "recovery\n--update_package=CACHE:a.zip\n\n\n--send_intent=x y\n"));
  // Must be ignored, since the boot message already supplies arguments.
  fake_write_file(COMMAND_FILE, "--wipe_data\n");
  Collected c = collect();
  EXPECT_EQ(c.args, with_program({"--update_package=CACHE:a.zip", "--send_intent=x y"}));
  EXPECT_EQ(c.log, "I:Boot command: boot-recovery\nI:Got arguments from boot message\n");
  EXPECT_EQ(field(stored_boot_message().recovery, 1024), "recovery\n--update_package=CACHE:a.zip\n--send_intent=x y\n");
}

TEST_F(Arguments, CommandFileWhenTheBootMessageHasNone) {
  // A record with just the "recovery" line is accepted but brings no arguments, so the command
  // file is still read. In the rejected one the message quotes the first 20 characters: "update",
  // a line end, "--wipe_data", a line end and one dash. The shorter garbage is quoted whole.
  const struct {
    const char* name;
    std::string recovery;
    const char* message;  // besides the "I:" lines
  } cases[] = {
      {"never written", "", ""},
      {"only the recovery line", "recovery\n", ""},
      {"not a recovery request", "update\n--wipe_data\n--wipe_cache\n", "E:Bad boot message\n\"update\n--wipe_data\n-\"\n"},
      {"garbage", "\x01\x02\x80\x90garbage", "E:Bad boot message\n\"\x01\x02\x80\x90garbage\"\n"},
      {"erased", std::string(1024, '\xff'), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Called again by hand, on top of the call the framework made, so that each row starts from a
    // fresh device.
    SetUp();
    store_boot_message(make_boot_message("", "", c.recovery));
    fake_write_file(COMMAND_FILE, "--wipe_cache\n");
    Collected got = collect();
    EXPECT_EQ(got.args, with_program({"--wipe_cache"}));
    std::string log = got.log;
    const std::string from_boot_message = "I:Got arguments from boot message\n";
    // This row logs an extra line first. It is checked and cut off here so that the comparison
    // below fits each row.
    if (c.recovery == "recovery\n") {
      EXPECT_EQ(log.substr(0, from_boot_message.size()), from_boot_message);
      log.erase(0, from_boot_message.size());
    }
    EXPECT_EQ(log, std::string(c.message) + "I:Got arguments from CACHE:recovery/command\n");
    BootMessage stored = stored_boot_message();
    EXPECT_EQ(field(stored.command, 32), "boot-recovery");
    EXPECT_EQ(field(stored.recovery, 1024), "recovery\n--wipe_cache\n");
  }
}

TEST_F(Arguments, CommandFileLines) {
  std::string hundred_fifty;
  for (int i = 0; i < 150; i++) hundred_fifty += "--a" + std::to_string(i) + "\n";
  std::vector<std::string> first_99;
  for (int i = 0; i < 99; i++) first_99.push_back("--a" + std::to_string(i));
  const struct {
    const char* name;
    std::string content;
    std::vector<std::string> args;
    bool factory;
    bool cut = false;  // an argument too long for the boot control record
  } cases[] = {
      {"factory wipe", "--wipe_data_factory\n", {"--wipe_data"}, true},
      {"factory wipe, more after", "--wipe_data_factoryX and more\n", {"--wipe_data"}, true},
      {"not quite the factory word", "--wipe_data_factor\n", {"--wipe_data_factor"}, false},
      {"carriage returns", "--wipe_cache\r\n--send_intent=a b\r\n", {"--wipe_cache", "--send_intent=a b"}, false},
      {"lines of only line ends", "\r\n\n\r\r\n--wipe_cache\n\r\n", {"--wipe_cache"}, false},
      {"no final newline", "--wipe_cache", {"--wipe_cache"}, false},
      {"leading carriage return", "\r--wipe_cache\n", {"--wipe_cache"}, false},
      {"overlong line in pieces", std::string(5000, 'a') + "\n", {std::string(4095, 'a'), std::string(905, 'a')}, false, true},
      {"bytes of every kind", "\x01\x7f\xff\xfe x\n", {"\x01\x7f\xff\xfe x"}, false},
      {"empty", "", {}, false},
      {"more than 99", hundred_fifty, first_99, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    fake_write_file(COMMAND_FILE, c.content);
    Collected got = collect();
    EXPECT_EQ(got.args, with_program(c.args));
    EXPECT_EQ(factory_mode, c.factory);
    EXPECT_EQ(got.log, std::string("I:Got arguments from CACHE:recovery/command\n") +
                           (c.cut ? "W:Boot control record full: \"" + std::string(40, 'a') + "\" cut\n" : ""));
  }
}

// Factory mode is part of the stored request, wherever the request came
// from; the argument to parse is the data wipe.
TEST_F(Arguments, FactoryModeIsStoredWithTheRequest) {
  const struct {
    const char* name;
    const char* recovery;      // in the record
    const char* command_file;  // or null
    const char* stored;        // the record's arguments afterwards
  } cases[] = {
      {"from the record", "recovery\n--wipe_data_factory\n", nullptr, "recovery\n--wipe_data_factory\n"},
      {"from the record, more after", "recovery\n--send_intent=x\n--wipe_data_factoryZ\n", nullptr,
       "recovery\n--send_intent=x\n--wipe_data_factory\n"},
      {"from the command file", "", "--wipe_data_factory\n--wipe_cache\n", "recovery\n--wipe_data_factory\n--wipe_cache\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    factory_mode = false;
    store_boot_message(make_boot_message("boot-recovery", "", c.recovery));
    if (c.command_file != nullptr) fake_write_file(COMMAND_FILE, c.command_file);
    Collected got = collect();
    EXPECT_TRUE(factory_mode);
    EXPECT_NE(std::find(got.args.begin(), got.args.end(), "--wipe_data"), got.args.end());
    EXPECT_EQ(field(stored_boot_message().recovery, 1024), c.stored);
    EXPECT_TRUE(factory_request_stored());
  }
  // A data wipe without factory mode is stored as it is.
  SetUp();
  factory_mode = false;
  fake_write_file(COMMAND_FILE, "--wipe_data\n");
  collect();
  EXPECT_FALSE(factory_mode);
  EXPECT_EQ(field(stored_boot_message().recovery, 1024), "recovery\n--wipe_data\n");
  EXPECT_FALSE(factory_request_stored());
}

TEST_F(Arguments, MoreThan99LinesInTheBootMessage) {
  std::string recovery = "recovery\n";
  // Three bytes a line make 459 with the heading, well inside the 1024 of the field, so it is the
  // count of arguments and not the field's size that ends the list.
  for (int i = 0; i < 150; i++) recovery += "-" + std::to_string(i % 10) + "\n";
  store_boot_message(make_boot_message("", "", recovery));
  Collected c = collect();
  ASSERT_EQ(c.args.size(), 100u);
  // Element 0 is the program, so element 99 is the 99th line, written with i = 98, and 98 % 10 is
  // 8.
  EXPECT_EQ(c.args[99], "-8");
}

TEST_F(Arguments, WrittenBackTextIsCutToTheField) {
  std::string content;
  for (int i = 0; i < 40; i++) content += "--" + std::string(38, char('a' + i % 26)) + "\n";
  fake_write_file(COMMAND_FILE, content);
  BootMessage before = make_boot_message("", "", "");
  memset(before.command, 'z', sizeof(before.command));  // a full command, no NUL
  store_boot_message(before);
  Collected c = collect();
  ASSERT_EQ(c.args.size(), 41u);
  // The first argument that did not fit is named, as in every rewrite.
  EXPECT_EQ(c.log, "I:Boot command: " + std::string(32, 'z') + "\nI:Got arguments from CACHE:recovery/command\n" +
                       "W:Boot control record full: \"--" + std::string(38, char('a' + 24 % 26)) + "\" cut\n");
  BootMessage stored = stored_boot_message();
  // "boot-recovery" and its NUL; the rest of the field as it was.
  EXPECT_EQ(std::string(stored.command, 32), std::string("boot-recovery\0", 14) + std::string(18, 'z'));
  std::string expected = "recovery\n" + content;
  EXPECT_EQ(field(stored.recovery, 1024), expected.substr(0, 1023));
  EXPECT_EQ(stored.recovery[1023], '\0');
}

TEST_F(Arguments, CustomUpdateRequests) {
  const struct {
    const char* command;
    const char* status;
    bool custom;
    bool factory;
  } cases[] = {
      {"custom_update", "change_vendor", true, true},
      {"custom", "", true, true},
      {"c", "change", true, true},
      {"custom_update", "other", true, false},
      {"custom_update", "change_vendorX", true, false},
      {"custom_updateX", "change_vendor", false, false},
      {"", "change_vendor", false, false},
      {"boot-recovery", "", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " / " + c.status);
    SetUp();
    store_boot_message(make_boot_message(c.command, c.status, "recovery\n--wipe_cache\n"));
    Collected got = collect();
    EXPECT_EQ(factory_mode, c.factory);
    BootMessage stored = stored_boot_message();
    if (c.custom) {
      // The record was cleared, so the run takes its work from the command
      // file; the request, factory mode included, is on storage all along.
      EXPECT_EQ(fake_read_file(COMMAND_FILE), c.factory ? "--wipe_data_factory" : "--wipe_data");
      EXPECT_EQ(got.args, with_program({"--wipe_data"}));
      EXPECT_EQ(got.log, "I:Got arguments from CACHE:recovery/command\n");
      EXPECT_EQ(field(stored.status, 32), "");
      EXPECT_EQ(field(stored.recovery, 1024), c.factory ? "recovery\n--wipe_data_factory\n" : "recovery\n--wipe_data\n");
    } else {
      EXPECT_FALSE(fake_file_exists(COMMAND_FILE));
      EXPECT_EQ(got.args, with_program({"--wipe_cache"}));
      EXPECT_EQ(field(stored.status, 32), c.status);
    }
    EXPECT_EQ(field(stored.command, 32), "boot-recovery");
  }
}

TEST_F(Arguments, CustomUpdateWithoutACachePartition) {
  fake_kernel_reset();
  // The reset took away the cache partition along with the rest, and just the misc device is put
  // back. The request can thus be read and cleared, but its command file has nowhere to go.
  fake_make_block_device(MISC_DEVICE, 8192);
  store_boot_message(make_boot_message("custom_update", "change_vendor", ""));
  Collected c = collect();
  // The record's request is cleared and no command file could be written, so neither source has an
  // argument left to give.
  EXPECT_EQ(c.args, with_program({}));
  EXPECT_NE(c.log.find("E:Can't mount CACHE:recovery/command\nE:--->open cache partition failed\n"), std::string::npos)
      << c.log;
  // Factory mode is set even though writing the command file failed.
  EXPECT_TRUE(factory_mode);
  EXPECT_EQ(field(stored_boot_message().status, 32), "");
}

TEST_F(Arguments, UnreadableRecordIsTakenAsEmpty) {
  const struct {
    const char* name;
    // The record lies at offset 2048 and takes 32 + 32 + 1024 = 1088 bytes, so it ends at 3136. A
    // device of 3000 bytes cuts it short inside the recovery text.
    long size;  // -1: no misc device
    const char* message;
  } cases[] = {
      {"no misc device", -1, "E:####### open msic parti failed #######\n"},
      {"short device", 3000, "E:####### read msic parti failed #######\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    if (c.size < 0) {
      remove(fake_host_path(MISC_DEVICE).c_str());
    } else {
      std::string misc(c.size, '\0');
      memcpy(&misc[2048], "boot-recovery", 13);  // a partial record must not be used
      // The recovery text starts 64 bytes into the record, behind command and status. If the
      // partial read were used, this request would win over the command file and wipe data instead
      // of the cache.
      memcpy(&misc[2048 + 64], "recovery\n--wipe_data\n", 21);
      fake_write_file(MISC_DEVICE, misc);
    }
    fake_write_file(COMMAND_FILE, "--wipe_cache\n");
    Collected got = collect();
    EXPECT_EQ(got.args, with_program({"--wipe_cache"}));
    // Compares just the beginning, because further messages follow, such as the one about the
    // command file.
    EXPECT_EQ(got.log.substr(0, strlen(c.message)), c.message);
    EXPECT_EQ(got.log.find("Boot command"), std::string::npos);
  }
}

class Finishing : public DeviceTest {};

TEST_F(Finishing, IntentLogRecordAndCommandFile) {
  std::string misc = fake_read_file(MISC_DEVICE);
  // Fills everything before the record with a marker, so that the check after the run can tell
  // whether clearing the record touched its surroundings.
  misc.replace(0, 2048, std::string(2048, 'v'));
  fake_write_file(MISC_DEVICE, misc);
  store_boot_message(make_boot_message("boot-recovery", "", "recovery\n--wipe_cache\n"));
  fake_write_file(COMMAND_FILE, "--wipe_cache\n");
  fake_write_file("/cache/recovery/log", "earlier runs\n");
  fake_write_file("/tmp/recovery.log", "first part\n");
  // Remembered because the run is expected to sync exactly once.
  int syncs = fake_sync_count();

  CaptureStderr();
  complete_run("hello\nworld");
  EXPECT_EQ(without_mount_lines(GetCapturedStderr()), "");
  EXPECT_EQ(fake_read_file("/cache/recovery/intent"), "hello\nworld");
  EXPECT_EQ(fake_read_file("/cache/recovery/log"), "earlier runs\nfirst part\n");
  EXPECT_FALSE(fake_file_exists(COMMAND_FILE));
  std::string after = fake_read_file(MISC_DEVICE);
  // The whole record of 1088 bytes from offset 2048 is zeroed, not just the fields that were in
  // use.
  EXPECT_EQ(after.substr(2048, 1088), std::string(1088, '\0'));
  EXPECT_EQ(after.substr(0, 2048), std::string(2048, 'v'));
  EXPECT_EQ(fake_sync_count(), syncs + 1);

  // Each part of the temporary log reaches the cache log once; bytes after
  // a NUL are not lost.
  fake_write_file("/tmp/recovery.log", std::string("first part\nsecond\0part\n", 23));
  CaptureStderr();
  // Run twice on purpose. The position reached in the temporary log outlives a call: the first run
  // of this test copied 11 bytes, this one adds the 12 new ones, and the next finds nothing
  // further to append.
  complete_run(nullptr);
  complete_run(nullptr);
  EXPECT_EQ(GetCapturedStderr(), "");
  // The length is given because the text contains a NUL, where a plain literal would end: 13 bytes
  // of earlier runs and the 23 of the temporary log make 36.
  EXPECT_EQ(fake_read_file("/cache/recovery/log"), std::string("earlier runs\nfirst part\nsecond\0part\n", 36));
  EXPECT_EQ(fake_read_file("/cache/recovery/intent"), "hello\nworld");  // no intent: left alone
}

TEST_F(Finishing, Failures) {
  // The command file cannot be deleted.
  fake_write_file(COMMAND_FILE, "--wipe_cache\n");
  // The failed deletion gives a warning, not an error. The missing temporary log is reported as
  // well and does not keep the run from reaching this step.
  fake_inject({FAKE_UNLINK, "recovery/command", EACCES});
  CaptureStderr();
  complete_run(nullptr);
  EXPECT_EQ(without_mount_lines(GetCapturedStderr()),
            "E:Can't open /tmp/recovery.log\nW:Can't unlink CACHE:recovery/command\n");

  // No cache partition at all: every step reports and the record is still cleared.
  fake_kernel_reset();
  fake_make_block_device(MISC_DEVICE, 8192);
  store_boot_message(make_boot_message("boot-recovery", "", "recovery\n"));
  CaptureStderr();
  // The intent, the log and the command file each fail on the absent cache, and none of these
  // failures may stop the run before it clears the record.
  complete_run("intent");
  std::string log = GetCapturedStderr();
  EXPECT_NE(log.find("E:Can't mount CACHE:recovery/intent\nE:Can't open CACHE:recovery/intent\n"), std::string::npos) << log;
  EXPECT_NE(log.find("E:Can't mount CACHE:recovery/log\nE:Can't open CACHE:recovery/log\n"), std::string::npos) << log;
  EXPECT_NE(log.find("W:Can't unlink CACHE:recovery/command\n"), std::string::npos) << log;
  EXPECT_EQ(field(stored_boot_message().command, 32), "");
}

TEST_F(Finishing, RootFiles) {
  // Writing creates the missing directories; reading does not.
  FILE* f = open_root_file("CACHE:a/b/c.txt", "w");
  ASSERT_NE(f, nullptr);
  fputs("text", f);
  // Closed before reading back, since the text may still sit in the stream's buffer until then.
  EXPECT_EQ(close_root_file(f, "CACHE:a/b/c.txt"), 0);
  EXPECT_EQ(fake_read_file("/cache/a/b/c.txt"), "text");
  EXPECT_EQ(open_root_file("CACHE:x/y.txt", "r"), nullptr);
  EXPECT_FALSE(fake_file_exists("/cache/x"));

  CaptureStderr();
  // An unknown root and a known one that cannot be mounted give the same message and a null
  // stream.
  EXPECT_EQ(open_root_file("MISC:x", "r"), nullptr);
  EXPECT_EQ(open_root_file("TMP:x", "r"), nullptr);
  EXPECT_EQ(open_root_file("NOPE:x", "w"), nullptr);
  EXPECT_EQ(GetCapturedStderr(), "E:Can't mount MISC:x\nE:Can't mount TMP:x\nE:Can't mount NOPE:x\n");

  // With /tmp mounted, the root that failed above gets past the mount step, so the next call fails
  // on the length of the path instead.
  fake_add_mount("tmpfs", "/tmp", "tmpfs");
  std::string overlong = "TMP:" + std::string(4100, 'n');
  CaptureStderr();
  EXPECT_EQ(open_root_file(overlong.c_str(), "r"), nullptr);
  // The message would be 11 + 4104 characters and a line end. Cut to 255, it loses the line end
  // too, so the expected text has none.
  EXPECT_EQ(GetCapturedStderr(), ("E:Bad path " + overlong).substr(0, 255));  // the screen's line limit

  FILE* full = fopen("/dev/full", "w");
  ASSERT_NE(full, nullptr);
  // The byte goes into the stream's buffer, so the full device makes itself known when
  // close_root_file flushes it. The function has to look for the error at closing time to report
  // it.
  fputs("x", full);
  CaptureStderr();
  close_root_file(full, "CACHE:full");
  EXPECT_EQ(GetCapturedStderr(), "E:Error in CACHE:full\n(No space left on device)\n");
}

}  // namespace
