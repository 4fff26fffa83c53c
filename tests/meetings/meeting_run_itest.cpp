// The meeting run on a Core over fakes, a fake shell for the bar and a
// capture that the test scripts: real recording folders, a manual clock, and
// waits shortened a hundredfold.
#include "meetings/meeting_run.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <future>
#include <map>
#include <mutex>

#include "audio/segments.hpp"
#include "platform/fake/desktop.hpp"
#include "platform/fake/shell.hpp"
#include "records/meta.hpp"
#include "test_support/core_fixture.hpp"
#include "test_support/files.hpp"
#include "test_support/process.hpp"

namespace palvorin::meetings {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::eventually;

// The capture, cues and windows of a run, as a log.
class FakeMeetingPeers final : public MeetingPeers {
 public:
  explicit FakeMeetingPeers(store::ManualClock& clock) : clock_(clock) {}

  std::expected<std::shared_ptr<audio::CaptureHandle>, std::string> start_capture(
      const fs::path& folder) override {
    note("capture " + folder.filename().string());
    if (auto hook = take(on_capture)) hook();
    if (capture_error) return std::unexpected(*capture_error);
    auto handle = std::make_shared<audio::CaptureHandle>();
    handle->status_mu = std::make_shared<std::mutex>();
    handle->status = std::make_shared<audio::CaptureStatus>();
    std::lock_guard lock(mu);
    captures.push_back(handle);
    return handle;
  }
  void stop_capture(std::shared_ptr<audio::CaptureHandle>) override {
    if (auto hook = take(on_stop)) hook();
    // A real stop waits 120 ms before it sets the flag.
    clock_.advance(120ms);
    note("stopped");
  }
  void play_cue(std::span<const audio::CueNote> notes) override {
    if (auto hook = take(on_cue)) hook();
    note(notes.data() == audio::start_cue.data()  ? "start cue"
         : notes.data() == audio::done_cue.data() ? "done cue"
                                                  : "abort cue");
  }
  void open_meetings_tab() override { note("meetings tab"); }
  void changed() override { note("changed"); }

  void note(std::string what) {
    std::lock_guard lock(mu);
    log.push_back(std::move(what));
  }
  std::vector<std::string> log_copy() {
    std::lock_guard lock(mu);
    return log;
  }
  bool logged(const std::string& what) {
    const auto l = log_copy();
    return std::ranges::find(l, what) != l.end();
  }
  std::function<void()> take(std::function<void()>& hook) {
    std::lock_guard lock(mu);
    return std::exchange(hook, nullptr);
  }
  std::shared_ptr<audio::CaptureHandle> capture(std::size_t i) {
    std::lock_guard lock(mu);
    return captures.at(i);
  }

  std::mutex mu;
  std::vector<std::string> log;
  std::vector<std::shared_ptr<audio::CaptureHandle>> captures;
  std::optional<std::string> capture_error;
  std::function<void()> on_capture;  // runs once, while the capture opens
  std::function<void()> on_stop;     // runs once, while a capture stops
  std::function<void()> on_cue;      // runs once, as a cue starts

 private:
  store::ManualClock& clock_;
};

// The bar's peers with the meeting side in place; the rest is not used here.
class MeetingBarPeers final : public dictation::BarPeers {
 public:
  dictation::CaptureView capture_view(const core::ActiveRecording&) override { return {}; }
  void set_capture_paused(const core::ActiveRecording& r, bool paused) override {
    if (r.capture) r.capture->paused_flag->store(paused);
  }
  std::optional<std::string> field_kind_label(std::string_view) override { return std::nullopt; }
  void finish_dictation_recording(bool) override {}
  void cancel_dictation() override {}
  void restore_output_volume() override {}
  void duck_output_volume() override {}
  std::optional<dictation::OverlayState> meeting_bar_state() override { return run->bar_state(); }
  void stop_meeting_recording() override { run->stop(std::nullopt); }
  void discard_meeting_recording() override { run->discard(); }
  std::expected<void, std::string> start_meeting_recording() override { return run->start(); }
  void copy_recording_notice() override {}
  dictation::OverlayState call_offer_state(bool) override { return {.kind = "offer"}; }
  void build_tray_menu() override { ++tray_builds; }
  void bar_shown() override {}

  MeetingRun* run = nullptr;
  std::atomic<int> tray_builds{0};
};

// Waits a hundredth of the time asked for; the manual clock moves by the
// whole time. Counts the waits by their length.
struct QuickWaits {
  store::ManualClock& clock;
  std::mutex mu{};
  std::map<std::chrono::milliseconds, int> counts{};

