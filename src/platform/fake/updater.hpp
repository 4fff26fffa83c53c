// An updater in memory for the update flow's tests. Its answers are
// scripted per step, every call is logged, failures are injected per step,
// and a step can be held on its way (a check or a download that takes its
// time) until the test lets it go. Nothing here sleeps or reads a clock.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/updater.hpp"

namespace palvorin::platform::fake {

class FakeUpdates {
 public:
  using CheckResult = std::expected<std::optional<UpdateOffer>, std::string>;
  using DownloadResult = std::expected<std::string, std::string>;
  using InstallResult = std::expected<void, std::string>;
  enum class Step { Build, Check, Download, Install };

  // An offer of `version` with a made-up address and signature.
  static UpdateOffer offer(std::string version);

  FakeUpdates();
  // Lets every held step go; updaters built here stay usable.
  ~FakeUpdates();
  FakeUpdates(const FakeUpdates&) = delete;
  FakeUpdates& operator=(const FakeUpdates&) = delete;

  // Each call of a step takes the next answer of its script; the last one
  // repeats. Unscripted: building works, a check finds nothing, a download
  // gives "update-bytes" and an installation works.
  void fail_build(std::optional<std::string> text);
  void script_checks(std::vector<CheckResult> answers);
  void script_downloads(std::vector<DownloadResult> answers);
  void script_installs(std::vector<InstallResult> answers);

  // Calls of `step` that begin from now on wait until release(step).
  void hold(Step step);
  void release(Step step);
  // Waits until at least `n` calls of `step` have begun (for the test's
  // thread, which may wait on the real clock).
  bool wait_for(Step step, std::size_t n,
                std::chrono::milliseconds limit = std::chrono::seconds(5)) const;

  // Every call in order: "build <feed>", "check", "download 1.4.0",
  // "install 1.4.0 (12 bytes)".
  std::vector<std::string> calls() const;
  std::size_t count(Step step) const;
  std::optional<UpdaterSettings> last_settings() const;
  std::optional<std::string> last_installed() const;  // the bytes of the last install

  // Builds updaters that answer from this script.
  UpdaterFactory factory();

 private:
  struct State;
  class Updater;
  std::shared_ptr<State> state_;
};

}  // namespace palvorin::platform::fake
