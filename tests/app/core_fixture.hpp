// A Core over a temporary data folder, with a service address nothing
// answers at.
#pragma once

#include <gtest/gtest.h>

#include "app/core.hpp"
#include "test_support/temp_dir.hpp"

namespace palvorin::app {

struct CoreFixture : ::testing::Test {
  testing::TempDir dir;
  service::Runtime runtime{1, 1};
  Shared shared;
  const std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  Core core{shared,
            store::SecretEntry(dir.path(), store::ProtectionProvider::plain(dir.path()), "install"),
            [&] {
              return service::build_api_client(platform::fixed_env({{"PALVORIN_API", "http://127.0.0.1:9"}}),
                                               runtime.blocking_executor());
            },
            records::default_settings(), started};
};

}  // namespace palvorin::app
