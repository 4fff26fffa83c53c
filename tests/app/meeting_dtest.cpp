// A meeting as a user records it on the harness's desktop: started from the
// tray over the session bus, a voice into the test microphone and another
// one out of the computer's speakers, paused and resumed, ended from the
// tray, transcribed and summed up by the stand-in service; a meeting thrown
// away with the bar's own buttons; and a call in another program, offered
// on the bar and recorded from it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <thread>

#include "app/accessible_page.hpp"
#include "app/program_fixture.hpp"
#include "app/tray_bus.hpp"
#include "audio/segments.hpp"
#include "audio/wav.hpp"
#include "fakes/fake_service.hpp"
#include "platform/desktop.hpp"
#include "test_support/files.hpp"
#include "test_support/process.hpp"
#include "test_support/sound.hpp"
#include "test_support/x_desktop.hpp"

namespace palvorin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fakes::FakeService;
using fakes::Reply;
using testing::ChildProcess;
using testing::eventually;
using testing::shell;

constexpr double kMicHz = 440;
constexpr double kComputerHz = 660;

const std::vector<std::string> kIdleMenu = {"Diktieren: Strg+Alt+Leertaste",
                                            "-",
                                            "Meeting aufnehmen",
                                            "Aufnahme-Hinweis kopieren",
                                            "Meetings \u2026",
                                            "-",
                                            "Einstellungen \u2026",
                                            "Verlauf \u2026",
                                            "-",
                                            "Nach Updates suchen \u2026",
                                            "Orlenta beenden"};

std::vector<std::string> meeting_menu(const std::string& pause) {
  auto rows = kIdleMenu;
  rows[2] = pause;
  rows.insert(rows.begin() + 3, {"Meeting beenden", "Meeting verwerfen \u2026"});
  return rows;
}

// Plays 48 kHz samples into the default output, where the program hears
// them as the computer's sound.
void play_on_computer(const fs::path& dir, const std::vector<std::int16_t>& pcm) {
  const auto raw = dir / "computer.raw";
  std::ofstream(raw, std::ios::binary)
      .write(reinterpret_cast<const char*>(pcm.data()),
             static_cast<std::streamsize>(pcm.size() * 2));
  ChildProcess player("/usr/bin/paplay",
                      {"--raw", "--format=s16le", "--rate=48000", "--channels=1",
                       "--device=harness_out", raw.string()},
                      testing::environment());
  EXPECT_EQ(player.wait(20s), 0) << player.err();
}

// The frames of levels.bin (0.1 s each) in which a level is loud: the first
// and the one after the last, for the microphone (0) or the computer (1).
std::pair<int, int> loud_frames(const std::string& levels, int which) {
  int first = -1, end = -1;
  for (std::size_t i = which; i < levels.size(); i += 2) {
    if (static_cast<unsigned char>(levels[i]) <= 50) continue;
    const int frame = static_cast<int>(i / 2);
    if (first < 0) first = frame;
    end = frame + 1;
  }
  return {first, end};
}

class Meeting : public testing::ProgramFolders {
 protected:
  void SetUp() override {
    ProgramFolders::SetUp();
    if (IsSkipped()) return;
    fake.script("POST", "/v1/install",
                {Reply::json(200, R"({"installId":"mt","token":"tok-mt"})")});
    fake.script("GET", "/v1/me", {Reply::json(200, "{}")});
    auto opened = platform::open_x11_desktop(nullptr);
    ASSERT_TRUE(opened) << opened.error();
    x = std::move(*opened);
    // Not a first start; no cues, which the computer's sound would carry.
    fs::create_directories(data());
    testing::write_all(data() / "settings.json", R"({"sounds":false})");
  }

  // The program, once its tray is on the bus and the hidden bar's page has
  // had time to load: a state pushed before that would not reach it.
  std::unique_ptr<ChildProcess> start_program() {
    auto p = start_against(fake.base_url());
    bus = testing::bus_name(p->pid());
    EXPECT_NE(bus, "");
    std::this_thread::sleep_for(3s);
    return p;
  }

