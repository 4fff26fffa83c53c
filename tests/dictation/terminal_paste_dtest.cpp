// Pasting into real terminals: every terminal the paste table names with a
// paste takes the dictated text, the program running in it neither stops nor
// ends, and the clipboard and PRIMARY hold what they held before.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "dictation/paste.hpp"
#include "test_support/files.hpp"
#include "test_support/process.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/x_desktop.hpp"

namespace palvorin::dictation {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::eventually;

// The redirection applies to the last command of a pipeline, here xclip, which stays in the
// background to serve the selection and would otherwise hold the test's output open. A failed
// ASSERT leaves only this function, and the calling test goes on.
void run_quietly(const std::string& command) {
  ASSERT_EQ(std::system((command + " >/dev/null 2>&1").c_str()), 0) << command;
}

// The owner of a selection has to answer the request, so the timeout keeps a silent owner from
// hanging the test. Without an answer the result is empty.
std::string primary_text() {
  FILE* pipe = ::popen("timeout 5 xclip -o -selection primary 2>/dev/null", "r");
  std::string out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
  ::pclose(pipe);
  return out;
}

// The one-letter state of a process in /proc ('T' stopped), ' ' when gone.
char process_state(int pid) {
  const std::string stat = testing::read_all("/proc/" + std::to_string(pid) + "/stat");
  // The program name stands in parentheses and may itself hold spaces or ")", so the last one
  // counts. In "12 (sh) S 1" it is at 6 and the state at 8.
  const auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? ' ' : stat[close + 2];
}

struct Terminal {
  // Also becomes part of the test's name, where only letters, digits and underscores may stand,
  // hence xfce4_terminal.
  const char* name;
  std::vector<std::string> command;  // the program, then its options before the shell
  PasteKeys keys;
};

// GoogleTest finds this through the namespace of Terminal and shows the name instead of raw bytes.
void PrintTo(const Terminal& t, std::ostream* os) {
  *os << t.name;
}

class TerminalPaste : public ::testing::TestWithParam<Terminal> {};

TEST_P(TerminalPaste, TextArrivesAndTheSelectionsComeBack) {
  if (std::getenv("HARNESS") == nullptr) GTEST_SKIP() << "needs scripts/harness";
  const Terminal& t = GetParam();
  auto opened = platform::open_x11_desktop(nullptr);
  ASSERT_TRUE(opened) << opened.error();
  platform::Desktop& desktop = **opened;
  store::SystemSleeper sleeper;
  testing::TempDir dir;

  testing::xclip_copy("Zwischenablage vorher");
  run_quietly("printf 'Auswahl vorher' | xclip -i -selection primary");
  // xclip takes over the selection in the background, so the text may not be there at once.
  ASSERT_TRUE(eventually([] { return primary_text() == "Auswahl vorher"; }));

  // The shell notes its pid, then cat takes every byte as it comes.
  const std::string script = "echo $$ > '" + (dir.path() / "pid").string() +
                             "'; stty -icanon -echo; exec cat > '" + (dir.path() / "out").string() +
                             "'";
  std::vector<std::string> args(t.command.begin() + 1, t.command.end());
  args.insert(args.end(), {"sh", "-c", script});
  auto env = testing::desktop_env();
  // A UTF-8 locale, so that the "ü" arrives as the same bytes that were sent.
  env["LC_ALL"] = "C.UTF-8";
  ChildProcess terminal(t.command.front(), args, env);
  ASSERT_TRUE(eventually([&] { return !testing::read_all(dir.path() / "pid").empty(); }, 20s))
      << terminal.err();
  std::optional<platform::ForegroundWindow> front;
  ASSERT_TRUE(eventually(
      [&] {
        // Kept outside the lambda because the window is needed for the key check below.
        front = desktop.foreground_window();
        return front && is_terminal(*front);
      },
      20s))
      << "the terminal did not come to the front";
  // Checked apart from the paste, so a failure tells a wrong choice of keys from text that did not
  // arrive.
  EXPECT_EQ(paste_keys_of(*front), t.keys) << front->executable << " " << front->window_class;
  const int shell = std::stoi(testing::read_all(dir.path() / "pid"));
  std::this_thread::sleep_for(300ms);  // the terminal's first drawing

  EXPECT_EQ(paste_text(desktop, sleeper, "echo Grüezi mitenand", true), false);
  EXPECT_TRUE(
      eventually([&] { return testing::read_all(dir.path() / "out") == "echo Grüezi mitenand"; }, 5s))
      << "received: '" << testing::read_all(dir.path() / "out") << "'";
  // Gives a late stop or exit time to show before the state is read.
  std::this_thread::sleep_for(300ms);
  const char state = process_state(shell);
  // Waiting for input or running. 'T' would mean the keys stopped the program, ' ' that it ended.
  EXPECT_TRUE(state == 'S' || state == 'R') << "state " << state;
  EXPECT_EQ(testing::xclip_paste(), "Zwischenablage vorher");
  EXPECT_EQ(primary_text(), "Auswahl vorher");
}

// The last option of each command makes the terminal run what follows, so the shell's arguments
// must come after it. --disable-server keeps xfce4-terminal from handing the window to an instance
// that already runs.
INSTANTIATE_TEST_SUITE_P(
    Terminals, TerminalPaste,
    ::testing::Values(Terminal{"xterm", {"/usr/bin/xterm", "-e"}, PasteKeys::ShiftInsert},
                      Terminal{"uxterm", {"/usr/bin/uxterm", "-e"}, PasteKeys::ShiftInsert},
                      Terminal{"urxvt", {"/usr/bin/urxvt", "-e"}, PasteKeys::ShiftInsert},
                      Terminal{"st", {"/usr/bin/st", "-e"}, PasteKeys::ControlShiftV},
                      Terminal{"xfce4_terminal",
                               {"/usr/bin/xfce4-terminal", "--disable-server", "-x"},
                               PasteKeys::ControlShiftV}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace palvorin::dictation
