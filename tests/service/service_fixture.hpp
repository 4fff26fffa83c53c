// A service client pointed at a fake service on loopback, with a sealed
// installation entry "install" in a fresh data folder.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "fakes/fake_service.hpp"
#include "platform/fake/protect_fake.hpp"
#include "records/install.hpp"
#include "service/api.hpp"
#include "store/install.hpp"
#include "test_support/temp_dir.hpp"

namespace palvorin::service {

class ServiceTest : public ::testing::Test {
 protected:
  using Text = std::optional<std::string>;

  // The fake answers /v1/install with this identifier and "tok-" + it.
  void script_install(const std::string& id) {
    fake.script("POST", "/v1/install",
                {fakes::Reply::json(200, R"({"installId":")" + id + R"(","token":"tok-)" + id + R"("})")});
  }

  // A record registered with the client's base address.
  records::Install install(const std::string& id, Text email = {}, Text relogin = {}) const {
    return {id, "tok-" + id, client.base_url(), std::move(email), std::move(relogin), std::nullopt, false};
  }
  void store(const records::Install& record) { ASSERT_TRUE(store::save_install(entry, record)); }
  std::optional<records::Install> stored() const {
    return store::read_install_record(entry.provider(), entry.name());
  }

  template <class T>
  T run(Task<T> task) {
    std::optional<T> result = rt.block_on(std::move(task));
    if (!result) throw std::runtime_error("task ended without a result");
    return std::move(*result);
  }

  // Polls `done` until it holds, for at most five seconds.
  static bool eventually(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  Runtime rt{4, 32};
  // Declared after the runtime so that it goes first and lets held replies go
  // before the runtime joins its threads.
  fakes::FakeService fake;
  testing::TempDir dir;
  std::shared_ptr<platform::FakeProtector> protector = std::make_shared<platform::FakeProtector>();
  store::SecretEntry entry{dir.path(), store::ProtectionProvider::sealed(dir.path(), protector), "install"};
  // The trailing "/" of the environment value is cut off.
  ApiClient client =
      build_api_client(platform::fixed_env({{"PALVORIN_API", fake.base_url() + "/"}}), rt.blocking_executor());
};

}  // namespace palvorin::service