  Wait wait() {
    return [this](std::chrono::milliseconds d) -> service::Task<void> {
      {
        std::lock_guard lock(mu);
        ++counts[d];
      }
      clock.advance(d);
      asio::steady_timer timer(co_await asio::this_coro::executor, d / 100);
      co_await timer.async_wait(asio::use_awaitable);
    };
  }
  int count(std::chrono::milliseconds d) {
    std::lock_guard lock(mu);
    return counts[d];
  }
};

struct Meetings : core::CoreFixture {
  Meetings() : tasks(std::in_place, 1, 1) {
    window = static_cast<platform::fake::FakeWindow*>(
        *shell.create_window(platform::WindowSpec{.label = std::string(dictation::kOverlayWindow),
                                                  .visible = false,
                                                  .focus_on_show = false,
                                                  .focusable = false}));
    bar_peers.run = &run;
  }
  ~Meetings() override {
    // The run's tasks end once no meeting runs and their folders are done;
    // timers still pending (a notice's) go with the runtime, before the bar.
    run.stop(std::nullopt);
    EXPECT_TRUE(eventually([&] { return idle(); }));
    tasks.reset();
  }
  bool idle() { return ended_or_gone() && !core::meeting_running(core) && settled(); }
  bool ended_or_gone() {
    for (const auto& f : folders())
      if (!fs::exists(f / "ended") && !audio::is_discarded(f)) return false;
    return true;
  }
  // Long enough for every watch to have seen its end.
  bool settled() {
    std::this_thread::sleep_for(50ms);
    return true;
  }

  std::vector<fs::path> folders() {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(recordings, ec)) out.push_back(e.path());
    return out;
  }
  fs::path only_folder() {
    const auto all = folders();
    EXPECT_EQ(all.size(), 1u);
    return all.empty() ? fs::path() : all.front();
  }
  std::vector<nlohmann::json> pushed() {
    std::lock_guard lock(window->mu);
    std::vector<nlohmann::json> out;
    for (const auto& [name, payload] : window->events)
      if (name == "overlay") out.push_back(nlohmann::json::parse(payload));
    return out;
  }
  std::string last_label() {
    const auto states = pushed();
    return states.empty() ? "" : states.back()["label"].get<std::string>();
  }
  void set_status(std::size_t capture, std::function<void(audio::CaptureStatus&)> change) {
    const auto handle = peers.capture(capture);
    std::lock_guard lock(*handle->status_mu);
    change(*handle->status);
  }

  std::optional<service::Runtime> tasks;  // the bar's timers and the run's tasks
  fs::path recordings = dir.path() / "recordings";
  platform::fake::FakeShell shell;
  platform::fake::FakeKeyLayout layout = platform::fake::FakeKeyLayout::us();
  MeetingBarPeers bar_peers;
  dictation::BarApp bar{core, shell, layout, bar_peers, tasks->executor()};
  FakeMeetingPeers peers{clock};
  QuickWaits waits{clock};
  std::mutex lookups_mu;
  std::vector<std::uint64_t> lookups;
  std::function<void()> on_lookup;
  MeetingRun run{
      bar, peers, recordings,
      MeetingServices{runtime.blocking_executor(),
                      [this](std::chrono::milliseconds, std::uint64_t now) { return lookup(now); },
                      waits.wait()}};
  platform::fake::FakeWindow* window = nullptr;

  service::Task<void> lookup(std::uint64_t now) {
    std::lock_guard lock(lookups_mu);
    lookups.push_back(now);
    if (on_lookup) on_lookup();
    co_return;
  }
  std::vector<std::uint64_t> lookups_copy() {
    std::lock_guard lock(lookups_mu);
    return lookups;
  }
  void clear_events() {
    std::lock_guard lock(window->mu);
    window->events.clear();
  }
};

core::CalendarEvent planning(std::uint64_t start) {
  return core::CalendarEvent{
      .title = "Planung \"Q3\"",
      .attendees = {{"Anna Muster", "anna@example.ch", false}, {"Ich", "me@example.ch", true}},
      .start = start,
      .end = start + 3'600'000,
      .has_link = true};
}

