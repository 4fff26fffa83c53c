// The updates on a virtual clock: the loop, the window's check, the asked
// check and the installation with a scripted updater, a fake shell and tray,
// and dictations and meetings switched on and off at given seconds.
#include <gtest/gtest.h>

#include <asio/async_result.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <map>
#include <queue>
#include <span>

#include "guards/updates.hpp"
#include "platform/fake/shell.hpp"
#include "platform/fake/tray.hpp"
#include "platform/fake/updater.hpp"
#include "shell/tray_menu.hpp"
#include "test_support/core_fixture.hpp"
#include "test_support/files.hpp"

namespace palvorin::guards {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::fake::FakeUpdates;
using Lines = std::vector<std::string>;

// Tasks on one thread over a virtual clock: a wait suspends its task until
// the clock reaches its end, and the clock moves on only when no task can
// run. Things to do at a given second go into the same queue.
class VirtualTime {
 public:
  explicit VirtualTime(store::ManualClock& clock) : clock_(clock) {}
  ~VirtualTime() { drop(); }

  asio::any_io_executor executor() { return context_.get_executor(); }
  std::uint64_t seconds() const { return elapsed_ms_ / 1000; }

  service::Task<void> wait(std::chrono::milliseconds d) {
    const std::uint64_t due = elapsed_ms_ + static_cast<std::uint64_t>(d.count());
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [this, due](auto handler) {
          auto kept = std::make_shared<decltype(handler)>(std::move(handler));
          auto home = asio::get_associated_executor(*kept);
          push(due, [kept, home] { asio::post(home, [kept] { std::move (*kept)(); }); });
        },
        asio::use_awaitable);
  }

  void at(std::uint64_t second, std::function<void()> action) {
    push(second * 1000, std::move(action));
  }

  // Runs every task that can run, then the next thing due, until `second`.
  void run_until(std::uint64_t second) {
    for (;;) {
      context_.restart();
      context_.poll();
      if (queue_.empty() || queue_.top().due > second * 1000) return;
      Due next = queue_.top();
      queue_.pop();
      clock_.advance(std::chrono::milliseconds(next.due - elapsed_ms_));
      elapsed_ms_ = next.due;
      next.run();
    }
  }

  // Drops the waiting tasks while what they refer to still exists.
  void drop() {
    while (!queue_.empty()) queue_.pop();
    context_.restart();
    context_.poll();
  }

 private:
  struct Due {
    std::uint64_t due;
    std::uint64_t order;
    std::function<void()> run;
    bool operator>(const Due& other) const {
      return std::tie(due, order) > std::tie(other.due, other.order);
    }
  };
  void push(std::uint64_t due, std::function<void()> run) {
    queue_.push(Due{due, next_order_++, std::move(run)});
  }

  store::ManualClock& clock_;
  asio::io_context context_{1};
  std::priority_queue<Due, std::vector<Due>, std::greater<>> queue_;
  std::uint64_t elapsed_ms_ = 0;
  std::uint64_t next_order_ = 0;
};

// The scripted updater's calls, each written down with its second.
class TimedUpdater final : public platform::Updater {
 public:
  TimedUpdater(std::unique_ptr<platform::Updater> inner, std::function<void(std::string)> note)
      : inner_(std::move(inner)), note_(std::move(note)) {}
  std::expected<std::optional<platform::UpdateOffer>, std::string> check() override {
    note_("check");
    return inner_->check();
  }
  std::expected<std::string, std::string> download(const platform::UpdateOffer& offer) override {
    note_("download " + offer.version);
    return inner_->download(offer);
  }
  std::expected<void, std::string> install(const platform::UpdateOffer& offer,
                                           std::string_view bytes) override {
    note_("install " + offer.version);
    return inner_->install(offer, bytes);
  }

 private:
  std::unique_ptr<platform::Updater> inner_;
  std::function<void(std::string)> note_;
};

// One run of the program as the updates see it. Everything they do is
// written to `log` as "<second> <what>".
struct World : core::FakeCore {
  platform::fake::FakeShell shell;
  FakeUpdates fake;
  std::shared_ptr<platform::fake::FakeTray> tray =
      std::make_shared<platform::fake::FakeTray>(shell::tray_menu_items("Strg+Alt+Leertaste"));
  VirtualTime time{clock};
  Lines log;
  // Runs as the updater's call of that name begins ("download 1.4.0").
  std::map<std::string, std::function<void()>> during;

