/*
 * Runs an update flow against scripted answers. The factory and the updaters it makes share one
 * state with FakeUpdates, and each step enters through State::begin, which logs and counts the
 * call and blocks while the step is held. Only then does the step take its answer, still under the
 * lock. A test holds a step, waits for it to begin, looks at the program in between and releases
 * it; the hold must come before the call.
 */
#include "platform/fake/updater.hpp"

#include <condition_variable>
#include <map>
#include <mutex>

namespace palvorin::platform::fake {

namespace {

// Hands out answers in order and then repeats the last. With two answers, `next` goes 0, 1, 2 and
// the indexes used are 0, 1, 1, 1. Without answers it gives nothing, and the caller supplies the
// default.
template <class T>
struct Script {
  std::vector<T> answers;
  std::size_t next = 0;
  std::optional<T> take() {
    if (answers.empty()) return std::nullopt;
    const std::size_t i = next < answers.size() ? next++ : answers.size() - 1;
    return answers[i];
  }
};

}  // namespace

// Held by shared_ptr from FakeUpdates, the factory and each updater, so it lives until the last of
// them is gone.
struct FakeUpdates::State {
  std::mutex mu;
  std::condition_variable changed;
  std::optional<std::string> build_failure;
  Script<CheckResult> checks;
  Script<DownloadResult> downloads;
  Script<InstallResult> installs;
  std::map<Step, bool> held;
  std::map<Step, std::size_t> counts;
  std::vector<std::string> calls;
  std::optional<UpdaterSettings> settings;
  std::optional<std::string> installed;
  bool closing = false;

  // Logs the call, counts it and waits while the step is held.
  std::unique_lock<std::mutex> begin(Step step, std::string call) {
    std::unique_lock lock(mu);
    // Logged and counted before the wait, so wait_for() can see a call that is still held.
    calls.push_back(std::move(call));
    ++counts[step];
    changed.notify_all();
    // Waiting gives up the mutex, which lets release() and the destructor in. The lock is held
    // again on return and passed to the caller, so its answer and records change in one piece.
    changed.wait(lock, [&] { return closing || !held[step]; });
    return lock;
  }
};

class FakeUpdates::Updater final : public platform::Updater {
 public:
  explicit Updater(std::shared_ptr<State> state) : state_(std::move(state)) {}

  std::expected<std::optional<UpdateOffer>, std::string> check() override {
    auto lock = state_->begin(Step::Check, "check");
    // The default is a success holding an empty offer, not an error.
    return state_->checks.take().value_or(std::optional<UpdateOffer>());
  }

  std::expected<std::string, std::string> download(const UpdateOffer& offer) override {
    auto lock = state_->begin(Step::Download, "download " + offer.version);
    return state_->downloads.take().value_or(std::string("update-bytes"));
  }

  std::expected<void, std::string> install(const UpdateOffer& offer,
                                           std::string_view bytes) override {
    auto lock = state_->begin(Step::Install, "install " + offer.version + " (" +
                                                 std::to_string(bytes.size()) + " bytes)");
    // Stored before the answer is taken, so the bytes of a failed installation are kept too.
    state_->installed = std::string(bytes);
    return state_->installs.take().value_or(InstallResult());
  }

 private:
  std::shared_ptr<State> state_;
};

UpdateOffer FakeUpdates::offer(std::string version) {
  return UpdateOffer{version, "", "", "https://updates.invalid/" + version, "c2lnbmF0dXJl"};
}

FakeUpdates::FakeUpdates() : state_(std::make_shared<State>()) {}

FakeUpdates::~FakeUpdates() {
  std::lock_guard lock(state_->mu);
  // Stays true, so later calls on surviving updaters no longer wait, even for a held step.
  state_->closing = true;
  state_->changed.notify_all();
}

void FakeUpdates::fail_build(std::optional<std::string> text) {
  std::lock_guard lock(state_->mu);
  state_->build_failure = std::move(text);
}

void FakeUpdates::script_checks(std::vector<CheckResult> answers) {
  std::lock_guard lock(state_->mu);
  // Replaces the whole script, position included, so the next check gets the first new answer.
  state_->checks = {std::move(answers)};
}

void FakeUpdates::script_downloads(std::vector<DownloadResult> answers) {
  std::lock_guard lock(state_->mu);
  state_->downloads = {std::move(answers)};
}

void FakeUpdates::script_installs(std::vector<InstallResult> answers) {
  std::lock_guard lock(state_->mu);
  state_->installs = {std::move(answers)};
}

void FakeUpdates::hold(Step step) {
  std::lock_guard lock(state_->mu);
  state_->held[step] = true;
}

void FakeUpdates::release(Step step) {
  std::lock_guard lock(state_->mu);
  state_->held[step] = false;
  state_->changed.notify_all();
}

bool FakeUpdates::wait_for(Step step, std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mu);
  // Counts run from construction, not from this call: after one check, waiting for 1 returns true
  // at once. On a timeout the result is the condition's last value, so false means too few calls
  // began.
  return state_->changed.wait_for(lock, limit, [&] { return state_->counts[step] >= n; });
}

std::vector<std::string> FakeUpdates::calls() const {
  std::lock_guard lock(state_->mu);
  return state_->calls;
}

std::size_t FakeUpdates::count(Step step) const {
  std::lock_guard lock(state_->mu);
  return state_->counts[step];
}

std::optional<UpdaterSettings> FakeUpdates::last_settings() const {
  std::lock_guard lock(state_->mu);
  return state_->settings;
}

std::optional<std::string> FakeUpdates::last_installed() const {
  std::lock_guard lock(state_->mu);
  return state_->installed;
}

UpdaterFactory FakeUpdates::factory() {
  // Captures the shared state by value, not `this`, so the factory still works after FakeUpdates
  // is destroyed.
  return [state = state_](const UpdaterSettings& settings)
             -> std::expected<std::unique_ptr<platform::Updater>, std::string> {
    auto lock = state->begin(Step::Build, "build " + settings.feed);
    // Recorded before the failure check, so a refused build leaves its settings too; a held build
    // records them only after its release.
    state->settings = settings;
    if (state->build_failure) return std::unexpected(*state->build_failure);
    return std::make_unique<Updater>(state);
  };
}

}  // namespace palvorin::platform::fake
