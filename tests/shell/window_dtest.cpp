// Real web-view windows on the harness's X server, driven through the test
// program window_helper and inspected with xprop, xwininfo and xdotool.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <thread>

#include "test_support/process.hpp"
#include "test_support/temp_dir.hpp"

extern char** environ;

namespace palvorin {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::eventually;
using testing::TempDir;

std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  std::array<char, 4096> buffer;
  while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe))
    out.append(buffer.data(), n);
  ::pclose(pipe);
  return out;
}

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// One run of the test program, with its own home and XDG folders.
class HelperWindow {
 public:
  HelperWindow(const std::string& mode, const std::filesystem::path& data_dir, const TempDir& home,
               const std::string& theme = "light")
      : control_(home.path() / ("control-" + mode)) {
    ::unlink(control_.c_str());
    EXPECT_EQ(::mkfifo(control_.c_str(), 0600), 0);
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string entry(*e);
      const auto eq = entry.find('=');
      if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"}) {
      env[name] = (home.path() / name).string();
      std::filesystem::create_directories(env[name]);
    }
    env["NO_AT_BRIDGE"] = "1";
    child_.emplace(WINDOW_HELPER,
                   std::vector<std::string>{mode, data_dir.string(), control_.string(), theme}, env);
  }

  ~HelperWindow() {
    send("quit");
    child_->wait(10s);
  }

  void send(const std::string& line) {
    const int fd = ::open(control_.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd < 0) return;  // the program has gone
    const std::string text = line + "\n";
    EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
  }

  // Waits until the output holds `part` at least `times` times.
  bool saw(const std::string& part, std::size_t times = 1, std::chrono::milliseconds limit = 20s) {
    return eventually([&] { return count(child_->out(), part) >= times; }, limit);
  }

  std::string out() const { return child_->out() + child_->err(); }

  // The text after "report <prefix>" up to the line's end.
  std::string report(const std::string& prefix) {
    const std::string text = child_->out();
    const auto at = text.find("report " + prefix);
    if (at == std::string::npos) return {};
    const auto start = at + 7 + prefix.size();
    return text.substr(start, text.find('\n', start) - start);
  }

 private:
  std::filesystem::path control_;
  std::optional<ChildProcess> child_;
};

class DesktopWindows : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("HARNESS")) GTEST_SKIP() << "needs scripts/harness";
  }
  TempDir home;
};

TEST_F(DesktopWindows, PageReachesCommandsAndEventsUnderThePolicy) {
  HelperWindow page("checks", home.path() / "data", home);
  ASSERT_TRUE(page.saw("report checks ")) << page.out();
  const auto checks = nlohmann::json::parse(page.report("checks "));
  // The reply's text arrives as sent; parsing it keeps the members' order.
  EXPECT_EQ(checks["reply"], R"({"zeta":1,"alpha":[true,null],"mid":"ä\"x"})");
  EXPECT_EQ(checks["keys"], "zeta,alpha,mid");
  // An error text is the rejection itself.
  EXPECT_EQ(checks["error"], "string Das ging schief: „ä“.");
  EXPECT_EQ(checks["unknown"], "Command no_such_command not found");
  EXPECT_EQ(checks["eval"], "blocked");
  EXPECT_EQ(checks["fetch"], "blocked");

  // A payload that would break out of built script text arrives as data.
  page.send(R"(emit tab "einstellungen\"');alert(1);//")");
  ASSERT_TRUE(page.saw("report tab ")) << page.out();
  EXPECT_EQ(page.report("tab "), R"(string "einstellungen\"');alert(1);//")");
  page.send("emit bad.name null");
  EXPECT_TRUE(page.saw("refused illegal event name: bad.name")) << page.out();

  // Links away from the program's pages, in place or in a new window.
  page.send(R"(emit tab "link")");
  ASSERT_TRUE(page.saw("report still ")) << page.out();
  EXPECT_EQ(page.report("still "), "app://palvorin/checks.html");
  EXPECT_TRUE(page.saw("refused-navigation https://example.com/")) << page.out();
  EXPECT_EQ(count(page.out(), "alerted"), 0u);

  // A slow command leaves the window's thread free: an event sent meanwhile
  // reaches the page before the slow answer.
  page.send(R"(emit tab "slow")");
  ASSERT_TRUE(page.saw(R"(report tab string "slow")")) << page.out();
  page.send(R"(emit tab "ping")");
  ASSERT_TRUE(page.saw("slow answered")) << page.out();
  const std::string out = page.out();
  EXPECT_LT(out.find(R"(report tab string "ping")"), out.find("slow answered")) << out;

  // Window calls from another thread wait for the main thread; a call made
  // on the main thread runs at once.
  page.send("threads");
  EXPECT_TRUE(page.saw("threads ok")) << page.out();
}

