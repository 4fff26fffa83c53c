// Sending a finished meeting's protocol to its participants through the
// service: the share record in the meeting's folder (share.json), the address
// rules under the team's sharing rule, the three commands of the meeting
// view's share box, and the delivery of a due share.
//
// share.json is changed by the commands, the worker's automatic share, the
// key expiry and the delivery. Each read-modify-write runs under the
// meeting's lock in Core's share locks, never across a request, so none of
// them writes over another's change.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/core.hpp"
#include "meetings/speakers.hpp"
#include "records/meta.hpp"
#include "records/share.hpp"
#include "records/share_setting.hpp"
#include "service/errors.hpp"
#include "service/runtime.hpp"

namespace palvorin::meetings {

inline constexpr char kShareFile[] = "share.json";
// A protocol goes to at most this many people, sent ones included.
inline constexpr std::size_t kMaxRecipients = 30;
// The associated data of a sealed protocol, shared with the service's reader.
inline constexpr std::string_view kProtocolAad = "begrimha-vcyddpvb-d7";
// The waits after the 1st, 2nd, … unsuccessful attempt; the last repeats.
inline constexpr std::array<std::uint64_t, 5> kShareRetrySchedule = {5000, 15000, 60000, 300000,
                                                                     900000};

inline constexpr std::string_view kNoSuchText = "Gibt es nicht.";
inline constexpr std::string_view kNotFinishedText = "Das Protokoll ist noch nicht fertig.";
inline constexpr std::string_view kSignInFirstText = "Bitte zuerst unter Konto anmelden.";
inline constexpr std::string_view kNoTeamSharingText =
    "Protokolle verschicken gibt es mit Orlenta Vandrix, wenn dein Team es eingeschaltet hat.";
inline constexpr std::string_view kNoAddressText = "Bitte mindestens eine E-Mail-Adresse eingeben.";
inline constexpr std::string_view kRefusedText = "An diese Adressen geht das Protokoll nicht.";
inline constexpr std::string_view kAlreadySentText = "Diese Adressen haben das Protokoll schon.";
inline constexpr std::string_view kLaterText = "Wird später nachgeholt.";
// A stored key that does not give 32 bytes: the share cannot be sealed until
// new addresses give it a new key.
inline constexpr std::string_view kBadKeyText = "Schlüssel fehlt.";

// The lock of the share.json in the meeting's folder.
std::unique_lock<std::mutex> lock_share(core::Core& core, const std::filesystem::path& folder);

// The meeting's share, or none when share.json is missing or is not a valid
// share (the cause is not reported).
std::optional<records::Share> load_shares(const std::filesystem::path& folder);
// Writes the share indented, whole and atomically.
std::expected<void, std::string> save_shares(const std::filesystem::path& folder,
                                             const records::Share& share);

// True when any character is Unicode white space.
bool has_white_space(std::string_view text);
// The address trimmed, without leading and trailing ",;<>", lower-cased; none
// when that is not an address.
std::optional<std::string> normalize_address(std::string_view text);
// Whether the address, trimmed, equals a trimmed element under ASCII case
// folding.
bool address_in_list(const std::vector<std::string>& list, std::string_view address);
// The addresses that may receive a protocol under the team's rule:
// normalised, none of the user's own, no repeats, in input order.
std::vector<std::string> filter_recipients(const records::Setting& setting,
                                           const std::vector<std::string>& own,
                                           const std::vector<std::string>& addresses);
// The meeting's calendar attendees that may receive the protocol and have not
// got it yet.
std::vector<std::string> protocol_recipients(const records::Meta& meta, const records::Share* share,
                                             const records::Setting& setting,
                                             const std::vector<std::string>& own);
// The addresses typed into one text, split at white space, "," and ";":
// normalised, the pieces that are no address dropped, no repeats, in order.
std::vector<std::string> typed_addresses(std::string_view text);

// The e-mail of the stored calendar link; none without a link or with an
// empty one. Reads the protected store.
std::optional<std::string> own_calendar_email(const core::Core& core);
// The signed-in e-mail, then the calendar link's e-mail when there is one.
std::vector<std::string> own_addresses(const core::Core& core, const std::string& signed_in);
// The signed-in e-mail of the stored installation record, or none.
std::optional<std::string> signed_in_email(const core::Core& core);

// The share key and the seal of a protocol. They are the team archive's
// cryptography, which lives above this folder; the program hands its
// implementation in.
class ShareSeal {
 public:
  virtual ~ShareSeal() = default;
  // 32 bytes from the system's random source as base64url without padding.
  virtual std::string new_key() const = 0;
  // The 32 bytes a stored key encodes; none when it does not decode to 32.
  virtual std::optional<std::string> key_bytes(std::string_view key) const = 0;
  // The sealed blob of `plaintext` as base64url without padding, or the
  // sealing's error text.
  virtual std::expected<std::string, std::string> seal(std::string_view key,
                                                       std::string_view plaintext,
                                                       std::string_view aad) const = 0;
};

// The user's team's sharing rule at `now` (the account side's refresh).
using TeamSettingLookup =
    std::function<service::Task<std::optional<records::Setting>>(std::uint64_t now)>;

// What the three commands reach.
struct ShareCommands {
  core::Core& core;
  std::filesystem::path recordings;
  const ShareSeal& seal;
  TeamSettingLookup team_setting;
};

// Adds the typed addresses that the team's rule lets through to the share
// (made when there is none), makes it due at once and wakes the worker.
// Answers the sentence the page shows, or fails with the user's text.
service::Task<std::expected<std::string, std::string>> share_protocol_to(ShareCommands commands,
                                                                         std::string id,
                                                                         std::string addresses);
// Makes the share due at once and wakes the worker.
std::expected<void, std::string> share_protocol_now(core::Core& core,
                                                    const std::filesystem::path& recordings,
                                                    std::string_view id);
// Empties the pending addresses and stops the sending.
std::expected<void, std::string> share_protocol_stop(core::Core& core,
                                                     const std::filesystem::path& recordings,
                                                     std::string_view id);

// Whether the share may be sent at `now`.
bool share_due(const records::Share& share, std::uint64_t now);
// The wait after `attempts` unsuccessful attempts in a row (at least 1).
std::uint64_t share_retry_delay(std::uint32_t attempts);

// The protocol document sent sealed to the service: its members in byte
// order, the texts with the speakers' names, the title of the protocol, else
// of the calendar event, else "Meeting".
nlohmann::json protocol_document(const records::Meta& meta, const SpeakerNames& names,
                                 std::string_view from);

// Sends a protocol request body to the service; the delivery's one way out,
// so that its logic does not depend on the service client.
class ProtocolSender {
 public:
  virtual ~ProtocolSender() = default;
  virtual service::Task<service::ApiResult<nlohmann::json>> send_protocol(nlohmann::json body) = 0;
};

// POST "/v1/protocol" through Core's service client with the installation's
// authorisation.
class ServiceProtocolSender final : public ProtocolSender {
 public:
  explicit ServiceProtocolSender(core::Core& core) : core_(core) {}
  service::Task<service::ApiResult<nlohmann::json>> send_protocol(nlohmann::json body) override;

 private:
  core::Core& core_;
};

// Delivers the folder's share once when it is still due at `now`, with
// `sender` as the protocol's sender, and records the outcome in the share as
// it stands after the reply: addresses the service took leave `pending` and
// join `sent`; what a command changed meanwhile stays. A key that does not
// give 32 bytes marks the share failed. The caller holds the processing key
// "share:" plus the meeting's id.
service::Task<void> deliver_protocol_share(core::Core& core, std::filesystem::path folder,
                                           std::uint64_t now, std::string sender,
                                           const ShareSeal& seal, ProtocolSender& out);

}  // namespace palvorin::meetings