  Updates updates{UpdateServices{
      core, shell, dir.path(),
      [this](const platform::UpdaterSettings& s) -> platform::UpdaterFactory::result_type {
        auto made = fake.factory()(s);
        if (!made) return made;
        return std::make_unique<TimedUpdater>(std::move(*made), [this](std::string call) {
          note(call);
          if (auto hook = during.find(call); hook != during.end()) hook->second();
        });
      },
      platform::UpdaterSettings{"https://updates.invalid/linux.json", "key", "1.3.10",
                                dir.path() / "palvorin"},
      time.executor(), time.executor(),
      [this](std::chrono::milliseconds d) { return time.wait(d); },
      [this](std::string_view kind, std::string text) {
        note("notice " + std::string(kind) + " " + text);
      },
      [this] {
        note(fs::exists(dir.path() / "reopen-window") ? "restart with the marker" : "restart");
      },
      [this](std::string_view line) { note(std::string(line)); }}};

  World() {
    core.tray.with([&](std::optional<core::TrayMenu>& menu) { menu = core::TrayMenu{tray}; });
    asio::co_spawn(time.executor(), run_update_loop(updates), asio::detached);
  }
  ~World() { time.drop(); }

  void note(const std::string& what) { log.push_back(std::to_string(time.seconds()) + " " + what); }
  Lines run_until(std::uint64_t second) {
    time.run_until(second);
    return log;
  }

  // The feed's answers in turn: a version, none (nothing newer) or a failure.
  void feed(std::vector<std::optional<std::string>> versions) {
    std::vector<FakeUpdates::CheckResult> answers;
    for (auto& v : versions) {
      if (!v)
        answers.emplace_back(std::optional<platform::UpdateOffer>());
      else if (v->starts_with("!"))
        answers.emplace_back(std::unexpected(v->substr(1)));
      else
        answers.emplace_back(FakeUpdates::offer(*v));
    }
    fake.script_checks(std::move(answers));
  }

  void dictation(bool on) {
    core.app_state.with([&](core::AppState& s) {
      s.dictation_phase = on ? core::DictationPhase::Recording : core::DictationPhase::Idle;
    });
  }
  void meeting(bool on) {
    core.app_state.with([&](core::AppState& s) {
      if (on)
        s.running_meeting = core::RunningMeeting{};
      else
        s.running_meeting.reset();
    });
  }
  void busy_between(std::uint64_t from, std::uint64_t to) {
    time.at(from, [this] { dictation(true); });
    time.at(to, [this] { dictation(false); });
  }

  // The main window: made hidden; shown with or without the focus.
  platform::fake::FakeWindow& window() {
    if (!shell.fake_window("main"))
      (void)shell.create_window(platform::WindowSpec{.label = "main", .visible = false});
    return *shell.fake_window("main");
  }
  void show_window(bool focused) {
    auto& w = window();
    std::lock_guard lock(w.mu);
    w.shown = true;
    w.focused = focused;
  }
  // The user opens the main window at `second`.
  void open_window_at(std::uint64_t second) {
    time.at(second, [this] {
      updates.check_on_window_open();
      show_window(true);
    });
  }
  void asked_at(std::uint64_t second) {
    time.at(second, [this] { updates.check_updates(); });
  }
  std::string updates_label() {
    std::lock_guard lock(tray->mu);
    return tray->items.at("updates").label;
  }
};

// A run with its script and what it logs until the given second; the feed
// answers `feed` before the script changes it.
struct RunCase {
  const char* what;
  std::function<void(World&)> script;
  std::uint64_t until;
  Lines expected;
};
void run_cases(std::span<const RunCase> cases, std::vector<std::optional<std::string>> feed) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    World w;
    w.feed(feed);
    c.script(w);
    EXPECT_EQ(w.run_until(c.until), c.expected);
  }
}

