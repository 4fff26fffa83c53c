// A deterministic stand-in for the user's protection, for tests.
//
// Sealed values carry the owner's name, so a value sealed by one owner does
// not open for another, and their content is scrambled so that it is never
// the clear text. Failures are injected per operation.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "platform/protect.hpp"

namespace palvorin::platform {

class FakeProtector final : public Protector {
 public:
  explicit FakeProtector(std::string owner = "user") : owner_(std::move(owner)) {}

  std::expected<std::string, std::string> protect(std::string_view content) override;
  std::optional<std::string> unprotect(std::string_view sealed) override;

  // Every protect call fails with "DPAPI: " and this cause.
  void fail_protect(std::string cause);
  // Only the protect call with this number (1 for the first) fails.
  void fail_protect_call(int number, std::string cause);
  // Every unprotect call gives nothing.
  void refuse_unprotect(bool refuse = true);

  int protect_calls() const;

 private:
  std::string owner_;
  mutable std::mutex mutex_;
  int protect_calls_ = 0;
  int fail_at_ = 0;  // 0: no single call fails
  std::optional<std::string> fail_all_;
  std::string fail_at_cause_;
  bool refuse_unprotect_ = false;
};

}  // namespace palvorin::platform