TEST_F(Meetings, StartThenEndAndTheEndMarkerFollowsTheStart) {
  EXPECT_TRUE(run.act(core::MeetingIntent::Start));
  const fs::path folder = only_folder();
  const auto meta = records::read_meta(folder);
  ASSERT_TRUE(meta);
  EXPECT_EQ(core.app_state.with([](core::AppState& s) { return s.running_meeting->started_at; }),
            meta->createdAt);
  EXPECT_EQ(peers.log_copy(), (std::vector<std::string>{"capture " + folder.filename().string(),
                                                        "start cue", "changed"}));
  ASSERT_FALSE(pushed().empty());
  EXPECT_EQ(pushed().back()["kind"], "meeting");
  EXPECT_EQ(pushed().back()["id"], folder.filename().string());
  EXPECT_EQ(pushed().back()["controls"], true);
  // A start pressed on a button that lagged behind does nothing.
  EXPECT_TRUE(run.act(core::MeetingIntent::Start));
  EXPECT_EQ(folders().size(), 1u);
  EXPECT_EQ(peers.log_copy().size(), 3u);

  EXPECT_TRUE(run.act(core::MeetingIntent::End));
  EXPECT_FALSE(core::meeting_running(core));
  EXPECT_EQ(last_label(), kMeetingSavedText);
  ASSERT_TRUE(eventually([&] { return fs::exists(folder / "ended"); }));
  const std::string ended = testing::read_all(folder / "ended");
  EXPECT_GT(std::stoull(ended), meta->createdAt);
  EXPECT_EQ(std::to_string(std::stoull(ended)), ended);  // digits only, no line end
  EXPECT_FALSE(fs::exists(folder / "stopped"));
  EXPECT_TRUE(eventually([&] { return peers.log_copy().back() == "changed"; }));
  const auto log = peers.log_copy();
  EXPECT_EQ(std::vector<std::string>(log.begin() + 3, log.end()),
            (std::vector<std::string>{"done cue", "stopped", "changed"}));
  EXPECT_GE(bar_peers.tray_builds.load(), 2);
  // So does an end pressed after the meeting ended.
  EXPECT_TRUE(run.act(core::MeetingIntent::End));
  EXPECT_EQ(peers.log_copy(), log);
  EXPECT_EQ(folders().size(), 1u);
}

TEST_F(Meetings, AStartThatCannotBeginLeavesNoFolder) {
  struct Case {
    const char* name;
    bool dictating;
    std::optional<std::string> capture_error;
    std::string answer;
  } cases[] = {
      {"dictation", true, std::nullopt, "Erst das laufende Diktat beenden."},
      {"microphone", false, "Kein Mikrofon gefunden.", "Kein Mikrofon gefunden."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core.app_state.with([&](core::AppState& s) {
      s.dictation_phase =
          c.dictating ? core::DictationPhase::Recording : core::DictationPhase::Idle;
    });
    peers.capture_error = c.capture_error;
    EXPECT_EQ(run.start(), std::unexpected(c.answer));
    EXPECT_TRUE(folders().empty());
    EXPECT_FALSE(core::meeting_running(core));
    EXPECT_FALSE(core.app_state.with([](core::AppState& s) { return s.meeting_starting; }));
  }
  core.app_state.with([](core::AppState& s) { s.dictation_phase = core::DictationPhase::Idle; });
  peers.capture_error.reset();
  EXPECT_TRUE(run.start());
}

TEST_F(Meetings, TheMetaOfAStartHasEveryMemberInOrder) {
  core.app_state.with([](core::AppState& s) {
    s.current_settings.language = "de-CH";
    s.current_settings.smooth = false;
    s.current_settings.fixups = "kuber netes => Kubernetes\nsee ai => CI";
    s.current_settings.meetingTemplate = "eigene";
    s.current_settings.domains = {"Informatik"};
  });
  ASSERT_TRUE(run.start());
  const fs::path folder = only_folder();
  const std::string id = folder.filename().string();
  EXPECT_EQ(id.substr(0, 14), "1700000000000-");
  EXPECT_EQ(id.size(), 22u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 14), std::string::npos);

  const auto text = testing::read_all(folder / "meta.json");
  const auto json = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (const auto& [key, value] : json.items()) keys.push_back(key);
  // Without a context and an event those two are left out.
  EXPECT_EQ(keys,
            (std::vector<std::string>{
                "id",          "kind",     "state",        "createdAt", "endedAt", "language",
                "smooth",      "words",    "domains",      "node",      "text",    "original",
                "transcribed", "lines",    "lastSpeakers", "speakers",  "me",      "summary",
                "template",    "attempts", "nextTry",      "error",     "failed",  "audioDeleted"}))
      << text;
  EXPECT_EQ(json["id"], id);
  EXPECT_EQ(json["kind"], "meeting");
  EXPECT_EQ(json["state"], "recording");
  EXPECT_EQ(json["createdAt"], 1'700'000'000'000u);
  EXPECT_TRUE(json["endedAt"].is_null());
  EXPECT_EQ(json["language"], "de");
  EXPECT_EQ(json["smooth"], true);
  EXPECT_EQ(json["words"], (nlohmann::json{"Kubernetes", "CI"}));
  EXPECT_EQ(json["domains"], (nlohmann::json{"Informatik"}));
  EXPECT_EQ(json["node"], "http://127.0.0.1:9");
  EXPECT_EQ(json["template"], "eigene");
  EXPECT_EQ(json["transcribed"], 0);
  EXPECT_EQ(json["attempts"], 0);
  EXPECT_EQ(json["nextTry"], 0);
  EXPECT_EQ(json["failed"], false);
  EXPECT_EQ(json["audioDeleted"], false);
}