  // The one recording folder, once its meta.json is there.
  std::optional<fs::path> meeting_folder() {
    const auto names = testing::names_in(data() / "recordings");
    if (names.size() != 1) return std::nullopt;
    const fs::path folder = data() / "recordings" / names.front();
    if (!fs::exists(folder / "meta.json")) return std::nullopt;
    return folder;
  }
  nlohmann::json meta(const fs::path& folder) {
    return nlohmann::json::parse(testing::read_all(folder / "meta.json"));
  }

  static std::string visible_bar() {
    return shell("xdotool search --onlyvisible --name '^Orlenta Aufnahme$' 2>/dev/null");
  }
  // Whether the program's windows show `text` (the bar's label, a button).
  bool shows(int pid, const std::string& text) {
    for (const auto& a : testing::accessible_elements(pid))
      if (a.name == text || a.text == text) return true;
    return false;
  }
  // Clicks the bar's button named `name` with the pointer, as a user does:
  // the bar takes clicks only where its buttons are.
  bool click_bar_button(int pid, const std::string& name) {
    const auto button =
        testing::find_accessible(testing::accessible_elements(pid), "push button", name);
    if (!button) return false;
    const auto where = button->extents();
    if (!where) return false;
    const auto [x0, y0, w, h] = *where;
    shell("xdotool mousemove " + std::to_string(x0 + w / 2) + " " + std::to_string(y0 + h / 2));
    std::this_thread::sleep_for(400ms);  // the click-through check runs every 100 ms
    shell("xdotool click 1");
    return true;
  }
  // Clicks the tray's row `label` once the menu shows it.
  bool click(const std::string& label) {
    return eventually([&] { return testing::click_menu_row(bus, label); });
  }
  std::vector<std::string> menu() { return testing::menu_labels(bus); }
  bool menu_is(const std::vector<std::string>& rows) {
    return eventually([&] { return menu() == rows; });
  }

  FakeService fake;
  std::unique_ptr<platform::Desktop> x;
  std::string bus;
};

