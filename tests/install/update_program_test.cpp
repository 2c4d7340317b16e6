// The update program contract: its file, arguments, pipe commands and exit
// status, with shell scripts as update programs.
#include <signal.h>

#include "arclite/Zip/Zip.h"
#include "install/update_program.h"
#include "install_test_util.h"

namespace {

// Lines a script writes to the command pipe go through this variable.
const char PROLOGUE[] = "#!/bin/sh\nout=/proc/self/fd/$2\n";

class UpdateProgramTest : public InstallTest {
 protected:
  ArchiveIndex archive_ = {};
  void TearDown() override {
    close_archive(&archive_);
    InstallTest::TearDown();
  }
  InstallResult run_script(const std::string& body, std::vector<ZipItem> items = {}) {
    ZipItem program{UPDATE_PROGRAM_ENTRY, PROLOGUE + body};
    program.method = 8;
    items.push_back(program);
    return run_items(items);
  }
  InstallResult run_items(const std::vector<ZipItem>& items) {
    fake_write_file("/tmp/pkg.zip", build_zip(items));
    archive_.fd = -1;
    close_archive(&archive_);
    EXPECT_EQ(open_archive("/tmp/pkg.zip", &archive_), 0);
    screen_events().clear();
    return run_update_program("/sdcard/pkg.zip", &archive_);
  }
  std::vector<std::string> events_except_prints() {
    std::vector<std::string> out;
    for (auto& e : screen_events())
      if (e.rfind("print:", 0) != 0) out.push_back(e);
    return out;
  }
};

TEST(UpdateCommands, Lines) {
  const struct {
    const char* line;
    std::vector<std::string> events;
  } cases[] = {
      {"progress 0.5 10\n", {"progress:0.375,10"}},
      {"set_progress 1\n", {"set_progress:1"}},
      {"set_progress 0.25", {"set_progress:0.25"}},
      {"ui_print hello\n", {"print:hello"}},
      {"ui_print   two  spaces\n", {"print:  two  spaces"}},
      {"ui_print 100%d done\n", {"print:100%d done"}},
      {"ui_print\n", {"print:\n"}},
      {"ui_print \n", {"print:\n"}},
      {"beep 3\n", {"print:E:unknown command [beep]\n"}},
      {"\n", {}},
      {"   \n", {}},
      {"progress 0.5\n", {}},
      {"set_progress\n", {}},
      {"progress 0 0\n", {"progress:0,0"}},
      {"progress 1 2147483647\n", {"progress:0.75,2147483647"}},
  };
  for (auto& c : cases) {
    screen_events().clear();
    std::string line = c.line;
    handle_update_command(&line[0]);
    EXPECT_EQ(screen_events(), c.events) << c.line;
  }
}

// Numbers from the program are outside input: a line whose fraction is not a
// number from 0 to 1, or whose seconds are not an integer from 0 to INT_MAX,
// is ignored with a warning in the log.
TEST(UpdateCommands, NumbersOutsideTheBarAreIgnoredWithAWarning) {
  for (const char* line : {"progress nan 10", "progress -nan 10", "progress inf 10", "progress -0.5 10",
                           "progress 1.5 10", "progress 1e39 10", "progress 0.5x 10", "progress x 10",
                           "progress 0.5 -3", "progress 0.5 99999999999999999999", "progress 0.5 1.5",
                           "set_progress nan", "set_progress -inf", "set_progress -1", "set_progress 2",
                           "set_progress 1e39", "set_progress half"}) {
    screen_events().clear();
    std::string copy = line;
    testing::internal::CaptureStderr();
    handle_update_command(&copy[0]);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(screen_events(), std::vector<std::string>{}) << line;
    EXPECT_EQ(log.rfind("W:", 0), 0u) << line << ": " << log;
  }
}

TEST_F(UpdateProgramTest, ServesItsLinesAndSucceeds) {
  InstallResult r = run_script(
      "echo \"$0|$1|$3\" > /proc/self/fd/2\n"
      "echo progress 0.5 10 > $out\n"
      "echo set_progress 1 > $out\n"
      "echo ui_print hello > $out\n"
      "echo ui_print > $out\n"
      "echo ui_print one > $out; echo ui_print ' two' > $out\n"
      "echo beep > $out\n"
      "echo ui_print after > $out\n"
      "exit 0\n");
  EXPECT_EQ(r, InstallResult::Success);
  // The recovery's own lines start on a line of their own.
  EXPECT_EQ(screen_text(), "hello\none two\nE:unknown command [beep]\nafter\n");
  EXPECT_EQ(events_except_prints(), (std::vector<std::string>{"progress:0.375,10", "set_progress:1"}));
  struct stat st;
  ASSERT_EQ(stat(fake_host_path("/tmp/update_binary").c_str(), &st), 0);  // stays in place
  EXPECT_EQ(st.st_mode & 0100, 0100u);
}

TEST_F(UpdateProgramTest, ArgumentsAndDescriptors) {
  // $2 names the pipe's write end; no other descriptor of that pipe (its
  // read end) is open in the program. $3 opens the package's own file.
  EXPECT_EQ(run_script("echo \"$#|$0|$1|$3\" > " + fake_host_path("/tmp/args") +
                       "\ncat \"$3\" > " + fake_host_path("/tmp/package") +
                       "\n[ -p /proc/self/fd/$2 ] && echo ui_print pipe > $out\n"
                       "me=$(readlink /proc/self/fd/$2); n=0\n"
                       "for f in /proc/self/fd/*; do [ \"$(readlink $f)\" = \"$me\" ] && n=$((n+1)); done\n"
                       "echo $n > " + fake_host_path("/tmp/ends") + "\n"),
            InstallResult::Success);
  // A script's $0 is the file the kernel ran: "/tmp/update_binary" in the system root.
  EXPECT_EQ(fake_read_file("/tmp/args"), "3|" + fake_host_path("/tmp/update_binary") + "|3|/proc/self/fd/" +
                                              std::to_string(archive_.fd) + "\n");
  EXPECT_TRUE(fake_read_file("/tmp/package") == fake_read_file("/tmp/pkg.zip"));
  EXPECT_EQ(screen_text(), "pipe\n");
  EXPECT_EQ(fake_read_file("/tmp/ends"), "1\n");
}

TEST_F(UpdateProgramTest, FailuresOfTheProgram) {
  EXPECT_EQ(run_script("exit 3\n"), InstallResult::Error);
  EXPECT_EQ(screen_text(), "E:Error in /sdcard/pkg.zip\n(Status 3)\n");
  // Killed: the signal is named, and the program did not succeed.
  for (int signal_number : {SIGKILL, SIGSEGV, SIGTERM}) {
    EXPECT_EQ(run_script("kill -" + std::to_string(signal_number) + " $$\n"), InstallResult::Error);
    EXPECT_EQ(screen_text(), "E:Error in /sdcard/pkg.zip\n(killed by signal " + std::to_string(signal_number) + ")\n");
  }
  // Cannot be executed: the child reports it and exits with 255.
  ZipItem program{UPDATE_PROGRAM_ENTRY, "#!/nonexistent/interpreter\n"};
  EXPECT_EQ(run_items({program}), InstallResult::Error);
  EXPECT_EQ(screen_text(), "E:Error in /sdcard/pkg.zip\n(Status 255)\n");
  // A line longer than the buffer arrives in pieces; each is a line of its own.
  std::string word(1100, 'w');
  EXPECT_EQ(run_script("echo ui_print " + word + " > $out\n"), InstallResult::Success);
  ASSERT_EQ(screen_events().size(), 3u);
  EXPECT_EQ(screen_events()[0].substr(0, 16), "print:wwwwwwwwww");
  EXPECT_EQ(screen_events()[1], "print:\n");  // the recovery's line starts a line
  EXPECT_EQ(screen_events()[2], "print:E:unknown command [" + word.substr(1023 - 9) + "]\n");
}

TEST_F(UpdateProgramTest, LongTextReachesTheScreenWhole) {
  std::string text(900, 't');
  text[0] = 'a';
  text[899] = 'z';
  EXPECT_EQ(run_script("echo ui_print " + text + " > $out\n"), InstallResult::Success);
  EXPECT_EQ(screen_text(), text + "\n");
}

// Whatever the program's last ui_print left, the recovery's next line starts
// on a line of its own, and a line the program ended is not ended twice.
TEST_F(UpdateProgramTest, TheRecoverysLinesStartOnANewLine) {
  const struct {
    const char* script;
    const char* screen;
  } cases[] = {
      {"echo ui_print last words without newline > $out\nexit 1\n",
       "last words without newline\nE:Error in /sdcard/pkg.zip\n(Status 1)\n"},
      {"echo ui_print ended > $out\necho ui_print > $out\nexit 1\n", "ended\nE:Error in /sdcard/pkg.zip\n(Status 1)\n"},
      {"echo ui_print open > $out\nkill -9 $$\n", "open\nE:Error in /sdcard/pkg.zip\n(killed by signal 9)\n"},
      {"echo ui_print open > $out\necho beep > $out\necho ui_print > $out\n", "open\nE:unknown command [beep]\n\n"},
      {"echo ui_print open > $out\n", "open\n"},
      {"exit 0\n", ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.script);
    run_script(c.script);
    EXPECT_EQ(screen_text(), c.screen);
  }
}

// A child the program leaves behind keeps the pipe's write end open; the
// program's own end still ends the install, and the child lives on.
TEST_F(UpdateProgramTest, TheProgramsEndEndsTheInstall) {
  std::string done = fake_host_path("/tmp/helper.done");
  EXPECT_EQ(run_script("echo ui_print before > $out\n"
                       "(sleep 20; echo done > " + done + ") > $out 2>/dev/null &\n"
                       "echo ui_print after > $out\n"
                       "exit 4\n"),
            InstallResult::Error);
  EXPECT_EQ(screen_text(), "beforeafter\nE:Error in /sdcard/pkg.zip\n(Status 4)\n");
  EXPECT_FALSE(fake_file_exists("/tmp/helper.done")) << "the install waited for the helper to end";
}

// With SIGCHLD ignored the kernel reaps the program itself and waitpid
// fails: that is no exit status, least of all a successful one.
TEST_F(UpdateProgramTest, AFailedWaitIsAnError) {
  struct sigaction ignore = {}, old;
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGCHLD, &ignore, &old);
  InstallResult r = run_script("exit 7\n");
  sigaction(SIGCHLD, &old, nullptr);
  EXPECT_EQ(r, InstallResult::Error);
  EXPECT_EQ(screen_text(), "E:Can't wait for /tmp/update_binary (No child processes)\n");
}

