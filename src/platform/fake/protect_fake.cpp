/*
 * Seals a text as "sealed:", the owner's name, ":" and the scrambled content, and opens it only
 * when that whole prefix matches. One mutex guards the call counter and the injected failures, so
 * a test may change them while another thread seals.
 */
#include "platform/fake/protect_fake.hpp"

namespace palvorin::platform {

namespace {

// XOR with a fixed byte undoes itself, so the same function seals and opens: 'A' (0x41) becomes
// 0x1b and then 'A' again.
std::string scramble(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(c ^ 0x5a);
  return out;
}

}  // namespace

std::expected<std::string, std::string> FakeProtector::protect(std::string_view content) {
  std::lock_guard lock(mutex_);
  // Counted before the failure checks, so refused calls take a number too.
  ++protect_calls_;
  if (fail_all_) return std::unexpected("DPAPI: " + *fail_all_);
  if (protect_calls_ == fail_at_) return std::unexpected("DPAPI: " + fail_at_cause_);
  return "sealed:" + owner_ + ":" + scramble(content);
}

std::optional<std::string> FakeProtector::unprotect(std::string_view sealed) {
  std::lock_guard lock(mutex_);
  const std::string prefix = "sealed:" + owner_ + ":";
  if (refuse_unprotect_ || !sealed.starts_with(prefix)) return std::nullopt;
  return scramble(sealed.substr(prefix.size()));
}

void FakeProtector::fail_protect(std::string cause) {
  std::lock_guard lock(mutex_);
  fail_all_ = std::move(cause);
}

void FakeProtector::fail_protect_call(int number, std::string cause) {
  std::lock_guard lock(mutex_);
  fail_at_ = number;
  fail_at_cause_ = std::move(cause);
}

void FakeProtector::refuse_unprotect(bool refuse) {
  std::lock_guard lock(mutex_);
  refuse_unprotect_ = refuse;
}

int FakeProtector::protect_calls() const {
  std::lock_guard lock(mutex_);
  return protect_calls_;
}

}  // namespace palvorin::platform
