// One running program per user and desktop session. The first start holds a
// lock and listens on a socket beside it; a later start finds the lock held,
// hands its arguments and working folder to the running one and ends.
// Both sit in the user's runtime folder, so nothing of the data folder is
// touched before it is clear which process runs.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/env.hpp"

namespace palvorin::platform {

// What a second start sends.
struct InstanceMessage {
  std::vector<std::string> args;
  std::string cwd;
  bool operator==(const InstanceMessage&) const = default;
};

// The wire form: each argument and then the folder, each ended by a NUL.
std::string encode_instance_message(const InstanceMessage& message);
std::optional<InstanceMessage> decode_instance_message(std::string_view bytes);
// A message longer than this is refused unread.
inline constexpr std::size_t kMaxInstanceMessage = 64 * 1024;

// Held by the first start for its whole run: the lock and the listening
// socket. `listen` starts taking the later starts' messages on a thread of
// its own; only peers of the same user are heard.
class InstanceGuard {
 public:
  virtual ~InstanceGuard() = default;
  virtual void listen(std::function<void(InstanceMessage)> on_message) = 0;
  // Gives up the place before the process runs another program in its
  // stead: the socket goes, later starts are no longer heard, the lock is
  // free for the next claim.
  virtual void release() = 0;
};

struct HandedOver {};

using InstanceClaim = std::variant<std::unique_ptr<InstanceGuard>, HandedOver>;

// The folder both live in: $XDG_RUNTIME_DIR/palvorin, else "palvorin-<uid>"
// in the temporary folder ($TMPDIR, else /tmp), or, when another user has
// taken that name, "palvorin" in the user's cache folder ($XDG_CACHE_HOME,
// else ~/.cache). Created 0700; a folder that is not this user's alone is
// never used.
std::expected<std::filesystem::path, std::string> instance_folder(const Env& env);

// Claims `folder` for this process, or hands `message` to the process that
// holds it. A lock left by a killed process is released by the system; a
// socket it left is replaced.
std::expected<InstanceClaim, std::string> claim_instance(const std::filesystem::path& folder,
                                                         const InstanceMessage& message);

}  // namespace palvorin::platform
