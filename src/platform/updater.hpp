// The program's self-update: asking the update feed, comparing its version
// with the running one, downloading the offered executable with its
// signature checked before any byte is kept, and putting it in place of the
// program.
//
// The feed is a JSON document: "version", optional "notes" and "pub_date",
// and either "platforms" (an object whose member kUpdatePlatform holds "url"
// and "signature") or "url" and "signature" at its top level; the platform's
// own entry wins. "signature" is the base64 of a minisign signature file,
// checked against the public key given at build (minisign.hpp), whose
// trusted comment names the offered version and this platform.
//
// The methods block the calling thread (run them on a blocking pool) and may
// be called from any thread; every failure is a value with a German text for
// standard error.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/env.hpp"

namespace palvorin::platform {

// What the feed's address says in place of "{{target}}", and the member of
// "platforms" that holds this build's executable.
inline constexpr std::string_view kUpdateTarget = "linux";
#if defined(__x86_64__)
inline constexpr std::string_view kUpdatePlatform = "linux-x86_64";
#elif defined(__aarch64__)
inline constexpr std::string_view kUpdatePlatform = "linux-aarch64";
#else
#error "no update platform name for this machine"
#endif

// The trusted comment that every update's signature carries: the program's
// name, the version exactly as the feed offers it and kUpdatePlatform, one
// space apart ("palvorin 1.3.11 linux-x86_64"). Being signed, it ties the
// file to that version and machine, so that a feed cannot pass an older
// signed build off as a newer one, or one for another platform.
std::string update_trusted_comment(std::string_view version);

// Overrides the built-in feed address at run time (tests and test desktops).
inline constexpr std::string_view kUpdateFeedVariable = "PALVORIN_UPDATE_FEED";

// How long the updater waits on the network, and how much it takes.
struct UpdateLimits {
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(15)};
  // The whole feed request.
  std::chrono::milliseconds feed_timeout{std::chrono::seconds(30)};
  std::size_t max_feed_bytes = 1024 * 1024;
  // A download slower than this many bytes a second for `stall_time` ends.
  long stall_bytes_per_second = 1024;
  std::chrono::seconds stall_time{60};
  std::size_t max_download_bytes = 512 * 1024 * 1024;
};

struct UpdaterSettings {
  // The one feed address, "{{target}}" already replaced (update_feed_address).
  std::string feed;
  // The base64 of a minisign public-key file (152 characters).
  std::string public_key;
  // The running version; only a strictly newer one is offered.
  std::string current_version;
  // The executable that an installation replaces (ProgramImage::executable).
  std::filesystem::path program;
  UpdateLimits limits{};
};

// A newer version as the feed offers it.
struct UpdateOffer {
  std::string version;  // as the feed writes it
  std::string notes;
  std::string pub_date;
  std::string url;        // the signed executable
  std::string signature;  // base64 of its minisign signature file
  bool operator==(const UpdateOffer&) const = default;
};

class Updater {
 public:
  virtual ~Updater() = default;
  // Asks the feed: none when it offers nothing newer than the running version.
  virtual std::expected<std::optional<UpdateOffer>, std::string> check() = 0;
  // The offered executable, its signature checked against the public key,
  // its trusted comment naming the offered version and this platform
  // (update_trusted_comment) and the file an executable of this machine
  // (check_executable): what would be refused at installation is never
  // given.
  virtual std::expected<std::string, std::string> download(const UpdateOffer& offer) = 0;
  // Puts `bytes` in place of the program file. The running process goes on
  // with the old image; it ends or restarts afterwards (restart.hpp).
  virtual std::expected<void, std::string> install(const UpdateOffer& offer,
                                                   std::string_view bytes) = 0;
};

// Builds an updater; fails on a feed address the address rule refuses or a
// public key that does not parse. The real one is make_updater; tests give
// a fake.
using UpdaterFactory =
    std::function<std::expected<std::unique_ptr<Updater>, std::string>(const UpdaterSettings&)>;

// The updater over the network and the file system of this computer.
std::expected<std::unique_ptr<Updater>, std::string> make_updater(const UpdaterSettings& settings);

// The address rule of the feed and of every download: https, or plain http
// to a loopback host (127.0.0.0/8, ::1, localhost) for tests. Anything else
// is refused before a request is made.
bool update_address_allowed(std::string_view url);

// The feed address to use: kUpdateFeedVariable when it is set, else
// `built_in`, with every "{{target}}" replaced by kUpdateTarget. An override
// that the address rule refuses is an error, never a fall-back to the
// built-in address.
std::expected<std::string, std::string> update_feed_address(const Env& env,
                                                            std::string_view built_in);

// Versions as the feed and the program write them: MAJOR.MINOR.PATCH with
// an optional pre-release ("-rc.1") and build part ("+abc"), an optional
// leading "v". Compared by semantic-version precedence.
struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;  // the pre-release identifiers
};
std::optional<Version> parse_version(std::string_view text);
// True when `offered` comes strictly after `running`.
bool newer_version(const Version& offered, const Version& running);

// What the feed offers for this platform, whatever its version; an error
// names what is missing or malformed.
std::expected<UpdateOffer, std::string> parse_update_feed(std::string_view json);

// Whether `bytes` look like an executable of this machine: ELF magic, 64-bit,
// this byte order, an executable or shared-object file for this machine type.
std::expected<void, std::string> check_executable(std::string_view bytes);

}  // namespace palvorin::platform
