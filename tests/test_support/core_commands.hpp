// A Core whose service client talks to a fake service, with a recordings
// folder to fill and a look at whether the worker was woken.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "core/core.hpp"
#include "fakes/fake_service.hpp"
#include "platform/env.hpp"
#include "platform/fake/desktop.hpp"
#include "platform/fake/hotkeys.hpp"
#include "records/meta.hpp"
#include "service/runtime.hpp"
#include "test_support/temp_dir.hpp"

namespace palvorin::core {

struct CoreCommands : ::testing::Test {
  testing::TempDir dir;
  service::Runtime runtime{2, 4};
  fakes::FakeService fake;
  Shared shared;
  platform::fake::FakeHotkeys hotkeys;
  platform::fake::FakeDesktop desktop;
  store::SystemClock system_clock;
  store::SystemSleeper system_sleeper;
  Core core{shared, CoreServices{hotkeys, desktop, system_clock, system_sleeper},
            store::SecretEntry(dir.path(), store::ProtectionProvider::plain(dir.path()), "install"),
            [&] {
              return service::build_api_client(
                  platform::fixed_env({{"PALVORIN_API", fake.base_url()}}),
                  runtime.blocking_executor());
            },
            records::default_settings()};
  std::filesystem::path recordings = dir.path() / "recordings";

  CoreCommands() {
    fake.script("POST", "/v1/install",
                {fakes::Reply::json(200, R"({"installId":"i","token":"t"})")});
  }

  std::filesystem::path recording(const std::string& id, void (*change)(records::Meta&)) {
    records::Meta meta;
    meta.id = id;
    meta.kind = records::RecordingKind::Dictation;
    meta.state = records::RecordingState::Pending;
    meta.createdAt = 1;
    change(meta);
    const auto folder = recordings / id;
    std::filesystem::create_directories(folder);
    EXPECT_TRUE(records::write_meta(folder, meta));
    return folder;
  }

  // Whether the worker was woken: a wake-up waits for its next wait.
  bool worker_woken() {
    auto wait = [](std::shared_ptr<service::Notifier> n) -> service::Task<int> {
      co_await n->wait();
      co_return 1;
    };
    auto waiting = service::spawn(runtime.executor(), wait(core.work_notify));
    if (waiting.wait_for(std::chrono::milliseconds(500))) return true;
    // The wait must be over before a later wake-up, or it would take that one.
    waiting.cancel();
    (void)waiting.get();
    return false;
  }
};

}  // namespace palvorin::core
