// The whole dictation as a user does it on the harness's desktop: the built
// program, the stand-in service on loopback, the shortcut pressed through the
// X server, a tone spoken into the test microphone and a window to paste
// into; and the recording bar that shows it without taking the focus.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <future>
#include <thread>

#include "app/program_fixture.hpp"
#include "app/tray_bus.hpp"
#include "fakes/fake_service.hpp"
#include "platform/desktop.hpp"
#include "test_support/files.hpp"
#include "test_support/process.hpp"
#include "test_support/sound.hpp"
#include "test_support/x_desktop.hpp"

// Last: Xlib's macros would clash with the test framework's names.
#include <X11/Xlib.h>
#include <X11/extensions/shape.h>

namespace palvorin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fakes::FakeService;
using fakes::Reply;
using testing::ChildProcess;
using testing::eventually;
using testing::PasteTarget;
using testing::shell;

constexpr char kSpoken[] = "Grüezi aus dem Test";

struct Geometry {
  int x = 0, y = 0, width = 0, height = 0;
};

// The window's position and size on the screen, as xdotool reports them.
std::optional<Geometry> geometry_of(const std::string& window) {
  const std::string text = shell("xdotool getwindowgeometry --shell " + window);
  Geometry g;
  int found = 0;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq);
    const int value = std::atoi(line.c_str() + eq + 1);
    if (key == "X") g.x = value, ++found;
    if (key == "Y") g.y = value, ++found;
    if (key == "WIDTH") g.width = value, ++found;
    if (key == "HEIGHT") g.height = value, ++found;
  }
  if (found != 4) return std::nullopt;
  return g;
}

// Whether the window takes pointer events anywhere (its input shape is not
// empty).
bool takes_clicks(Display* d, unsigned long window) {
  int count = 0, ordering = 0;
  XRectangle* rects = XShapeGetRectangles(d, window, ShapeInput, &count, &ordering);
  bool any = false;
  for (int i = 0; i < count; ++i) any = any || (rects[i].width > 0 && rects[i].height > 0);
  if (rects) XFree(rects);
  return any;
}

// Speech enough for the program's judgement: a voiced tone.
void speak(double seconds) { testing::play_into_test_mic(testing::tone(seconds, 440, 0.4)); }

class Dictation : public testing::ProgramFolders {
 protected:
  void SetUp() override {
    ProgramFolders::SetUp();
    if (IsSkipped()) return;
    fake.script("POST", "/v1/install", {Reply::json(200, R"({"installId":"dt","token":"tok-dt"})")});
    fake.script("GET", "/v1/me", {Reply::json(200, "{}")});
    fake.script("POST", "/v1/dictate", {Reply::json(200, nlohmann::json{{"text", kSpoken}}.dump())});
    auto opened = platform::open_x11_desktop(nullptr);
    ASSERT_TRUE(opened) << opened.error();
    x = std::move(*opened);
    // Not a first start: no main window comes up to take the focus.
    fs::create_directories(data());
    testing::write_all(data() / "settings.json", "{}");
  }

  std::unique_ptr<ChildProcess> start_program() { return start_against(fake.base_url()); }

  std::vector<std::string> history_texts() {
    std::vector<std::string> out;
    const auto text = testing::read_all(data() / "history.json");
    if (text.empty()) return out;
    for (const auto& entry : nlohmann::json::parse(text)) out.push_back(entry.value("text", ""));
    return out;
  }

  static std::string active_window() { return shell("xdotool getactivewindow"); }

  FakeService fake;
  std::unique_ptr<platform::Desktop> x;
};

TEST_F(Dictation, HoldAndHandsFreeDictationsArePastedWithTheClipboardPutBack) {
  auto program = start_program();
  struct Case {
    const char* name;
    const char* keys;  // the shortcut's presses around the speech
    const char* after;
  };
  const Case cases[] = {
      {"hold", "xdotool keydown ctrl+alt+space", "xdotool keyup space keyup alt keyup ctrl"},
      {"two taps", "xdotool key ctrl+alt+space", "xdotool key ctrl+alt+space"},
  };
  std::size_t pasted = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::xclip_copy(std::string("vorher ") + c.name);
    PasteTarget target(PASTE_TARGET, {}, *x);
    shell(c.keys);
    auto speech = std::async(std::launch::async, [] { speak(1.2); });
    std::this_thread::sleep_for(1100ms);  // well past the hold threshold
    speech.get();
    shell(c.after);
    const auto lines = target.lines("paste ", 1, 20s);
    ASSERT_EQ(lines, std::vector<std::string>{kSpoken}) << program->err();
    ++pasted;
    EXPECT_TRUE(eventually([&] { return testing::xclip_paste() == std::string("vorher ") + c.name; }))
        << testing::xclip_paste();
    EXPECT_TRUE(eventually([&] { return history_texts().size() == pasted; }));
    EXPECT_EQ(history_texts().front(), kSpoken);
    // The next dictation starts once this one is wholly done.
    std::this_thread::sleep_for(500ms);
  }
  EXPECT_EQ(fake.count("POST", "/v1/dictate"), 2u);
}