// A tray click in the program's first second sends its tab before the page
// has loaded: the page still gets it, and in the order it was sent.
TEST_F(DesktopWindows, EventsSentBeforeThePageLoadedArriveInOrder) {
  HelperWindow page("early", home.path() / "data", home);
  ASSERT_TRUE(page.saw(R"(report tab string "zweitens")")) << page.out();
  const std::string out = page.out();
  EXPECT_LT(out.find(R"(report tab string "erstens")"), out.find(R"(report tab string "zweitens")"))
      << out;
}

TEST_F(DesktopWindows, LocalStorageOutlivesTheWindow) {
  const auto data = home.path() / "data";
  for (const char* expected : {"null", R"("kept")"}) {
    HelperWindow page("checks", data, home);
    ASSERT_TRUE(page.saw("report checks ")) << page.out();
    EXPECT_EQ(nlohmann::json::parse(page.report("checks "))["stored"].dump(), expected);
  }
  EXPECT_TRUE(std::filesystem::exists(data / "webview" / "localstorage"));
}

// Whether a window is in front, as the updates ask before they install:
// shown with the focus, shown while another program has it, hidden.
TEST_F(DesktopWindows, TellsWhetherTheWindowIsShownAndHasTheFocus) {
  HelperWindow first("checks", home.path() / "data", home);
  ASSERT_TRUE(first.saw("report checks ")) << first.out();
  auto state_becomes = [](HelperWindow& w, const std::string& state) {
    return eventually([&] {
      w.send("state");
      return w.saw("state " + state, 1, 300ms);
    });
  };
  EXPECT_TRUE(state_becomes(first, "visible=1 focus=1")) << first.out();

  TempDir other_home;
  HelperWindow second("checks", other_home.path() / "data", other_home);
  ASSERT_TRUE(second.saw("report checks ")) << second.out();
  EXPECT_TRUE(state_becomes(second, "visible=1 focus=1")) << second.out();
  EXPECT_TRUE(state_becomes(first, "visible=1 focus=0")) << first.out();

  second.send("hide");
  first.send("hide");
  EXPECT_TRUE(state_becomes(first, "visible=0 focus=0")) << first.out();
  // The page is told, so that it can stop drawing.
  EXPECT_TRUE(first.saw("report visibility hidden")) << first.out();
  first.send("show");
  EXPECT_TRUE(first.saw("report visibility visible")) << first.out();
}

std::string window_id(const std::string& title) {
  const std::string out = run("xdotool search --name '^" + title + "$' 2>/dev/null");
  return out.substr(0, out.find('\n'));
}

std::string active_window() {
  return run("xprop -root _NET_ACTIVE_WINDOW");
}

TEST_F(DesktopWindows, RecordingBarStaysOnTopWithoutFocusAndLetsClicksThrough) {
  HelperWindow bar("bar", home.path() / "data", home);
  ASSERT_TRUE(bar.saw("ready")) << bar.out();
  std::string behind;
  ASSERT_TRUE(eventually([&] { return !(behind = window_id("Dahinter")).empty(); }));
  ASSERT_TRUE(eventually([&] { return active_window().find("0x") != std::string::npos; }));
  // The window behind takes the focus when it appears; wait until it has it.
  ASSERT_TRUE(eventually([&] {
    char hex[32];
    std::snprintf(hex, sizeof hex, "0x%lx", std::stoul(behind));
    return active_window().find(hex) != std::string::npos;
  })) << active_window();
  const std::string active_before = active_window();

  bar.send("show");
  ASSERT_TRUE(bar.saw("report loaded")) << bar.out();
  std::string overlay;
  ASSERT_TRUE(eventually([&] { return !(overlay = window_id("Orlenta Aufnahme")).empty(); }));
  ASSERT_TRUE(eventually(
      [&] { return run("xwininfo -id " + overlay).find("IsViewable") != std::string::npos; }));
  std::this_thread::sleep_for(300ms);  // the window manager has had its say
  EXPECT_EQ(active_window(), active_before);

  const std::string props = run("xprop -id " + overlay + " _NET_WM_STATE _NET_WM_DESKTOP WM_HINTS");
  for (const char* part :
       {"_NET_WM_STATE_ABOVE", "_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_SKIP_PAGER",
        "_NET_WM_DESKTOP(CARDINAL) = 4294967295", "Client accepts input or input focus: False"})
    EXPECT_NE(props.find(part), std::string::npos) << part << "\n" << props;
  const std::string geometry = run("xwininfo -id " + overlay);
  EXPECT_NE(geometry.find("Width: 760"), std::string::npos) << geometry;
  EXPECT_NE(geometry.find("Height: 80"), std::string::npos) << geometry;

  // What the shell reads of the screen, the pointer and the window.
  run("xdotool mousemove 480 240");
  bar.send("geometry");
  ASSERT_TRUE(bar.saw("primary ")) << bar.out();
  EXPECT_NE(bar.out().find("primary 0 0 1920x1080 work 1920x1080 scale 1 monitors 1 cursor 480,240 "
                           "window 100,200 size 760x80 window-scale 1"),
            std::string::npos)
      << bar.out();

  // The bar lies at (100, 200) over the window behind; its page is one button.
  const std::string click = "xdotool mousemove 480 240 click 1";
  run(click);
  EXPECT_TRUE(bar.saw("behind-click", 1)) << bar.out();
  bar.send("ignore off");
  ASSERT_TRUE(bar.saw("done ignore off"));
  run(click);
  EXPECT_TRUE(bar.saw("report page-click", 1)) << bar.out();
  bar.send("ignore on");
  ASSERT_TRUE(bar.saw("done ignore on"));
  run(click);
  EXPECT_TRUE(bar.saw("behind-click", 2)) << bar.out();
  EXPECT_EQ(count(bar.out(), "page-click"), 1u);
  EXPECT_EQ(active_window(), active_before);
}