// Each step of starting the program fails on the fake kernel's word, with
// its message and result; nothing is left waiting.
TEST_F(UpdateProgramTest, PipeForkExecAndWaitFailures) {
  const struct {
    FakeCall call;
    int error;
    std::string screen;
    std::string log;  // from the child
  } cases[] = {
      {FAKE_PIPE, EMFILE, "E:Can't make pipe for /tmp/update_binary (Too many open files)\n", ""},
      {FAKE_FORK, EAGAIN, "E:Can't run /tmp/update_binary (Resource temporarily unavailable)\n", ""},
      {FAKE_EXEC, ENOEXEC, "E:Error in /sdcard/pkg.zip\n(Status 255)\n",
       "E:Can't run /tmp/update_binary (Exec format error)\n"},
      {FAKE_WAIT, ECHILD, "E:Can't wait for /tmp/update_binary (No child processes)\n", ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.screen);
    fake_clear_faults();
    fake_inject({c.call, "", c.error});
    testing::internal::CaptureStderr();
    InstallResult r = run_script("echo ui_print ran > $out\nexit 0\n");
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(r, InstallResult::Error);
    std::string shown = screen_text();
    if (c.call == FAKE_WAIT) EXPECT_EQ(shown, "ran\n" + c.screen);  // the lines were still served
    else EXPECT_EQ(shown, c.screen);
    if (!c.log.empty()) EXPECT_NE(log.find(c.log), std::string::npos) << log;
  }
}

TEST_F(UpdateProgramTest, PreparationFailures) {
  EXPECT_EQ(run_items({{"other", "x"}}), InstallResult::Corrupt);
  EXPECT_EQ(screen_events(), std::vector<std::string>{});
  fake_inject({FAKE_OPEN, "/tmp/update_binary"});
  EXPECT_EQ(run_script("exit 0\n"), InstallResult::Error);
  EXPECT_EQ(screen_text(), "E:Can't make /tmp/update_binary\n");
  ZipItem broken{UPDATE_PROGRAM_ENTRY, "#!/bin/sh\n"};
  broken.method = 8;
  broken.uncompressed = 99;
  EXPECT_EQ(run_items({broken}), InstallResult::Error);
  EXPECT_EQ(screen_text(), "E:Can't copy META-INF/com/quokka/halcyon/update-binary\n");
}

}  // namespace
