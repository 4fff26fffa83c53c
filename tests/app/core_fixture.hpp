// A Core over fakes: in-memory shortcuts, a manual clock and a sleeper that
// moves it, a plain secret store in a temporary folder and a service client
// that points nowhere.
#pragma once

#include <gtest/gtest.h>

#include "app/core.hpp"
#include "platform/env.hpp"
#include "platform/fake/desktop.hpp"
#include "platform/fake/hotkeys.hpp"
#include "test_support/temp_dir.hpp"

namespace palvorin::app {

struct FakeCore {
  testing::TempDir dir;
  service::Runtime runtime{1, 1};
  Shared shared;
  platform::fake::FakeHotkeys hotkeys;
  platform::fake::FakeDesktop desktop;
  store::ManualClock clock{1'700'000'000'000};
  store::ManualSleeper sleeper{clock};
  Core core{shared, CoreServices{hotkeys, desktop, clock, sleeper},
            store::SecretEntry(dir.path(), store::ProtectionProvider::plain(dir.path()), "install"),
            [&] {
              return service::build_api_client(
                  platform::fixed_env({{"PALVORIN_API", "http://127.0.0.1:9"}}),
                  runtime.blocking_executor());
            },
            records::default_settings()};
};

struct CoreFixture : ::testing::Test, FakeCore {};

}  // namespace palvorin::app