TEST(ElapsedAtLeast, WholeSecondsAndAClockSetBack) {
  constexpr std::uint64_t now = 1'700'000'000'000;
  struct Case {
    std::optional<std::uint64_t> last;
    bool elapsed;
  };
  const Case cases[] = {{std::nullopt, true},     {now + 1, true},  // the clock went back
                        {now - 3'599'999, false}, {now - 3'600'000, true},
                        {now - 3'599'000, false}, {now, false},
                        {now - 3'600'999, true}};
  for (const auto& c : cases)
    EXPECT_EQ(elapsed_at_least(c.last, now, 3600), c.elapsed) << (c.last ? now - *c.last : 0);
}

TEST(UpToDateText, NamesTheBrand) {
  EXPECT_EQ(up_to_date_text("Orlenta"), "Orlenta ist aktuell");
}

// The loop alone: when a downloaded update goes in without asking.
TEST(UpdateLoop, InstallsAfterThreeIdleTicksInARow) {
  const RunCase cases[] = {
      {"no main window: every tick is idle",
       [](World&) {},
       400,
       {"8 check", "8 download 1.4.0", "188 install 1.4.0", "188 restart"}},
      {"hidden in the tray: the third tick",
       [](World& w) { w.window(); },
       400,
       {"8 check", "8 download 1.4.0", "188 install 1.4.0", "188 restart"}},
      {"visible without the focus counts as idle; the marker brings it back",
       [](World& w) { w.show_window(false); },
       400,
       {"8 check", "8 download 1.4.0", "188 install 1.4.0", "188 restart with the marker"}},
      {"visible and focused: never, until the tray's item installs it",
       [](World& w) {
         w.show_window(true);
         w.asked_at(3000);
       },
       3600,
       {"8 check", "8 download 1.4.0", "3000 install 1.4.0", "3000 restart with the marker"}},
      {"a dictation at a tick starts the count again",
       [](World& w) { w.busy_between(100, 130); },
       400,
       {"8 check", "8 download 1.4.0", "308 install 1.4.0", "308 restart"}},
      {"a recording meeting counts as busy",
       [](World& w) {
         w.time.at(150, [&w] { w.meeting(true); });
         w.time.at(200, [&w] { w.meeting(false); });
       },
       500,
       {"8 check", "8 download 1.4.0", "368 install 1.4.0", "368 restart"}},
      {"a dictation that begins while the file is replaced: the restart waits",
       [](World& w) {
         w.during["install 1.4.0"] = [&w] { w.dictation(true); };
         w.time.at(199, [&w] { w.dictation(false); });
       },
       400,
       {"8 check", "8 download 1.4.0", "188 install 1.4.0", "203 restart"}},
  };
  run_cases(cases, {"1.4.0"});
}

// When the checks run: 8 s after the start, every six hours from the start
// of the last one, and on opening the main window an hour after it.
TEST(UpdateLoop, ChecksAfterTheStartEverySixHoursAndWhenTheWindowOpens) {
  const RunCase cases[] = {
      {"every six hours, on the tick",
       [](World&) {},
       50000,
       {"8 check", "21608 check", "43208 check"}},
      {"the window opened within the hour: none; after it: one; soon again: none",
       [](World& w) {
         w.open_window_at(1000);
         w.open_window_at(3608);
         w.open_window_at(3700);
       },
       26000,
       {"8 check", "3608 check", "25208 check"}},
      {"the window opened before the first check: the loop's ends at once",
       [](World& w) {
         w.busy_between(0, 50);
         w.open_window_at(2);
         w.feed({"1.4.0", std::nullopt});
         w.show_window(true);  // in front: nothing is installed
       },
       22000,
       {"2 check", "62 download 1.4.0", "21608 check"}},
      {"the clock set back: the next tick checks, and counts from there",
       [](World& w) {
         w.time.at(1000, [&w] { w.clock.set_millis(w.clock.now_millis() - 86'400'000); });
       },
       23000,
       {"8 check", "1028 check", "22628 check"}},
      {"the clock set back: opening the window before the tick checks",
       [](World& w) {
         w.time.at(1000, [&w] { w.clock.set_millis(w.clock.now_millis() - 86'400'000); });
         w.open_window_at(1010);
       },
       2000,
       {"8 check", "1010 check"}},
  };
  run_cases(cases, {});
}

