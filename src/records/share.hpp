// The sending state of one meeting's protocol, kept as share.json in the
// meeting's recording folder.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "records/record.hpp"

namespace palvorin::records {

struct Share {
  // The protocol key: 32 random bytes as base64url without padding; empty
  // while none is needed and after the service's copy expired.
  std::string key;
  // Normalised addresses still to receive the protocol, in the order added.
  std::vector<std::string> pending;
  std::uint64_t due = 0;   // not sent before this time (ms); 0: at once
  bool auto_made = false;  // made by the worker for a calendar meeting
  bool stopped = false;
  std::vector<std::string> sent;  // addresses the service took, in order
  std::optional<std::uint64_t> expiresAt;
  std::uint32_t attempts = 0;  // consecutive attempts that left addresses pending
  std::uint64_t nextTry = 0;   // no attempt before this time (ms); 0: no wait
  std::optional<std::string> error;
  bool failed = false;  // the service refused the protocol
  bool operator==(const Share&) const = default;
};

template <>
struct Record<Share> {
  static constexpr std::string_view name = "Share";
  static constexpr RecordKind kind = RecordKind::AllDefaults;
  static constexpr auto fields = std::tuple{
      field("key", &Share::key),
      field("pending", &Share::pending),
      field("due", &Share::due),
      field("auto", &Share::auto_made),
      field("stopped", &Share::stopped),
      field("sent", &Share::sent),
      field("expiresAt", &Share::expiresAt),
      field("attempts", &Share::attempts),
      field("nextTry", &Share::nextTry),
      field("error", &Share::error),
      field("failed", &Share::failed),
  };
};

}  // namespace palvorin::records