TEST_F(Meeting, RecordedFromTheTrayWithTheComputersSoundAndSummedUpWithTwoSpeakers) {
  auto program = start_program();
  testing::PasteTarget front(PASTE_TARGET, {}, *x);
  const std::string active_before = shell("xdotool getactivewindow");
  ASSERT_FALSE(active_before.empty());

  ASSERT_TRUE(click("Meeting aufnehmen"));
  std::optional<fs::path> folder;
  ASSERT_TRUE(eventually([&] { return (folder = meeting_folder()).has_value(); }))
      << program->err();
  EXPECT_EQ(meta(*folder)["kind"], "meeting");
  EXPECT_EQ(meta(*folder)["state"], "recording");
  ASSERT_TRUE(eventually([&] { return !visible_bar().empty(); }));
  EXPECT_TRUE(eventually([&] { return shows(program->pid(), "Meeting läuft"); }));
  EXPECT_EQ(shell("xdotool getactivewindow"), active_before) << "the bar took the focus";
  EXPECT_TRUE(menu_is(meeting_menu("Meeting pausieren")));

  // The person here speaks; then another one, heard from the computer,
  // while the microphone hears only a faint hum. Not digital silence: a
  // microphone that sends only zeros warns on the bar instead of "Meeting
  // läuft".
  auto voice = testing::tone(4.0, kMicHz, 0.4);
  const auto hum = testing::tone(7.0, 150, 0.001);
  voice.insert(voice.end(), hum.begin(), hum.end());
  auto speaking =
      std::async(std::launch::async, [&] { testing::play_into_test_mic_in_real_time(voice); });
  std::this_thread::sleep_for(4300ms);
  play_on_computer(dir.path(), testing::tone(6.0, kComputerHz, 0.4));
  speaking.get();

  ASSERT_TRUE(click("Meeting pausieren"));
  EXPECT_TRUE(menu_is(meeting_menu("Meeting fortsetzen")));
  EXPECT_TRUE(eventually([&] { return shows(program->pid(), "Pausiert"); }));
  ASSERT_TRUE(click("Meeting fortsetzen"));
  EXPECT_TRUE(menu_is(meeting_menu("Meeting pausieren")));
  EXPECT_TRUE(eventually([&] { return shows(program->pid(), "Meeting läuft"); }));
  EXPECT_EQ(shell("xdotool getactivewindow"), active_before);

  // The service's voices follow who was loud when.
  std::this_thread::sleep_for(500ms);
  const std::string levels = testing::read_all(*folder / "levels.bin");
  const auto [mic_from, mic_to] = loud_frames(levels, 0);
  const auto [computer_from, computer_to] = loud_frames(levels, 1);
  ASSERT_GE(mic_from, 0);
  ASSERT_GE(computer_from, 0);
  EXPECT_GE(computer_to - computer_from, 50) << "six seconds of computer sound";
  EXPECT_LE(mic_to, computer_from + 5) << "the two voices came one after the other";
  fake.script("POST", "/v1/meeting/transcribe",
              {Reply::json(200, nlohmann::json{{"segments",
                                                {{{"speaker", "A"},
                                                  {"start", mic_from / 10.0},
                                                  {"end", mic_to / 10.0},
                                                  {"text", "Hallo vom Mikrofon"}},
                                                 {{"speaker", "B"},
                                                  {"start", computer_from / 10.0},
                                                  {"end", computer_to / 10.0},
                                                  {"text", "Hallo vom Computer"}}}}}
                                    .dump())});
  fake.script("POST", "/v1/meeting/summary",
              {Reply::json(200, R"({"title":"Abstimmung","summary":"Zwei Stimmen.",)"
                                R"("decisions":[],"todos":[],"questions":[],"names":[]})")});

  ASSERT_TRUE(click("Meeting beenden"));
  EXPECT_TRUE(menu_is(kIdleMenu));
  ASSERT_TRUE(eventually([&] { return fs::exists(*folder / "ended"); })) << program->err();
  ASSERT_TRUE(eventually([&] { return meta(*folder)["state"] == "done"; }, 30s))
      << testing::read_all(*folder / "meta.json") << program->err();

  // The service got the mixed recording: both voices in one signal.
  ASSERT_EQ(fake.count("POST", "/v1/meeting/transcribe"), 1u);
  std::optional<fakes::LoggedRequest> sent;
  for (const auto& r : fake.requests())
    if (r.path == "/v1/meeting/transcribe") sent = r;
  const auto parts = fakes::multipart_parts(*sent);
  ASSERT_TRUE(parts);
  const auto audio = std::find_if(parts->begin(), parts->end(), [](const fakes::LoggedPart& p) {
    return p.file_name.has_value();
  });
  ASSERT_NE(audio, parts->end());
  const auto channels = audio::read_wav(
      std::span(reinterpret_cast<const std::uint8_t*>(audio->data.data()), audio->data.size()));
  ASSERT_TRUE(channels);
  auto heard = [&](double hz) {
    const auto a = testing::amplitudes_of(channels->front(), 16000, hz);
    return std::count_if(a.begin(), a.end(), [](double v) { return v > 0.05; }) / 20.0;
  };
  EXPECT_GE(heard(kMicHz), 3.0);
  EXPECT_GE(heard(kComputerHz), 5.0);

  const auto done = meta(*folder);
  EXPECT_EQ(done["speakers"], 2);
  EXPECT_EQ(done["me"], "Sprecher 1");
  EXPECT_EQ(done["summary"]["title"], "Abstimmung");
  ASSERT_EQ(fake.count("POST", "/v1/meeting/summary"), 1u);
  for (const auto& r : fake.requests()) {
    if (r.path == "/v1/meeting/summary") {
      EXPECT_EQ(nlohmann::json::parse(r.body)["transcript"],
                "Ich: Hallo vom Mikrofon\n\nSprecher 2: Hallo vom Computer");
    }
  }
  int computer_heard = 0;
  for (std::size_t i = 1; i < levels.size(); i += 2) computer_heard += levels[i] != 0;
  EXPECT_GE(computer_heard, 50);
  EXPECT_TRUE(
      eventually([&] { return shows(program->pid(), "Das Meeting-Protokoll ist fertig"); }));
}

