// The upload of this computer's finished recordings into the team archive:
// which recordings the archive is to get, the entry document that is sealed
// for each of them, and the run that seals, stores and books them.
//
// The membership record says what the archive already holds (`sent`) and
// what it must get again (`resend`). A run reads it once at its start and
// books each stored item under the entry's lock, in the record as it stands
// then, so that settings and resend marks written meanwhile survive.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "archive/device.hpp"
#include "archive/joining.hpp"
#include "meetings/slack.hpp"
#include "meetings/speakers.hpp"
#include "records/meta.hpp"
#include "service/errors.hpp"
#include "service/runtime.hpp"

namespace palvorin::archive {

inline constexpr std::string_view kPackFailedText = "Konnte nicht verpacken.";
inline constexpr std::string_view kItemsPath = "/v1/archive/items/";

// A recording as the recordings folder lists it: its folder and its Meta.
using Recording = std::pair<std::filesystem::path, records::Meta>;

// The recordings of `listed` that are due for the archive, in the order
// given: done, created at or after `since`, not yet sent or marked for
// another upload, named as a recording folder may be named, and holding
// something: a meeting with a transcript or a protocol, a dictation (only
// when the membership takes dictations) with a text that is not blank.
std::vector<Recording> archive_upload_candidates(const std::vector<Recording>& listed,
                                                 const Device& device);

// The plaintext of the archive item of one recording, with the speakers'
// names put in (never "Ich": the archive has no "me").
nlohmann::json archive_entry_json(const records::Meta& meta, const meetings::SpeakerNames& names);

// Items that the service refused for good, or that could not be packed,
// wait before they are tried again, so that they do not hold back the
// recordings made after them: 15 minutes at first, twice as long after each
// further failure, at most a day. Kept in memory only: a restart tries them
// all again. Used by one run at a time.
class UploadBackoff {
 public:
  static constexpr std::uint64_t kFirstWait = 900000;
  static constexpr std::uint64_t kLongestWait = 86400000;

  bool waiting(std::string_view id, std::uint64_t now) const;
  void failed(const std::string& id, std::uint64_t now);
  void stored(std::string_view id);

 private:
  struct Wait {
    std::uint64_t until = 0;
    std::uint64_t step = 0;
  };
  std::map<std::string, Wait, std::less<>> waits_;
};

// Announces a meeting stored for the first time at the membership's Slack
// address; whatever happens there is not the run's concern.
using SlackAnnouncer = std::function<service::Task<void>(std::string address, records::Meta meta,
                                                         meetings::SpeakerNames names)>;

// Posts the meeting's short text to the Slack webhook; webhook addresses are
// those under `slack`, and the request runs on `blocking`.
SlackAnnouncer slack_announcer(meetings::SlackSettings slack, asio::any_io_executor blocking);

struct UploadRun {
  std::uint64_t now = 0;  // for the back-off
  UploadBackoff& backoff;
  SlackAnnouncer announce;  // none: no announcements
};

// One run over the recordings in `recordings`: seals and stores every
// candidate, oldest first, and books it in the membership record. Answers
// how many items were stored; 0 without a membership or a usable key. A
// failure of the connection, the sign-in (401 or 403, after the renewal) or
// the server, or one of the membership record, ends the run with that error
// and books no back-off. An item that the service otherwise refuses, or that
// cannot be packed, is left for its back-off and the run
// goes on; the run then answers the first such error after the last item.
// A membership forgotten or handed to another team meanwhile ends the run
// with the count so far.
service::Task<service::ApiResult<std::uint64_t>> upload_archive_items(
    ArchiveAccess access, std::filesystem::path recordings, UploadRun run);

// The background worker's run over the program's recordings in `recordings`
// with the program's membership; false when it failed. Whatever failed is
// not shown: the items simply wait for a later run.
service::Task<bool> upload_archive_step(const core::Core& core, std::filesystem::path recordings,
                                        UploadRun run);

}  // namespace palvorin::archive