// The bar comes up at the bottom centre without taking the focus. After a
// rewritten dictation it offers the original: a click on that button reaches
// the bar's page, a click on the rest of the bar the window behind.
TEST_F(Dictation, BarShowsAtTheBottomCentreAndLetsClicksThroughExceptOnItsButtons) {
  fake.script("POST", "/v1/dictate",
              {Reply::json(200, R"({"text":"Sehr geehrte Frau Muster","original":"hallo frau muster",)"
                                R"("kind":"rewrite"})")});
  auto program = start_program();
  // The target lies under where the bar appears.
  PasteTarget target(PASTE_TARGET, {"--geometry", "0", "700", "1920", "380"}, *x);
  const std::string active_before = active_window();
  ASSERT_FALSE(active_before.empty());
  shell("xdotool mousemove 10 10");

  shell("xdotool key ctrl+alt+space");
  auto speech = std::async(std::launch::async, [] { speak(1.2); });
  std::string bar;
  ASSERT_TRUE(eventually([&] {
    bar = shell("xdotool search --onlyvisible --name '^Orlenta Aufnahme$' 2>/dev/null");
    return !bar.empty();
  })) << program->err();
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(active_window(), active_before);
  const auto g = geometry_of(bar);
  ASSERT_TRUE(g);
  EXPECT_NEAR(g->x + g->width / 2, 960, 2);
  EXPECT_GT(g->y, 1080 / 2);
  EXPECT_LE(g->y + g->height, 1080);
  speech.get();
  std::this_thread::sleep_for(800ms);
  shell("xdotool key ctrl+alt+space");
  ASSERT_EQ(target.lines("paste ", 1, 20s), std::vector<std::string>{"Sehr geehrte Frau Muster"})
      << program->err();
  EXPECT_EQ(active_window(), active_before);

  // The rewrite notice stays 8 s. Walk the pointer along the bar's middle
  // line and note where the window lets the pointer in: its one button.
  std::this_thread::sleep_for(300ms);
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  const unsigned long bar_window = std::stoul(bar);
  const int mid = g->y + g->height / 2;
  std::vector<std::pair<int, int>> buttons;  // [from, to] on the screen
  // The pointer moves through the open display: a process per step would
  // let the notice run out on a loaded machine before the walk ends.
  for (int px = g->x + g->width / 2 - 200; px < g->x + g->width / 2 + 200; px += 12) {
    XWarpPointer(d, None, DefaultRootWindow(d), 0, 0, 0, 0, px, mid);
    XFlush(d);
    std::this_thread::sleep_for(150ms);
    if (!takes_clicks(d, bar_window)) continue;
    if (!buttons.empty() && buttons.back().second >= px - 12)
      buttons.back().second = px;
    else
      buttons.emplace_back(px, px);
  }
  XCloseDisplay(d);
  ASSERT_EQ(buttons.size(), 1u);

  // The bar's edge is no button: the click goes to the window behind.
  shell("xdotool mousemove " + std::to_string(g->x + 10) + " " + std::to_string(mid));
  std::this_thread::sleep_for(300ms);
  shell("xdotool click 1");
  EXPECT_EQ(target.lines("click ").size(), 1u) << "the click did not pass through";

  const auto& original = buttons.front();
  shell("xdotool mousemove " + std::to_string((original.first + original.second) / 2) + " " +
        std::to_string(mid));
  std::this_thread::sleep_for(300ms);
  shell("xdotool click 1");
  // The page got the click: the rewrite is undone and the original pasted.
  EXPECT_EQ(target.lines("paste ", 2, 10s),
            (std::vector<std::string>{"Sehr geehrte Frau Muster", "hallo frau muster"}))
      << program->err();
  EXPECT_EQ(target.lines("click ").size(), 1u);
  EXPECT_EQ(active_window(), active_before);
}

// Escape throws a running dictation away: nothing is sent, its folder goes,
// and Escape is a plain key again afterwards.
TEST_F(Dictation, EscapeDiscardsTheRunningDictation) {
  auto program = start_program();
  PasteTarget target(PASTE_TARGET, {}, *x);
  shell("xdotool key ctrl+alt+space");
  speak(1.0);
  EXPECT_TRUE(eventually([&] { return !testing::names_in(data() / "recordings").empty(); }));
  shell("xdotool key Escape");
  EXPECT_TRUE(eventually([&] { return testing::names_in(data() / "recordings").empty(); }))
      << program->err();
  // The program no longer holds Escape: it reaches the window.
  shell("xdotool key Escape");
  EXPECT_EQ(target.lines("key Escape").size(), 1u);
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(fake.count("POST", "/v1/dictate"), 0u);
  EXPECT_TRUE(history_texts().empty());
}