TEST_F(Meeting, DiscardedWithTheBarsButtonsLeavesNothing) {
  auto program = start_program();
  ASSERT_TRUE(click("Meeting aufnehmen"));
  std::optional<fs::path> folder;
  ASSERT_TRUE(eventually([&] { return (folder = meeting_folder()).has_value(); }))
      << program->err();
  testing::play_into_test_mic_in_real_time(testing::tone(1.5, kMicHz, 0.4));
  ASSERT_TRUE(eventually([&] { return shows(program->pid(), "Meeting läuft"); }));

  ASSERT_TRUE(click_bar_button(program->pid(), "Löschen"));
  ASSERT_TRUE(eventually([&] { return shows(program->pid(), "Wirklich löschen?"); }));
  ASSERT_TRUE(click_bar_button(program->pid(), "Ja, löschen"));
  EXPECT_TRUE(eventually([&] { return !fs::exists(*folder); })) << program->err();
  EXPECT_TRUE(menu_is(kIdleMenu));
  EXPECT_TRUE(shows(program->pid(), "Meeting verworfen"));
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(fake.count("POST", "/v1/meeting/transcribe"), 0u);
}

std::uint64_t wall_millis() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

// Quitting 6 s into a meeting ends it as "Meeting beenden" does: its audio
// is kept and "ended" holds the time of the quit. The program's next start
// sends it once, with that end.
class QuitDuringMeeting : public Meeting {
 protected:
  void quits_and_the_next_start_sends_it(const std::function<void(ChildProcess&)>& quit) {
    auto program = start_program();
    ASSERT_TRUE(click("Meeting aufnehmen"));
    std::optional<fs::path> folder;
    ASSERT_TRUE(eventually([&] { return (folder = meeting_folder()).has_value(); }))
        << program->err();
    testing::play_into_test_mic_in_real_time(testing::tone(6.0, kMicHz, 0.4));

    const std::uint64_t asked = wall_millis();
    quit(*program);
    EXPECT_EQ(program->wait(10s), 0) << program->err();
    const std::uint64_t gone = wall_millis();
    ASSERT_TRUE(fs::exists(*folder / "ended"));
    const std::uint64_t ended = std::stoull(testing::read_all(*folder / "ended"));
    EXPECT_GE(ended, asked);
    EXPECT_LE(ended, gone);
    double seconds = 0;
    for (const auto& entry : audio::read_segments(*folder)) seconds += entry.seconds;
    EXPECT_GE(seconds, 5.0) << "the audio up to the quit is kept";
    for (const auto& name : testing::names_in(*folder))
      EXPECT_FALSE(name.ends_with(".part.wav")) << name;
    EXPECT_EQ(fake.count("POST", "/v1/meeting/transcribe"), 0u);

    fake.script("POST", "/v1/meeting/transcribe",
                {Reply::json(200, R"({"segments":[{"speaker":"A","start":0.0,"end":6.0,)"
                                  R"("text":"Bis später"}]})")});
    fake.script("POST", "/v1/meeting/summary",
                {Reply::json(200, R"({"title":"Kurz","summary":"Ende.",)"
                                  R"("decisions":[],"todos":[],"questions":[],"names":[]})")});
    program = start_program();
    ASSERT_TRUE(eventually([&] { return meta(*folder)["state"] == "done"; }, 30s))
        << testing::read_all(*folder / "meta.json") << program->err();
    EXPECT_EQ(meta(*folder)["endedAt"], ended);
    EXPECT_EQ(fake.count("POST", "/v1/meeting/transcribe"), 1u);
    EXPECT_EQ(fake.count("POST", "/v1/meeting/summary"), 1u);
  }
};

TEST_F(QuitDuringMeeting, BySigterm) {
  quits_and_the_next_start_sends_it([](ChildProcess& p) { p.signal(SIGTERM); });
}

TEST_F(QuitDuringMeeting, ByTheTraysQuit) {
  quits_and_the_next_start_sends_it(
      [this](ChildProcess&) { ASSERT_TRUE(click("Orlenta beenden")); });
}

// The meetings tab's button showing `label`, once the page shows it.
std::optional<testing::Accessible> tab_button(int pid, const std::string& label) {
  std::optional<testing::Accessible> found;
  eventually(
      [&] {
        return (found = testing::find_accessible(testing::accessible_elements(pid), "push button",
                                                 label))
            .has_value();
      },
      20s);
  return found;
}

