// A Core over fakes: in-memory shortcuts, a manual clock and a sleeper that
// moves it, a plain secret store in a temporary folder and a service client
// that points nowhere, or at a fake service.
#pragma once

#include <gtest/gtest.h>

#include "core/core.hpp"
#include "fakes/fake_service.hpp"
#include "platform/env.hpp"
#include "platform/fake/desktop.hpp"
#include "platform/fake/hotkeys.hpp"
#include "test_support/temp_dir.hpp"

namespace palvorin::core {

struct FakeCore {
  explicit FakeCore(std::string api_base = "http://127.0.0.1:9", unsigned threads = 1)
      : api(std::move(api_base)), runtime(threads, threads) {}

  std::string api;
  testing::TempDir dir;
  service::Runtime runtime;
  Shared shared;
  platform::fake::FakeHotkeys hotkeys;
  platform::fake::FakeDesktop desktop;
  store::ManualClock clock{1'700'000'000'000};
  store::ManualSleeper sleeper{clock};
  Core core{shared, CoreServices{hotkeys, desktop, clock, sleeper},
            store::SecretEntry(dir.path(), store::ProtectionProvider::plain(dir.path()), "install"),
            [&] {
              return service::build_api_client(platform::fixed_env({{"PALVORIN_API", api}}),
                                               runtime.blocking_executor());
            },
            records::default_settings()};
};

struct CoreFixture : ::testing::Test, FakeCore {};

struct WithFakeService {
  fakes::FakeService fake;
};

// A Core whose service client talks to a fake service that knows this
// installation.
struct ServiceCore : WithFakeService, FakeCore {
  ServiceCore() : FakeCore(fake.base_url(), 2) {
    fake.script("POST", "/v1/install",
                {fakes::Reply::json(200, R"({"installId":"i","token":"t"})")});
  }
};

}  // namespace palvorin::core