// A dictation whose program is killed while it records is repaired at the
// next start, announced on the bar and sent by the background worker.
TEST_F(Dictation, AKilledDictationIsSentAfterTheNextStart) {
  {
    auto program = start_program();
    shell("xdotool key ctrl+alt+space");
    speak(1.5);
    std::this_thread::sleep_for(1200ms);  // a few passes of the recording thread
    program->signal(SIGKILL);
    program->wait(5s);
  }
  EXPECT_EQ(fake.count("POST", "/v1/dictate"), 0u);
  EXPECT_TRUE(history_texts().empty());

  auto program = start_program();
  // The notice comes up by itself, with no dictation running.
  EXPECT_TRUE(eventually([&] {
    return !shell("xdotool search --onlyvisible --name '^Orlenta Aufnahme$' 2>/dev/null").empty();
  })) << program->err();
  EXPECT_TRUE(eventually([&] { return history_texts() == std::vector<std::string>{kSpoken}; }, 20s))
      << program->err();
  EXPECT_EQ(fake.count("POST", "/v1/dictate"), 1u);
  // A volume lowered by the killed run is back.
  EXPECT_NE(shell("pactl get-sink-volume harness_out").find("100%"), std::string::npos);
  program->signal(SIGTERM);
  EXPECT_EQ(program->wait(10s), 0);
}

// The context part of the last dictation the service received: its
// "material", or none when it had none or no context was sent.
std::optional<std::string> sent_material(const FakeService& fake) {
  std::optional<std::string> material;
  for (const auto& request : fake.requests()) {
    if (request.path != "/v1/dictate") continue;
    material.reset();
    for (const auto& part :
         fakes::multipart_parts(request).value_or(std::vector<fakes::LoggedPart>{}))
      if (part.name == "context") {
        const auto context = nlohmann::json::parse(part.data);
        if (context.contains("material")) material = context["material"].get<std::string>();
      }
  }
  return material;
}

// Push-to-talk held for 2 s over an editor with selected text: the
// selection goes to the service as context, read without a key and without
// the clipboard. Over another program's window the selection stays out.
TEST_F(Dictation, PushToTalkTakesTheSelectionOfTheWindowInFrontOnly) {
  auto program = start_program();
  testing::xclip_copy("vorher");
  ChildProcess editor(GTK_EDITOR, {"Bitte diesen Satz umformulieren."}, testing::desktop_env());
  const auto editor_in_front = [&] {
    const auto front = x->foreground_window();
    return front && front->pid == static_cast<std::uint32_t>(editor.pid());
  };
  ASSERT_TRUE(eventually(editor_in_front)) << editor.err();
  const std::string editor_window = testing::shell("xdotool getactivewindow");
  const auto hold = [&] {
    shell("xdotool keydown ctrl+alt+space");
    auto speech = std::async(std::launch::async, [] { speak(2.0); });
    std::this_thread::sleep_for(2s);
    speech.get();
    shell("xdotool keyup space keyup alt keyup ctrl");
  };
  {
    // The editor keeps its selection; another program's window is in front.
    PasteTarget target(PASTE_TARGET, {}, *x);
    hold();
    ASSERT_EQ(target.lines("paste ", 1, 20s), std::vector<std::string>{kSpoken})
        << program->err();
    EXPECT_EQ(sent_material(fake), std::nullopt);
    EXPECT_TRUE(target.lines("chord C+c", 1, 100ms).empty()) << "no copy chord for the context";
    EXPECT_TRUE(eventually([&] { return testing::xclip_paste() == "vorher"; }));
  }
  shell("xdotool windowactivate --sync " + editor_window);
  ASSERT_TRUE(eventually(editor_in_front));
  std::this_thread::sleep_for(1s);
  hold();
  ASSERT_TRUE(eventually([&] { return fake.count("POST", "/v1/dictate") == 2; }, 20s))
      << program->err();
  EXPECT_EQ(sent_material(fake), "Bitte diesen Satz umformulieren.");
  // The clipboard was neither read for the selection nor left changed.
  EXPECT_TRUE(eventually([&] { return testing::xclip_paste() == "vorher"; }));
}

// After a paste the program holds the user's earlier clipboard; on every way
// out it hands it over, so it is still there once the program has ended.
TEST_F(Dictation, TheEarlierClipboardOutlivesTheProgram) {
  for (const std::string way : {"SIGTERM", "tray"}) {
    SCOPED_TRACE(way);
    auto program = start_program();
    testing::xclip_copy("vorher " + way);
    {
      PasteTarget target(PASTE_TARGET, {}, *x);
      shell("xdotool keydown ctrl+alt+space");
      auto speech = std::async(std::launch::async, [] { speak(1.2); });
      std::this_thread::sleep_for(1100ms);  // well past the hold threshold
      speech.get();
      shell("xdotool keyup space keyup alt keyup ctrl");
      ASSERT_EQ(target.lines("paste ", 1, 20s), std::vector<std::string>{kSpoken})
          << program->err();
      ASSERT_TRUE(eventually([&] { return testing::xclip_paste() == "vorher " + way; }));
    }
    if (way == "SIGTERM") {
      program->signal(SIGTERM);
    } else {
      const std::string name = testing::bus_name(program->pid());
      ASSERT_TRUE(testing::click_menu_row(name, "Orlenta beenden")) << name;
    }
    EXPECT_EQ(program->wait(10s), 0);
    EXPECT_EQ(testing::xclip_paste(), "vorher " + way);
  }
}

}  // namespace
}  // namespace palvorin