// Whether `holds` stays true for a while: a wrong second meeting, or a
// meeting ended by the later press, would show within it.
bool stays(const std::function<bool()>& holds) {
  for (int i = 0; i < 15; ++i) {
    if (!holds()) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

TEST_F(Meeting, TrayAndTabPressedTogetherEachDoWhatTheyShow) {
  auto program = start_program();
  const int pid = program->pid();
  ASSERT_TRUE(click("Meetings \u2026"));
  auto start = tab_button(pid, "Starten");
  ASSERT_TRUE(start) << program->err();

  // Two starts at once: one meeting, which the second start leaves running.
  ASSERT_TRUE(testing::click_menu_row(bus, "Meeting aufnehmen"));
  ASSERT_TRUE(start->press());
  std::optional<fs::path> folder;
  ASSERT_TRUE(eventually([&] { return (folder = meeting_folder()).has_value(); }))
      << program->err();
  auto running = [&] {
    return menu() == meeting_menu("Meeting pausieren") && meeting_folder() == folder;
  };
  ASSERT_TRUE(eventually(running));
  ASSERT_TRUE(tab_button(pid, "Beenden"));
  EXPECT_TRUE(stays(running));

  // Ended from the tray, and at once from the tab that still shows "Beenden":
  // the meeting ends once and nothing new starts.
  auto end = tab_button(pid, "Beenden");
  ASSERT_TRUE(end);
  ASSERT_TRUE(testing::click_menu_row(bus, "Meeting beenden"));
  ASSERT_TRUE(end->press());
  auto ended = [&] {
    return menu() == kIdleMenu && meeting_folder() == folder && fs::exists(*folder / "ended");
  };
  ASSERT_TRUE(eventually(ended)) << program->err();
  ASSERT_TRUE(tab_button(pid, "Starten"));
  EXPECT_TRUE(stays(ended));
}

// The recordings folder on a small file system of its own that the meeting
// fills: the capture stops, and neither its list nor its markers find room.
TEST_F(Meeting, OnAFullDiskGoesOutInTheSameRunOnceThereIsRoomAgain) {
  const fs::path recordings = data() / "recordings";
  fs::create_directories(recordings);
  if (::mount("tmpfs", recordings.c_str(), "tmpfs", 0, "size=2m") != 0)
    GTEST_SKIP() << "cannot mount a small tmpfs here (" << std::strerror(errno) << ")";
  struct Unmount {
    fs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{recordings};
  // Room for a few seconds of the meeting; a folder without meta.json is no
  // recording and stays alone.
  struct statvfs st {};
  ASSERT_EQ(::statvfs(recordings.c_str(), &st), 0);
  const std::uint64_t free = static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
  fs::create_directories(recordings / "filler");
  testing::write_all(recordings / "filler" / "blob", std::string(free - 128 * 1024, 'x'));
  fake.script(
      "POST", "/v1/meeting/transcribe",
      {Reply::json(200, R"({"segments":[{"speaker":"A","start":0,"end":1,"text":"Hallo"}]})")});
  fake.script("POST", "/v1/meeting/summary",
              {Reply::json(200, R"({"title":"Voll","summary":"Platz.","decisions":[],"todos":[],)"
                                R"("questions":[],"names":[]})")});

  auto program = start_program();
  ASSERT_TRUE(click("Meeting aufnehmen"));
  // A voice until the capture stops: the microphone's pipe is no longer read
  // then, so what it cannot take is dropped rather than waited for.
  std::atomic<bool> capture_stopped{false};
  auto speaking = std::async(std::launch::async, [&] {
    const int fifo = ::open(std::getenv("HARNESS_MIC_FIFO"), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    const auto chunk = testing::tone(0.1, kMicHz, 0.4);
    for (auto next = std::chrono::steady_clock::now(); !capture_stopped;
         std::this_thread::sleep_until(next += 100ms))
      (void)!::write(fifo, chunk.data(), chunk.size() * 2);
    ::close(fifo);
  });
  std::optional<fs::path> folder;
  ASSERT_TRUE(eventually([&] {
    for (const auto& name : testing::names_in(recordings))
      if (name != "filler" && fs::exists(recordings / name / "meta.json"))
        folder = recordings / name;
    return folder.has_value();
  })) << program->err();
  // The capture stopped itself, and its end found no room.
  const bool stopped = eventually([&] { return menu() == kIdleMenu; }, 30s);
  capture_stopped = true;
  speaking.get();
  ASSERT_TRUE(stopped) << program->err();
  // Once the capture has closed its last segment, what reached the disk.
  double on_disk = 0;
  ASSERT_TRUE(eventually([&] {
    on_disk = 0;
    bool open = false;
    for (const auto& name : testing::names_in(*folder)) {
      open = open || name.ends_with(".part.wav");
      if (name.starts_with("seg-") && name.ends_with(".wav"))
        on_disk += static_cast<double>(fs::file_size(*folder / name) - 44) / 32000;
    }
    return !open && on_disk > 0;
  }));
  EXPECT_GE(on_disk, 2.0);
  // The capture lets go of the sound server last; its end is tried then.
  const std::string ours = "application.process.id = \"" + std::to_string(program->pid()) + "\"";
  ASSERT_TRUE(eventually(
      [&] { return shell("pactl list source-outputs").find(ours) == std::string::npos; }, 20s));
  EXPECT_TRUE(stays([&] { return !fs::exists(*folder / "ended"); }));
  EXPECT_EQ(meta(*folder)["state"], "recording");
  EXPECT_EQ(fake.count("POST", "/v1/meeting/transcribe"), 0u);

  fs::remove_all(recordings / "filler");
  ASSERT_TRUE(eventually([&] { return meta(*folder)["state"] == "done"; }, 60s))
      << testing::read_all(*folder / "meta.json") << program->err();
  EXPECT_EQ(testing::read_all(*folder / "stopped"),
            "Kein Speicherplatz mehr. Die Aufnahme wurde gestoppt, alles bis hierher ist "
            "gespeichert.");
  EXPECT_TRUE(fs::exists(*folder / "ended"));

  // Everything that reached the disk went out.
  double sent = 0;
  for (const auto& r : fake.requests()) {
    if (r.path != "/v1/meeting/transcribe") continue;
    const auto parts = fakes::multipart_parts(r);
    ASSERT_TRUE(parts);
    for (const auto& part : *parts) {
      if (!part.file_name) continue;
      const auto audio = audio::read_wav(
          std::span(reinterpret_cast<const std::uint8_t*>(part.data.data()), part.data.size()));
      ASSERT_TRUE(audio);
      sent += static_cast<double>(audio->front().size()) / 16000;
    }
  }
  EXPECT_NEAR(sent, on_disk, 0.01);
  // No temporary file of the run's own writes is left. (A marker's write that
  // failed on the full disk may leave its temporary file; that belongs to the
  // atomic write and is checked there.)
  for (const auto& name : testing::names_in(*folder)) {
    EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
    EXPECT_FALSE(name.ends_with(".part.wav")) << name;
  }
  program->signal(SIGTERM);
  EXPECT_EQ(program->wait(10s), 0);
}

// A call in another program: a copy of the sound server's recorder under a
// call program's name, recording the test microphone.
class Call : public Meeting {
 protected:
  void start_call() {
    const fs::path zoom = dir.path() / "zoom";
    if (!fs::exists(zoom)) fs::copy_file("/usr/bin/pacat", zoom);
    call = std::make_unique<ChildProcess>(
        zoom, std::vector<std::string>{"--record", "--raw", "--device=harness_mic", "/dev/null"},
        testing::environment());
    call_started = std::chrono::steady_clock::now();
  }
  std::chrono::milliseconds since_call_change() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 call_started);
  }
  // The bar's window: left, top, width (physical pixels).
  std::optional<std::array<int, 3>> bar_geometry() {
    const std::string id = visible_bar();
    if (id.empty()) return std::nullopt;
    std::map<std::string, int> values;
    std::istringstream in(shell("xdotool getwindowgeometry --shell " + id));
    for (std::string line; std::getline(in, line);) {
      const auto eq = line.find('=');
      if (eq != std::string::npos) values[line.substr(0, eq)] = std::atoi(line.c_str() + eq + 1);
    }
    return std::array<int, 3>{values["X"], values["Y"], values["WIDTH"]};
  }

  // "Hinweis kopieren" on the offer puts the local notice on the clipboard
  // (this computer is in no team archive) and says so on the bar.
  void copies_the_notice_from_the_offer(int pid) {
    testing::xclip_copy("vorher");
    ASSERT_TRUE(click_bar_button(pid, "Hinweis kopieren"));
    EXPECT_TRUE(
        eventually([&] { return shows(pid, "Kopiert. In den Chat einfügen, dann aufnehmen."); }));
    EXPECT_TRUE(eventually([] {
      return testing::xclip_paste() ==
             "Kurzer Hinweis: Ich nehme dieses Gespräch mit Orlenta auf, damit ich hinterher ein "
             "Protokoll habe. Gespeichert wird es nur auf meinem Rechner. Ist das für alle in "
             "Ordnung?";
    })) << testing::xclip_paste();
  }

  static constexpr const char* kOffer = "Call in Zoom erkannt. Aufnehmen? Sag vorher Bescheid.";
  std::unique_ptr<ChildProcess> call;
  std::chrono::steady_clock::time_point call_started;
};

TEST_F(Call, IsOfferedAtTheTopRightWithoutTheFocusAndWithdrawnAfterItEnds) {
  auto program = start_program();
  testing::PasteTarget front(PASTE_TARGET, {}, *x);
  const std::string active_before = shell("xdotool getactivewindow");
  ASSERT_FALSE(active_before.empty());

  start_call();
  ASSERT_TRUE(eventually([&] { return shows(program->pid(), kOffer); }, 20s)) << program->err();
  EXPECT_GE(since_call_change(), 6s) << "offered before the call lasted 6 s";
  EXPECT_EQ(shell("xdotool getactivewindow"), active_before) << "the offer took the focus";
  const auto bar = bar_geometry();
  ASSERT_TRUE(bar);
  const int screen_width = std::atoi(shell("xdotool getdisplaygeometry | cut -d' ' -f1").c_str());
  EXPECT_NEAR((*bar)[0] + (*bar)[2], screen_width - 12, 2);
  EXPECT_NEAR((*bar)[1], 12, 2);

  // The offer is the first thing the bar shows since the start, drawn
  // before its window had its size: its buttons take clicks all the same.
  ASSERT_NO_FATAL_FAILURE(copies_the_notice_from_the_offer(program->pid()));

  // The call ends: the offer goes about 8 s later.
  call.reset();
  call_started = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually([&] { return visible_bar().empty(); }, 20s));
  EXPECT_GE(since_call_change(), 6s);
  EXPECT_LE(since_call_change(), 14s);
  EXPECT_FALSE(meeting_folder().has_value());
}

TEST_F(Call, IsRecordedAsAMeetingWithTheOffersButton) {
  auto program = start_program();
  // The tray copies the same notice, without any call.
  ASSERT_TRUE(click("Aufnahme-Hinweis kopieren"));
  EXPECT_TRUE(eventually([&] {
    return shows(program->pid(), "Hinweis kopiert. Einfügen und vorlesen oder schicken.");
  }));
  EXPECT_TRUE(eventually([] { return testing::xclip_paste().starts_with("Kurzer Hinweis: "); }));

  start_call();
  ASSERT_TRUE(eventually([&] { return shows(program->pid(), kOffer); }, 20s)) << program->err();
  ASSERT_NO_FATAL_FAILURE(copies_the_notice_from_the_offer(program->pid()));
  ASSERT_TRUE(click_bar_button(program->pid(), "Aufnehmen"));
  std::optional<fs::path> folder;
  ASSERT_TRUE(eventually([&] { return (folder = meeting_folder()).has_value(); }))
      << program->err();
  EXPECT_EQ(meta(*folder)["kind"], "meeting");
  EXPECT_TRUE(menu_is(meeting_menu("Meeting pausieren")));
  EXPECT_FALSE(shows(program->pid(), kOffer));
}

}  // namespace
}  // namespace palvorin