TEST(MeetingMeta, LanguageAndTemplatePrecedence) {
  EXPECT_EQ(meeting_language("de-CH"), "de");
  EXPECT_EQ(meeting_language("fr"), "fr");
  EXPECT_EQ(meeting_language("-x"), "");
  struct Case {
    std::string own;
    std::optional<std::string> team;
    std::optional<std::string> chosen;
  } cases[] = {
      {"eigene", "team", "eigene"},
      {"", "team", "team"},
      {"", std::nullopt, std::nullopt},
      {"eigene", std::nullopt, "eigene"},
  };
  for (const auto& c : cases) {
    records::Settings settings = records::default_settings();
    settings.meetingTemplate = c.own;
    EXPECT_EQ(new_meeting_meta("i", 1, settings, "n", c.team, std::nullopt).template_, c.chosen)
        << c.own;
  }
}

TEST_F(Meetings, TheTeamTemplateKnownAtTheStartIsTheMeetingsTemplate) {
  core.team_meeting_template.with([](auto& t) { t = "retro"; });
  ASSERT_TRUE(run.start());
  EXPECT_EQ(records::read_meta(only_folder())->template_, "retro");
}

TEST_F(Meetings, TheCalendarEventAtTheStartOrFoundLater) {
  const std::uint64_t now = clock.now_millis();
  struct Case {
    const char* name;
    std::uint64_t fetched_at;                 // of the cache at the start
    std::vector<core::CalendarEvent> cached;  // at the start
    bool found_later;                         // the lookup brings the event
    bool in_meta;
    bool event_json;
    bool looked_up;
  } cases[] = {
      {"fresh cache without event", now - 299'999, {}, true, false, false, false},
      {"stale cache, found later", now - 300'000, {}, true, false, true, true},
      {"stale cache, nothing found", now - 300'000, {}, false, false, false, true},
      {"event at the start", now - 400'000, {planning(now + 60'000)}, false, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(lookups_mu);
      lookups.clear();
    }
    core.calendar.with([&](core::CalendarCache& cache) {
      cache.fetched_at = c.fetched_at;
      cache.events = c.cached;
    });
    on_lookup = [&] {
      if (c.found_later)
        core.calendar.with([&](core::CalendarCache& cache) { cache.events = {planning(now)}; });
    };
    ASSERT_TRUE(run.start());
    const fs::path folder =
        core.app_state.with([](core::AppState& s) { return s.running_meeting->recording.folder; });
    run.stop(std::nullopt);
    ASSERT_TRUE(eventually([&] { return fs::exists(folder / "ended"); }));
    const auto meta = records::read_meta(folder);
    EXPECT_EQ(meta->event.has_value(), c.in_meta);
    if (c.in_meta) {
      EXPECT_EQ(meta->event,
                (records::Event{"Planung \"Q3\"",
                                {{"Anna Muster", "anna@example.ch"}, {"Ich", "me@example.ch"}}}));
    }
    if (c.event_json) {
      ASSERT_TRUE(eventually([&] { return fs::exists(folder / "event.json"); }));
      EXPECT_EQ(testing::read_all(folder / "event.json"),
                R"({"title":"Planung \"Q3\"","attendees":[{"name":"Anna Muster",)"
                R"("email":"anna@example.ch"},{"name":"Ich","email":"me@example.ch"}]})");
    } else {
      std::this_thread::sleep_for(50ms);
      EXPECT_FALSE(fs::exists(folder / "event.json"));
    }
    EXPECT_FALSE(fs::exists(folder / "event.json.tmp"));
    EXPECT_EQ(lookups_copy(), c.looked_up ? std::vector<std::uint64_t>{meta->createdAt}
                                          : std::vector<std::uint64_t>{});
    core.calendar.with([](core::CalendarCache& cache) { cache.events.clear(); });
    clock.advance(1s);
  }
}

TEST_F(Meetings, AnEndWhileTheCaptureStopsLetsANewMeetingStart) {
  ASSERT_TRUE(run.start());
  const fs::path first = only_folder();
  std::promise<void> release;
  auto released = release.get_future().share();
  peers.on_stop = [released] { released.wait(); };
  run.stop(std::nullopt);
  clock.advance(5ms);
  ASSERT_TRUE(run.start());
  ASSERT_EQ(folders().size(), 2u);
  EXPECT_FALSE(fs::exists(first / "ended"));
  release.set_value();
  ASSERT_TRUE(eventually([&] { return fs::exists(first / "ended"); }));
  // The first watch ends at its next tick; the second one keeps the bar.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(core::meeting_running(core));
  clear_events();
  set_status(1, [](audio::CaptureStatus& s) { s.warning = "Speicher fast voll"; });
  ASSERT_TRUE(eventually([&] { return last_label() == "Speicher fast voll"; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(pushed().size(), 1u);  // pushed once, by one watch only
}

TEST_F(Meetings, ACaptureErrorEndsTheMeetingWithinASecond) {
  ASSERT_TRUE(run.start());
  const fs::path folder = only_folder();
  const std::string why =
      "Kein Speicherplatz mehr. Die Aufnahme wurde gestoppt, alles bis hierher "
      "ist gespeichert.";
  std::promise<void> release;
  auto released = release.get_future().share();
  peers.on_stop = [released] { released.wait(); };
  const auto before = clock.now_millis();
  set_status(0, [&](audio::CaptureStatus& s) { s.error = why; });
  ASSERT_TRUE(eventually([&] { return !core::meeting_running(core); }, 2s));
  EXPECT_LE(clock.now_millis() - before, 1000u);  // at the next tick
  // "stopped" comes before the capture has stopped, "ended" after; the
  // meeting is taken from the state just before "stopped" is written.
  ASSERT_TRUE(eventually([&] { return fs::exists(folder / "stopped"); }));
  EXPECT_EQ(testing::read_all(folder / "stopped"), why);
  EXPECT_FALSE(fs::exists(folder / "ended"));
  release.set_value();
  ASSERT_TRUE(eventually([&] { return fs::exists(folder / "ended"); }));
  EXPECT_TRUE(peers.logged("abort cue"));
  EXPECT_TRUE(peers.logged("meetings tab"));
  EXPECT_FALSE(peers.logged("done cue"));
  const auto states = pushed();
  EXPECT_TRUE(std::ranges::any_of(
      states, [&](const auto& s) { return s["kind"] == "error" && s["label"] == why; }));
}

// A full disk as the run meets it: each of its files refused while a folder
// of the same name stands in the way.
struct BlockedEnd : Meetings {
  const std::string why =
      "Kein Speicherplatz mehr. Die Aufnahme wurde gestoppt, alles bis hierher ist gespeichert.";
  fs::path folder;

  // Starts a meeting whose capture wrote one unlisted segment, then fails it.
  void fail_capture_with(std::initializer_list<const char*> blocked) {
    ASSERT_TRUE(run.start());
    folder = only_folder();
    testing::write_all(folder / "seg-00000.wav", std::string(44 + 32000, '\0'));
    for (const char* name : blocked) fs::create_directory(folder / name);
    set_status(0, [&](audio::CaptureStatus& s) { s.error = why; });
    ASSERT_TRUE(eventually([&] { return !core::meeting_running(core); }, 2s));
    ASSERT_TRUE(eventually([&] { return waits.count(kEndRetry) >= 2; }));
  }
  bool written(const char* name) { return fs::is_regular_file(folder / name); }
  int changes() { return static_cast<int>(std::ranges::count(peers.log_copy(), "changed")); }
};

TEST_F(BlockedEnd, IsTriedAgainUntilTheListAndBothMarkersAreWritten) {
  ASSERT_NO_FATAL_FAILURE(fail_capture_with({"segments.txt", "stopped", "ended"}));
  EXPECT_EQ(changes(), 1) << "only the start's";

  // Room comes back bit by bit: the list goes first, "ended" last.
  fs::remove(folder / "segments.txt");
  ASSERT_TRUE(eventually([&] { return written("segments.txt"); }));
  EXPECT_EQ(testing::read_all(folder / "segments.txt"), "0 1.000\n");
  fs::remove(folder / "stopped");
  ASSERT_TRUE(eventually([&] { return written("stopped"); }));
  EXPECT_EQ(testing::read_all(folder / "stopped"), why);
  EXPECT_FALSE(written("ended"));
  EXPECT_EQ(changes(), 1);
  fs::remove(folder / "ended");
  ASSERT_TRUE(eventually([&] { return written("ended") && changes() == 2; }));
  // The end is the time the capture stopped, not the time there was room.
  const int retries = waits.count(kEndRetry);
  EXPECT_LE(std::stoull(testing::read_all(folder / "ended")),
            clock.now_millis() - static_cast<std::uint64_t>(retries) * 2000);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(waits.count(kEndRetry), retries) << "no more tries once written";
}

TEST_F(BlockedEnd, GivesUpOnceTheMeetingIsDeleted) {
  ASSERT_NO_FATAL_FAILURE(fail_capture_with({"ended"}));
  EXPECT_TRUE(written("stopped"));
  fs::remove_all(folder);
  ASSERT_TRUE(eventually([&] {
    const int before = waits.count(kEndRetry);
    std::this_thread::sleep_for(100ms);  // five tries' time
    return waits.count(kEndRetry) == before;
  }));
  EXPECT_EQ(changes(), 1);
}

TEST(MeetingLabel, FirstRuleThatApplies) {
  struct Case {
    bool paused;
    bool by_sleep;
    std::optional<std::string> warning;
    bool call_ended;
    bool computer_missing;
    std::string label;
  } cases[] = {
      {true, true, "w", true, true, "Pausiert, der Computer hat geschlafen"},
      {true, false, "w", true, true, "Pausiert"},
      {false, false, "Kein Ton vom Mikrofon. Ist es erlaubt?", true, true,
       "Kein Ton vom Mikrofon. Ist es erlaubt?"},
      {false, false, std::nullopt, true, true, "Call vorbei? Dann hier beenden"},
      {false, false, std::nullopt, false, true, "Ton vom Computer fehlt"},
      {false, false, std::nullopt, false, false, "Meeting läuft"},
  };
  for (const auto& c : cases) {
    audio::CaptureStatus status;
    status.paused_by_sleep = c.by_sleep;
    status.warning = c.warning;
    status.computer_sound_missing = c.computer_missing;
    EXPECT_EQ(meeting_label(status, c.paused, c.call_ended), c.label);
  }
}

TEST_F(Meetings, PauseFreezesTheClockAndTheWatchPushesOnlyChanges) {
  ASSERT_TRUE(run.start());
  set_status(0, [](audio::CaptureStatus& s) { s.seconds = 12.5; });
  std::this_thread::sleep_for(50ms);  // the watch's first ticks
  dictation::handle_bar_action(bar, "pause", std::nullopt);
  EXPECT_TRUE(peers.capture(0)->paused_flag->load());
  auto state = pushed().back();
  EXPECT_EQ(state["label"], "Pausiert");
  EXPECT_EQ(state["paused"], true);
  // The clock counts from now less the recorded time (the manual clock
  // moves on with every tick of the watch).
  EXPECT_NEAR(state["startedAt"].get<double>(), double(clock.now_millis() - 12'500), 2000.0);
  // Paused, the recorded time stands still while the clock runs on: once
  // the watch has seen the pause, the bar is not pushed again.
  std::this_thread::sleep_for(30ms);
  const auto count = pushed().size();
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(pushed().size(), count);

  dictation::handle_bar_action(bar, "resume", std::nullopt);
  EXPECT_EQ(last_label(), "Meeting läuft");
  core.app_state.with([](core::AppState& s) { s.call_ended = true; });
  set_status(0, [](audio::CaptureStatus& s) { s.computer_sound_missing = true; });
  ASSERT_TRUE(eventually([&] { return last_label() == "Call vorbei? Dann hier beenden"; }));

  // While a dictation records the watch leaves the bar to it.
  core.app_state.with([](core::AppState& s) {
    s.dictation_phase = core::DictationPhase::Recording;
    s.call_ended = false;
  });
  const auto during = pushed().size();
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(pushed().size(), during);
  core.app_state.with([](core::AppState& s) { s.dictation_phase = core::DictationPhase::Idle; });
  ASSERT_TRUE(eventually([&] { return last_label() == "Ton vom Computer fehlt"; }));
}

TEST_F(Meetings, TheWatchWakesTheWorkerEveryFifthTickAndEndsWithItsRun) {
  // A run installed by hand, so no watch but the test's own ticks.
  auto capture = std::make_shared<audio::CaptureHandle>();
  capture->status_mu = std::make_shared<std::mutex>();
  capture->status = std::make_shared<audio::CaptureStatus>();
  const fs::path folder = recordings / "1700000000000-0000abcd";
  core.app_state.with([&](core::AppState& s) {
    s.running_meeting = core::RunningMeeting{{folder, capture}, 1'700'000'000'000};
  });
  auto woken = [&] {
    using namespace asio::experimental::awaitable_operators;
    return *runtime.block_on([](core::Core& c) -> service::Task<bool> {
      asio::steady_timer timer(co_await asio::this_coro::executor, 1ms);
      auto n = c.work_notify;
      co_return (co_await (n->wait() || timer.async_wait(asio::use_awaitable))).index() == 0;
    }(core));
  };
  MeetingWatch watch{.started_at = 1'700'000'000'000, .folder = folder};
  for (int tick = 1; tick <= 10; ++tick) {
    EXPECT_TRUE(run.watch_once(watch));
    EXPECT_EQ(woken(), tick % 5 == 0) << tick;
  }
  // The first tick pushed the bar; the unchanged state is not pushed again.
  EXPECT_EQ(pushed().size(), 1u);

  // A watch of an earlier run ends when a newer one runs.
  MeetingWatch older{.started_at = 1'699'999'999'000, .folder = folder};
  EXPECT_FALSE(run.watch_once(older));
  core.app_state.with([](core::AppState& s) { s.running_meeting.reset(); });
  EXPECT_FALSE(run.watch_once(watch));
}

TEST_F(Meetings, DiscardMarksTheFolderAndRemovesItOnceTheQueueLetsGo) {
  ASSERT_TRUE(run.start());
  const fs::path folder = only_folder();
  const std::string id = folder.filename().string();
  ASSERT_TRUE(core::mark_processing(core, id));

  // A confirmation for another recording is ignored.
  dictation::handle_bar_action(bar, "discard", std::string("1700000000000-00000000"));
  dictation::handle_bar_action(bar, "discard", std::nullopt);
  EXPECT_TRUE(core::meeting_running(core));

  dictation::handle_bar_action(bar, "discard", id);
  EXPECT_FALSE(core::meeting_running(core));
  EXPECT_TRUE(audio::is_discarded(folder));
  EXPECT_EQ(last_label(), "Meeting verworfen");
  EXPECT_TRUE(peers.logged("abort cue"));
  // It waits while the queue holds the recording...
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(fs::exists(folder));
  core::unmark_processing(core, id);
  // ...and then removes it, taking the mark meanwhile.
  ASSERT_TRUE(eventually([&] { return !fs::exists(folder); }));
  EXPECT_TRUE(eventually([&] { return core::mark_processing(core, id); }));
  EXPECT_FALSE(fs::exists(folder / "ended"));
}

TEST_F(Meetings, ADiscardGivesUpWaitingAfterSixHundredTries) {
  ASSERT_TRUE(run.start());
  const fs::path folder = only_folder();
  const std::string id = folder.filename().string();
  ASSERT_TRUE(core::mark_processing(core, id));
  run.discard();
  ASSERT_TRUE(eventually([&] { return !fs::exists(folder); }));
  // 599 waits of 200 ms between 600 tries.
  EXPECT_EQ(waits.count(kDiscardRetry), 599);
  EXPECT_TRUE(core.processing.with([&](auto& ids) { return ids.contains(id); }));
}

TEST_F(Meetings, TwoStartsAtOnceGiveOneCaptureAndOneFolder) {
  std::promise<std::expected<void, std::string>> second;
  bool busy_meanwhile = false;
  peers.on_capture = [&] {
    // The second start comes while the first one's capture opens.
    second.set_value(run.start());
    busy_meanwhile = core::is_busy(core);
  };
  EXPECT_TRUE(run.start());
  EXPECT_TRUE(second.get_future().get());
  EXPECT_TRUE(busy_meanwhile) << "no update may quit the program while a capture opens";
  EXPECT_EQ(folders().size(), 1u);
  EXPECT_EQ(peers.captures.size(), 1u);
  EXPECT_TRUE(core::meeting_running(core));
}

TEST_F(Meetings, ADictationThatStartedDuringTheStartWins) {
  peers.on_capture = [&] {
    core.app_state.with(
        [](core::AppState& s) { s.dictation_phase = core::DictationPhase::Recording; });
  };
  EXPECT_EQ(run.start(), std::unexpected(std::string(kDictationRunsText)));
  EXPECT_TRUE(folders().empty());
  EXPECT_TRUE(peers.logged("stopped"));
  EXPECT_FALSE(core::meeting_running(core));
  EXPECT_FALSE(core.app_state.with([](core::AppState& s) { return s.meeting_starting; }));
  core.app_state.with([](core::AppState& s) { s.dictation_phase = core::DictationPhase::Idle; });
}

// The program's end: a meeting still being saved is waited for, the running
// one is ended there and then, with the time its capture stopped, and
// without a cue or a notice, which nobody would see or hear.
TEST_F(Meetings, TheProgramsEndWaitsForASaveAndEndsTheRunningMeeting) {
  ASSERT_TRUE(run.start());
  const fs::path saved = only_folder();
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  peers.on_stop = [&entered, released] {
    entered.set_value();
    released.wait();
  };
  run.stop(std::nullopt);
  entered.get_future().wait();
  clock.advance(5ms);
  ASSERT_TRUE(run.start());
  const fs::path running = folders().front() == saved ? folders().back() : folders().front();
  bool saved_first = false;
  peers.on_stop = [&] { saved_first = fs::exists(saved / "ended"); };
  clear_events();
  const auto log_before = peers.log_copy().size();

  const std::uint64_t asked = clock.now_millis();
  auto ending = std::async(std::launch::async, [&] { run.end_before_exit(); });
  release.set_value();
  ending.get();
  EXPECT_TRUE(saved_first) << "the running meeting was ended before the other was saved";
  EXPECT_FALSE(core::meeting_running(core));
  // Written once its capture stopped, which takes 120 ms.
  const auto ended = std::stoull(testing::read_all(running / "ended"));
  EXPECT_GE(ended, asked + 120);
  EXPECT_LE(ended, clock.now_millis());
  EXPECT_FALSE(fs::exists(running / "stopped"));
  const auto log = peers.log_copy();
  EXPECT_EQ(std::count(log.begin() + log_before, log.end(), "stopped"), 2);
  EXPECT_EQ(std::count(log.begin(), log.end(), "done cue"), 1);
  EXPECT_TRUE(pushed().empty()) << "a notice at the end";
}

// The program's end begins just as an end and then a start reach the run:
// an end midway (its meeting taken, its save not yet under way) and a start
// the tray queued, which runs after the end. With the run's tasks held back,
// every meeting folder holds "ended" once the end returns, and no capture
// runs on.
TEST_F(Meetings, AnEndOrAStartAtTheProgramsEndLeavesNoMeetingUnended) {
  ASSERT_TRUE(run.start());
  const fs::path folder = only_folder();
  std::promise<void> release;
  asio::post(tasks->executor(), [held = release.get_future().share()] { held.wait(); });
  std::future<bool> ending;  // whether the meeting had ended when the end returned
  peers.on_cue = [&] {
    ending = std::async(std::launch::async, [&] {
      run.end_before_exit();
      return fs::exists(folder / "ended");
    });
    // On once the end has begun, or has already returned.
    EXPECT_TRUE(eventually(
        [&] { return run.ending() || ending.wait_for(0s) == std::future_status::ready; }));
  };
  run.stop(std::nullopt);
  release.set_value();
  EXPECT_TRUE(ending.get()) << "the end returned before the meeting was saved";

  // The tray's start, queued before the end began, runs after it.
  EXPECT_TRUE(run.start());
  EXPECT_EQ(folders(), std::vector<fs::path>{folder});
  EXPECT_FALSE(core::meeting_running(core));
  const auto log = peers.log_copy();
  EXPECT_EQ(std::ranges::count_if(log, [](const auto& l) { return l.starts_with("capture"); }), 1);
  EXPECT_EQ(std::ranges::count(log, "stopped"), 1);
}

TEST_F(Meetings, EndOrDiscardWithoutAMeetingDoNothing) {
  run.stop(std::nullopt);
  run.stop(std::string("x"));
  run.discard();
  run.end_before_exit();
  EXPECT_TRUE(peers.log_copy().empty());
  EXPECT_TRUE(pushed().empty());
  EXPECT_FALSE(run.bar_state());
}

}  // namespace
}  // namespace palvorin::meetings