// The check and the download: notices only when asked, one check at a time,
// the same version never twice.
TEST(UpdateCheck, NoticesDownloadsAndWaits) {
  const RunCase cases[] = {
      {"asked, nothing newer",
       [](World& w) {
         w.feed({std::nullopt});
         w.asked_at(100);
       },
       200,
       {"8 check", "100 check", "100 notice info Orlenta ist aktuell"}},
      {"asked and idle: downloaded and installed at once",
       [](World& w) {
         w.feed({std::nullopt, "1.4.0"});
         w.asked_at(100);
       },
       200,
       {"8 check", "100 check", "100 notice info Update wird geladen \u2026", "100 download 1.4.0",
        "100 install 1.4.0", "100 restart"}},
      {"asked during a dictation: the download waits, no installation while busy",
       [](World& w) {
         w.feed({std::nullopt, "1.4.0"});
         w.busy_between(90, 250);
         w.asked_at(100);
         // Another dictation begins while the download runs.
         w.during["download 1.4.0"] = [&w] { w.dictation(true); };
         w.time.at(300, [&w] { w.dictation(false); });
       },
       500,
       {"8 check", "100 check", "250 notice info Update wird geladen \u2026", "250 download 1.4.0",
        "428 install 1.4.0", "428 restart"}},
      {"asked while a check waits to download: nothing at all",
       [](World& w) {
         w.busy_between(0, 200);
         w.asked_at(100);
       },
       300,
       {"8 check", "218 download 1.4.0"}},
      {"the version that waits: no second download, no notice, also asked",
       [](World& w) {
         w.show_window(true);
         w.time.at(100, [&w] {
           asio::co_spawn(w.time.executor(), check_and_download_update(w.updates, true),
                          asio::detached);
         });
       },
       200,
       {"8 check", "8 download 1.4.0", "100 check"}},
      {"a quiet failure: only the line on standard error",
       [](World& w) { w.feed({"!Der Feed ist nicht erreichbar."}); },
       100,
       {"8 check", "8 update: Der Feed ist nicht erreichbar."}},
      {"an asked failure: the line and the notice; the next check runs",
       [](World& w) {
         w.feed({std::nullopt, "!Der Feed ist nicht erreichbar.", std::nullopt});
         w.asked_at(100);
         w.asked_at(110);
       },
       200,
       {"8 check", "100 check", "100 update: Der Feed ist nicht erreichbar.",
        "100 notice error Update-Suche hat nicht geklappt. Später nochmal.", "110 check",
        "110 notice info Orlenta ist aktuell"}},
      {"an asked download that fails: the line and the notice",
       [](World& w) {
         w.feed({std::nullopt, "1.4.0"});
         w.fake.script_downloads({std::unexpected("Die Signatur passt nicht.")});
         w.asked_at(100);
       },
       200,
       {"8 check", "100 check", "100 notice info Update wird geladen \u2026", "100 download 1.4.0",
        "100 update: Die Signatur passt nicht.",
        "100 notice error Update-Suche hat nicht geklappt. Später nochmal."}},
  };
  run_cases(cases, {"1.4.0"});
}

// A click (or the window's opening) while a check runs does nothing, also
// when the runtime gets to the task it would start only after that check
// ended, as on a loaded computer.
TEST(UpdateCheck, WhileACheckRunsNothingStartsHoweverLateTheRuntimeIs) {
  const std::pair<const char*, void (*)(Updates&)> starts[] = {
      {"the tray's item", [](Updates& u) { u.check_updates(); }},
      {"the main window opened", [](Updates& u) { u.check_on_window_open(); }},
  };
  for (const auto& [what, start] : starts) {
    SCOPED_TRACE(what);
    World w;
    w.feed({"1.4.0"});
    // The runtime of the started tasks, whose threads are all taken until 300.
    asio::io_context taken;
    w.updates.services.tasks = taken.get_executor();
    w.busy_between(0, 200);
    w.time.at(100, [&w, start] { start(w.updates); });
    w.time.at(300, [&taken] { taken.poll(); });
    EXPECT_EQ(w.run_until(400), (Lines{"8 check", "218 download 1.4.0"}));
  }
}