// A window manager taking the bar over puts it into a frame it has not sized
// yet: the bar's size is still its own, not the frame's single pixel, or the
// bar would be placed off the screen's edge.
TEST_F(DesktopWindows, TheBarKeepsItsSizeWhileTheWindowManagerFramesIt) {
  HelperWindow bar("bar", home.path() / "data", home);
  ASSERT_TRUE(bar.saw("ready")) << bar.out();
  bar.send("show");
  ASSERT_TRUE(bar.saw("report loaded")) << bar.out();
  bar.send("unsized-frame");
  ASSERT_TRUE(bar.saw("done unsized-frame")) << bar.out();
  bar.send("geometry");
  ASSERT_TRUE(bar.saw("primary ")) << bar.out();
  EXPECT_NE(bar.out().find(" size 760x80 "), std::string::npos) << bar.out();
}

// The real main window with the program's own page, light and dark: each tab,
// and the meetings tab with a meeting open, is saved as a picture under the
// build folder for a person to look at. The
// page asks for its state, account, microphones and suggestions, finds all
// its files and writes nothing to the console.
TEST_F(DesktopWindows, MainPageShowsEveryTabLightAndDark) {
  const std::filesystem::path shots = SCREENSHOT_DIR;
  std::filesystem::create_directories(shots);
  for (const std::string theme : {"light", "dark"}) {
    SCOPED_TRACE(theme);
    TempDir own_home;
    HelperWindow page("main", own_home.path() / "data", own_home, theme);
    ASSERT_TRUE(page.saw("page-loaded")) << page.out();
    for (const char* command : {"get_state", "account_state", "list_mics", "word_suggestions", "meeting_notice"})
      ASSERT_TRUE(page.saw(std::string("called ") + command)) << command << "\n" << page.out();
    for (const char* tab : {"einstellungen", "meetings", "verlauf", "konto", "hilfe"}) {
      page.send(std::string("emit tab \"") + tab + "\"");
      ASSERT_TRUE(page.saw(std::string("done emit tab \"") + tab)) << page.out();
      std::this_thread::sleep_for(300ms);
      const auto file = shots / (std::string("main-") + tab + "-" + theme + ".png");
      std::filesystem::remove(file);
      page.send("snapshot " + file.string());
      EXPECT_TRUE(page.saw("snapshot written " + file.string())) << page.out();
    }
    // The meetings tab again, with a meeting's detail open.
    page.send("emit tab \"meetings\"");
    ASSERT_TRUE(page.saw("called list_meetings", 2)) << page.out();
    std::this_thread::sleep_for(300ms);
    page.send("click .meeting-row");
    ASSERT_TRUE(page.saw("called get_meeting")) << page.out();
    std::this_thread::sleep_for(500ms);
    const auto detail = shots / ("main-meetings-detail-" + theme + ".png");
    std::filesystem::remove(detail);
    page.send("snapshot " + detail.string());
    EXPECT_TRUE(page.saw("snapshot written " + detail.string())) << page.out();
    const std::string out = page.out();
    EXPECT_EQ(out.find("CONSOLE"), std::string::npos) << out;
    EXPECT_EQ(out.find("missing "), std::string::npos) << out;
  }
}

}  // namespace
}  // namespace palvorin
