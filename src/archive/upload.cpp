/*
 * Uploads finished recordings as sealed entries. start_run picks the candidates, pack builds and
 * seals the JSON of one of them, the run sends it with a PUT, and book then enters it in the
 * membership record. Files and sealing are handled on the blocking pool, one item at a time, and
 * the coroutine waits for each step. The run's working copy of the membership is replaced after
 * each booking, so settings changed meanwhile apply from the next item on. The back-off lives
 * outside the run, which is how a later run knows which items to pass over.
 */
#include "archive/upload.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <optional>

#include <openssl/crypto.h>

#include "archive/crypto.hpp"
#include "audio/segments.hpp"
#include "base/text.hpp"
#include "service/token.hpp"

namespace palvorin::archive {

namespace fs = std::filesystem;
using nlohmann::json;
using records::RecordingKind;
using records::RecordingState;

namespace {

constexpr std::size_t kDictationTitleChars = 60;

bool contains(const std::vector<std::string>& ids, std::string_view id) {
  return std::ranges::find(ids, id) != ids.end();
}

bool is_meeting(const records::Meta& meta) {
  return meta.kind == RecordingKind::Meeting;
}

std::string_view kind_text(const records::Meta& meta) {
  return is_meeting(meta) ? "meeting" : "dictation";
}

bool blank(std::string_view text) {
  return base::trim_white_space(text).empty();
}

// Seconds as JSON; the archive's readers take a time that is no number as
// missing.
json seconds(double s) {
  return std::isfinite(s) ? json(s) : json(nullptr);
}

// Names replace the speaker labels in the protocol's texts and in each line's `speaker`, while the
// spoken text goes in unchanged. A missing protocol is written as null, and `sections` appears
// only when there are some.
json meeting_entry(const records::Meta& meta, const meetings::SpeakerNames& names) {
  const std::optional<std::string> nobody;
  auto named = [&](std::string_view text) {
    return meetings::replace_speaker_labels(text, nobody, names);
  };
  auto named_list = [&](const std::vector<std::string>& texts) {
    json out = json::array();
    for (const auto& t : texts) out.push_back(named(t));
    return out;
  };

  json lines = json::array();
  for (const auto& line : meta.lines) {
    lines.push_back({{"end", seconds(line.end)},
                     {"speaker", meetings::speaker_display_name(line.speaker, nobody, names)},
                     {"start", seconds(line.start)},
                     {"text", line.text}});
  }

  json summary = nullptr;
  std::string title;
  if (meta.summary) {
    const records::Summary& s = *meta.summary;
    summary = {{"decisions", named_list(s.decisions)},
               {"questions", named_list(s.questions)},
               {"summary", named(s.summary)},
               {"title", named(s.title)},
               {"todos", named_list(s.todos)}};
    if (!s.sections.empty()) {
      json sections = json::array();
      for (const auto& section : s.sections)
        sections.push_back({{"items", named_list(section.items)}, {"title", named(section.title)}});
      summary["sections"] = std::move(sections);
    }
    title = std::string(base::trim_white_space(named(s.title)));
  }
  // This covers a meeting without a protocol as well as a protocol title of nothing but white
  // space.
  if (title.empty()) title = "Meeting";

  return {{"endedAt", meta.endedAt ? json(*meta.endedAt) : json(nullptr)},
          {"kind", "meeting"},
          {"language", meta.language},
          {"lines", std::move(lines)},
          {"startedAt", meta.createdAt},
          {"summary", std::move(summary)},
          {"title", std::move(title)},
          {"v", 1}};
}

// The parts are joined with single spaces before the cut, so the limit of 60 applies to the joined
// text. A text without parts leaves the title empty and gives "Diktat".
std::string dictation_title(std::string_view text) {
  std::string joined;
  for (const auto& part : base::collect_text_parts(text)) {
    if (!joined.empty()) joined += ' ';
    joined += part;
  }
  std::string title = base::truncate_chars(joined, kDictationTitleChars);
  return title.empty() ? "Diktat" : title;
}

json dictation_entry(const records::Meta& meta) {
  const std::string text = meta.text.value_or("");
  return {{"kind", "dictation"},
          {"language", meta.language},
          {"original", meta.original ? json(*meta.original) : json(nullptr)},
          {"startedAt", meta.createdAt},
          {"text", text},
          {"title", dictation_title(text)},
          {"v", 1}};
}

// The compact text of the entry document; none when it cannot be written
// (a text that is not UTF-8).
std::optional<std::string> entry_text(const records::Meta& meta,
                                      const meetings::SpeakerNames& names) {
  try {
    // dump() throws on invalid UTF-8. Caught here, it becomes a pack failure of this one item
    // instead of an exception that ends the run.
    return archive_entry_json(meta, names).dump();
  } catch (const json::exception&) {
    return std::nullopt;
  }
}

// The start of a run: the membership, its key and the due recordings, oldest
// first (equal times in the listing's order).
struct Start {
  // The membership as it was when the run began; pack takes the team id from here, while the
  // upload loop follows later changes in a copy of its own.
  Device device;
  ArchiveKey key{};
  std::vector<Recording> candidates;
};

std::optional<Start> start_run(const store::SecretEntry& entry, const fs::path& recordings) {
  auto device = read_archive_settings(entry);
  if (!device) return std::nullopt;
  auto key = load_archive_key(*device);
  if (!key) return std::nullopt;
  auto candidates = archive_upload_candidates(audio::list_recordings(recordings), *device);
  std::ranges::stable_sort(candidates, {}, [](const Recording& r) { return r.second.createdAt; });
  return Start{std::move(*device), *key, std::move(candidates)};
}

// One item ready to go: the names it was made with and its sealed entry.
struct Packed {
  // Names and text are kept after sealing so that book can compare them with what the folder holds
  // once the upload is over.
  meetings::SpeakerNames names;
  std::string text;
  std::string sealed;
};

std::expected<Packed, service::ApiError> pack(const Recording& recording, const Start& start) {
  const auto& [folder, meta] = recording;
  Packed out;
  out.names = meetings::speaker_names(folder);
  auto text = entry_text(meta, out.names);
  if (!text) return std::unexpected(service::ApiError::temporary(kPackFailedText));
  out.text = std::move(*text);
  // The associated data ties the sealed entry to its purpose, team, recording id and kind. GCM
  // authenticates it, so the entry does not open under another id or as the other kind.
  auto sealed =
      aes_gcm_seal(key_bytes(start.key), out.text,
                   archive_aad({kPurposeItem, start.device.teamId, meta.id, kind_text(meta)}));
  if (!sealed) return std::unexpected(service::ApiError::temporary(sealed.error()));
  out.sealed = std::move(*sealed);
  return out;
}

json item_body(const Packed& packed, const Device& device, const records::Meta& meta,
               bool replace) {
  // A dictation goes out with `share` false whatever the membership says about meetings, and
  // `replace` is left out rather than sent as false.
  json body = {{"data", base64url_encode(packed.sealed)},
               {"keyId", device.keyId},
               {"kind", kind_text(meta)},
               {"share", is_meeting(meta) && device.shareMeetings}};
  if (replace) body["replace"] = true;
  return body;
}

// How booking a stored item ended.
enum class Booked { Saved, MembershipChanged };

// Books a stored item in the record as it stands now. The item stays marked
// for another upload when what the archive got is no longer the recording's
// current form: its names or its meta.json changed during the upload.
//
// The recording is compared under the entry's lock: a rename or a rewrite
// changes its files first and then marks the item under the same lock, so
// a change either shows here or finds the item already in `sent`.
std::expected<Booked, std::string> book(const store::SecretEntry& entry, Device& working,
                                        const Recording& recording, const Packed& packed) {
  const auto& [folder, meta] = recording;
  std::lock_guard lock(entry.lock());
  const auto names_now = meetings::speaker_names(folder);
  // If the meta can no longer be read or written as JSON, this stays none and the names alone
  // decide whether the item is outdated.
  std::optional<std::string> text_now;
  if (auto meta_now = records::read_meta(folder)) text_now = entry_text(*meta_now, names_now);
  const bool outdated = names_now != packed.names || (text_now && *text_now != packed.text);

  // The record is read afresh because settings, resend marks or the team may have changed during
  // the upload; saving `working` instead would undo them.
  auto device = read_archive_settings(entry);
  if (!device || device->teamId != working.teamId) return Booked::MembershipChanged;
  if (!contains(device->sent, meta.id)) device->sent.push_back(meta.id);
  // An outdated item ends up in both lists, which makes it a candidate again and its next upload a
  // replacement.
  if (outdated) {
    if (!contains(device->resend, meta.id)) device->resend.push_back(meta.id);
  } else {
    std::erase(device->resend, meta.id);
  }
  if (auto saved = save_team_record(entry, *device); !saved) return std::unexpected(saved.error());
  // This writes the run's own copy from a pool thread; the run is suspended until book returns, so
  // nothing reads it meanwhile.
  working = std::move(*device);
  return Booked::Saved;
}

}  // namespace

std::vector<Recording> archive_upload_candidates(const std::vector<Recording>& listed,
                                                 const Device& device) {
  std::vector<Recording> out;
  for (const auto& recording : listed) {
    const records::Meta& meta = recording.second;
    if (meta.state != RecordingState::Done || meta.createdAt < device.since) continue;
    // An id in neither list is due, one only in `sent` is finished, and one in both is due again.
    if (contains(device.sent, meta.id) && !contains(device.resend, meta.id)) continue;
    // The id goes into the request's path.
    if (!audio::is_recording_name(meta.id)) continue;
    const bool holds_something = is_meeting(meta)
                                     ? (!meta.lines.empty() || meta.summary.has_value())
                                     : (device.dictations && meta.text && !blank(*meta.text));
    if (holds_something) out.push_back(recording);
  }
  return out;
}

json archive_entry_json(const records::Meta& meta, const meetings::SpeakerNames& names) {
  return is_meeting(meta) ? meeting_entry(meta, names) : dictation_entry(meta);
}

SlackAnnouncer slack_announcer(meetings::SlackSettings slack, asio::any_io_executor blocking) {
  return [slack = std::move(slack), blocking = std::move(blocking)](
             std::string address, records::Meta meta, meetings::SpeakerNames names) {
    return meetings::post_meeting_to_slack(slack, blocking, std::move(address), std::move(meta),
                                           std::move(names));
  };
}

bool UploadBackoff::waiting(std::string_view id, std::uint64_t now) const {
  const auto it = waits_.find(id);
  // The wait is over as soon as `now` reaches `until`.
  return it != waits_.end() && now < it->second.until;
}

void UploadBackoff::failed(const std::string& id, std::uint64_t now) {
  Wait& wait = waits_[id];
  // A new entry has step 0 and gets 900000 ms. Further failures double it to 1800000, 3600000 and
  // so on up to 57600000 at the seventh; the eighth would give 115200000 and is held at 86400000.
  wait.step = wait.step == 0 ? kFirstWait : std::min(wait.step * 2, kLongestWait);
  wait.until = now + wait.step;
}

void UploadBackoff::stored(std::string_view id) {
  // Erasing the entry also forgets its step, so a later failure starts at 15 minutes again.
  if (const auto it = waits_.find(id); it != waits_.end()) waits_.erase(it);
}

service::Task<service::ApiResult<std::uint64_t>> upload_archive_items(ArchiveAccess access,
                                                                      fs::path recordings,
                                                                      UploadRun run) {
  const store::SecretEntry& entry = access.membership;
  const auto& pool = access.api.blocking();

  // The lambdas given to the pool capture locals by reference. That holds only because each task
  // is awaited before those locals go out of scope.
  auto starting = service::run_blocking(
      pool, [&](service::CancelFlag&) { return start_run(entry, recordings); });
  std::optional<Start> start = co_await std::move(starting);
  if (!start) co_return 0;
  // The key leaves memory with the run.
  struct WipeKey {
    ArchiveKey& key;
    // A destructor does the wiping because the run has several exits. `start` is declared earlier
    // and is therefore destroyed later, so the key still exists at this point.
    ~WipeKey() { OPENSSL_cleanse(key.data(), key.size()); }
  } wipe{start->key};

  // Starts as the snapshot and follows the record after each booking. `replace`, the sharing
  // choice and the Slack address come from here.
  Device working = start->device;
  std::uint64_t count = 0;
  std::optional<service::ApiError> first_skipped;
  // Every skipped item gets its own back-off, but only the first error is kept for the run's
  // answer.
  auto skip = [&](const std::string& id, service::ApiError error) {
    run.backoff.failed(id, run.now);
    if (!first_skipped) first_skipped = std::move(error);
  };

  for (const Recording& recording : start->candidates) {
    const records::Meta& meta = recording.second;
    // An item still waiting is passed over silently: it adds no error and its wait is not
    // extended.
    if (run.backoff.waiting(meta.id, run.now)) continue;

    auto packing =
        service::run_blocking(pool, [&](service::CancelFlag&) { return pack(recording, *start); });
    std::expected<Packed, service::ApiError> packed = co_await std::move(packing);
    if (!packed) {
      skip(meta.id, std::move(packed.error()));
      continue;
    }

    // This is read before the booking puts the id into `sent`. It also decides below whether a
    // meeting is announced.
    const bool replace = contains(working.sent, meta.id);
    auto putting = service::send_authorized(
        access.api, access.install,
        service::json_request(access.api, "PUT", std::string(kItemsPath) + meta.id,
                              item_body(*packed, working, meta, replace)),
        std::string(service::kNoConnection), service::ReloginCheck::Off);
    service::ApiResult<service::AuthorizedReply> sent = co_await std::move(putting);
    if (!sent) co_return std::unexpected(std::move(sent.error()));
    // Refused sign-in, even after the renewal: every further item would be
    // refused the same way, and none of them is to blame.
    if (sent->reply.status == 401 || sent->reply.status == 403)
      co_return std::unexpected(service::read_api_error(sent->reply));
    service::ApiResult<service::JsonReply> put = service::json_reply(std::move(*sent));
    if (!put) {
      // There are three outcomes: an error other than a rejection ends the run, a rejected first
      // upload gets its back-off, and a rejected replacement falls through and is booked like a
      // stored item.
      const bool refused = put.error().kind == service::ApiErrorKind::Rejected;
      // A refused replacement: the service holds the item already.
      if (!(refused && replace)) {
        if (!refused) co_return std::unexpected(std::move(put.error()));
        skip(meta.id, std::move(put.error()));
        continue;
      }
    }

    if (!replace && is_meeting(meta) && !working.slackUrl.empty() && run.announce) {
      auto announcing = run.announce(working.slackUrl, meta, packed->names);
      co_await std::move(announcing);
    }

    auto booking = service::run_blocking(
        pool, [&](service::CancelFlag&) { return book(entry, working, recording, *packed); });
    std::expected<Booked, std::string> booked = co_await std::move(booking);
    if (!booked) co_return std::unexpected(service::ApiError::temporary(booked.error()));
    // The current item is left out of the count because no record has booked it.
    if (*booked == Booked::MembershipChanged) co_return count;
    run.backoff.stored(meta.id);
    ++count;
  }
  // Items stored earlier in the run are booked all the same; the error only takes the place of
  // their count.
  if (first_skipped) co_return std::unexpected(std::move(*first_skipped));
  co_return count;
}

service::Task<bool> upload_archive_step(const core::Core& core, fs::path recordings,
                                        UploadRun run) {
  // `core` is a reference, and the access made from it refers to Core's client and entry, so Core
  // must outlive the run.
  auto uploading =
      upload_archive_items(app_archive_access(core), std::move(recordings), std::move(run));
  const service::ApiResult<std::uint64_t> uploaded = co_await std::move(uploading);
  co_return uploaded.has_value();
}

}  // namespace palvorin::archive