TEST(UpdateCheck, AFeedAddressThatIsRefusedFailsEveryCheck) {
  World w;
  w.updates.services.settings = std::unexpected("Die Adresse ist nicht erlaubt.");
  w.asked_at(100);
  EXPECT_EQ(w.run_until(200),
            (Lines{"8 update: Die Adresse ist nicht erlaubt.",
                   "100 update: Die Adresse ist nicht erlaubt.",
                   "100 notice error Update-Suche hat nicht geklappt. Später nochmal."}));
}

TEST(UpdateCheck, ADownloadRelabelsTheTraySaysChangedAndWaits) {
  World w;
  w.show_window(true);
  w.feed({"1.4.0"});
  EXPECT_EQ(w.updates_label(), "Nach Updates suchen \u2026");
  w.run_until(10);
  EXPECT_EQ(w.updates_label(), "Update installieren und neu starten");
  EXPECT_EQ(w.window().events,
            (std::vector<std::pair<std::string, std::string>>{{"changed", "null"}}));
  EXPECT_EQ(pending_update_version(w.updates), "1.4.0");
  const auto pending = w.updates.state.pending_update.copy();
  EXPECT_EQ(*pending->bytes, "update-bytes");
  EXPECT_FALSE(pending->failed);
  EXPECT_EQ(w.fake.last_settings()->feed, "https://updates.invalid/linux.json");
}

// A failed installation: the update stays and is `failed`; the loop leaves
// it, while the tray, the page and the quit try again; a newer download
// takes its place and the loop installs that.
TEST(UpdateInstallation, AFailureIsNotRetriedByTheLoopOnly) {
  World w;
  w.window();
  w.feed({"1.4.0", std::nullopt});
  w.fake.script_installs({std::unexpected("Kein Platz auf dem Datenträger."), {}});
  w.asked_at(5000);
  EXPECT_EQ(w.run_until(4000), (Lines{"8 check", "8 download 1.4.0", "188 install 1.4.0",
                                      "188 update: Kein Platz auf dem Datenträger."}));
  EXPECT_TRUE(w.updates.state.pending_update.copy()->failed);
  EXPECT_FALSE(w.updates.state.install_running.load());

  w.fake.script_installs({std::unexpected("Kein Platz auf dem Datenträger.")});
  w.run_until(5000);
  EXPECT_EQ(Lines(w.log.begin() + 4, w.log.end()),
            (Lines{"5000 install 1.4.0", "5000 update: Kein Platz auf dem Datenträger.",
                   "5000 notice error Update hat nicht geklappt. Später nochmal."}));

  // The quit tries it too, on its own thread, and drops the failure.
  w.updates.install_waiting_update();
  EXPECT_EQ(w.log.back(), "5000 install 1.4.0");

  // Six hours after the first check a newer version comes and goes in.
  w.log.clear();
  w.feed({"1.5.0"});
  w.fake.script_installs({{}});
  EXPECT_EQ(w.run_until(22000),
            (Lines{"21608 check", "21608 download 1.5.0", "21668 install 1.5.0", "21668 restart"}));
  EXPECT_EQ(*w.fake.last_installed(), "update-bytes");
}

TEST(UpdateInstallation, TheQuitInstallsOnlyWhatWaits) {
  World w;
  w.updates.install_waiting_update();
  EXPECT_TRUE(w.log.empty());
  w.show_window(true);
  w.feed({"1.4.0"});
  w.fake.script_downloads({std::string("new-program")});
  w.run_until(10);
  w.updates.install_waiting_update();
  EXPECT_EQ(w.log.back(), "8 install 1.4.0");
  EXPECT_EQ(*w.fake.last_installed(), "new-program");
  // No task was started and nothing restarts: the quit ends the program.
  EXPECT_FALSE(w.updates.state.install_running.load());
}

// Asked during a dictation: the installation waits in steps of 5 s, and
// no second one starts meanwhile.
TEST(UpdateInstallation, OneInstallationTaskAtATimeWaitingWhileBusy) {
  World w;
  w.feed({"1.4.0"});
  w.busy_between(20, 100);
  w.asked_at(50);
  w.asked_at(60);
  w.time.at(70, [&w] { install_pending_update(w.updates, false); });
  EXPECT_EQ(w.run_until(200),
            (Lines{"8 check", "8 download 1.4.0", "100 install 1.4.0", "100 restart"}));
}

}  // namespace
}  // namespace palvorin::guards
