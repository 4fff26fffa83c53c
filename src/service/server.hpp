// What the processing of waiting recordings asks of the service: a dictation's
// text, the segments of one meeting part, a meeting's protocol and the
// protocol template to ask for. The processing reaches the service for these
// only through `Server`; `ApiServer` is its implementation over the service
// client.
//
// The three asynchronous operations are lazy: calling one gives a task that
// does nothing until it is awaited, and dropping it cancels the request. The
// task keeps references to what the caller passed by reference (the Meta, the
// data a TranscribePart points at) and to the ApiServer, so those must
// outlive it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "records/meta.hpp"
#include "records/replies.hpp"
#include "records/settings.hpp"
#include "records/summary.hpp"
#include "service/api.hpp"
#include "service/errors.hpp"
#include "store/secret_store.hpp"

namespace palvorin::service {

// One audio file held in memory for an upload, with the name and media type
// of its form part. `seconds` is the audio's length, which the uploads do not
// send; the processing keeps it for itself.
struct AudioUpload {
  std::string data;
  std::string file_name;
  std::string content_type;
  double seconds = 0;
};

// One meeting part to transcribe. It points at the caller's data (usually the
// recording's Meta), which must outlive the call.
struct TranscribePart {
  std::string_view recording_id;
  std::string_view language;
  std::span<const std::string> words;
  std::span<const std::string> domains;
  double overlap_seconds = 0;  // audio at the part's start that repeats the previous part's end
  std::optional<std::string_view> node;
  std::uint32_t part = 0;
};

// A dictation's cleaned-up text, with the service's literal transcript beside
// it when the service rewrote what was said.
struct DictationText {
  std::string text;
  std::optional<std::string> original;
  bool operator==(const DictationText&) const = default;
};

class Server {
 public:
  virtual ~Server() = default;

  virtual Task<ApiResult<DictationText>> dictate(AudioUpload audio,
                                                 const records::Meta& meta) const = 0;
  virtual Task<ApiResult<std::vector<records::Seg>>> transcribe_meeting_part(
      AudioUpload audio, TranscribePart part) const = 0;
  virtual Task<ApiResult<records::Summary>> summarize_meeting(
      std::string transcript, std::string language, std::string recording_id,
      std::optional<std::string> node, std::optional<std::string> template_id) const = 0;
  // The template to ask for when the recording has none of its own.
  virtual std::optional<std::string> protocol_template() const = 0;
};

// The service's side of the processing of one recording. It owns copies of
// the settings and the team's protocol template as they were when the
// processing started, and refers to the data folder, the client and the
// installation entry, which outlive it. It changes nothing of its own, so
// its operations may run at the same time on any threads.
class ApiServer final : public Server {
 public:
  ApiServer(records::Settings settings, std::optional<std::string> team_template,
            const std::filesystem::path& data_dir, const ApiClient& client,
            const store::SecretEntry& entry)
      : settings(std::move(settings)),
        team_template(std::move(team_template)),
        data_dir(data_dir),
        client(client),
        entry(entry) {}

  // Sends the recording to POST /v1/dictate and cleans up the reply: noise
  // annotations out, the user's word fixes in, and, unless the dictation
  // asked for a rewrite, snippets expanded. The service's literal transcript
  // is kept only beside a real rewrite.
  Task<ApiResult<DictationText>> dictate(AudioUpload audio,
                                         const records::Meta& meta) const override;
  // Sends one meeting part to POST /v1/meeting/transcribe; the segments come
  // back in the reply's order, each text cleaned like a dictation's (never
  // with snippets), none dropped.
  Task<ApiResult<std::vector<records::Seg>>> transcribe_meeting_part(
      AudioUpload audio, TranscribePart part) const override;
  // Asks POST /v1/meeting/summary for the protocol and gives it unchanged.
  Task<ApiResult<records::Summary>> summarize_meeting(
      std::string transcript, std::string language, std::string recording_id,
      std::optional<std::string> node, std::optional<std::string> template_id) const override;
  // The user's own template when set, else the team's (an empty one
  // included), else none.
  std::optional<std::string> protocol_template() const override;

  const records::Settings settings;
  const std::optional<std::string> team_template;
  const std::filesystem::path& data_dir;
  const ApiClient& client;
  // The installation entry whose credentials the requests carry.
  const store::SecretEntry& entry;
};

// The requests of the three operations; `base` is the node or the client's
// base address. The uploads are multipart POSTs with a time-out of 600
// seconds for the whole request, their parts in the order the service
// expects, built anew for each attempt with a fresh copy of the audio; the
// protocol request is a compact JSON POST with 300 seconds.
HttpRequest dictation_request(std::string_view base, const AudioUpload& audio,
                              const records::Meta& meta);
HttpRequest meeting_part_request(std::string_view base, const AudioUpload& audio,
                                 const TranscribePart& part);
// Its body has "lang", "recordingId", "template" (only when given, also when
// empty) and "transcript", in this order.
HttpRequest summary_request(std::string_view base, std::string_view transcript,
                            std::string_view language, std::string_view recording_id,
                            const std::optional<std::string>& template_id);

// An overlap in seconds as the service reads it: two decimals, rounded to the
// nearest, with a point whatever the process's locale ("7.50").
std::string overlap_text(double seconds);

// The service's literal transcript of a dictation reply, kept only for a
// "rewrite" whose original holds something and differs from the text (both
// compared without surrounding white space). Judged on the texts as sent.
std::optional<std::string> kept_original(const records::DictateOut& reply);

// Whether a dictation's text gets its snippets expanded: not when its context
// carries marked text or asked for a finished text, since the service then
// wrote the text itself.
bool expands_snippets(const std::optional<records::ContextFile>& context);

// Snippet expansion with the user's own snippets and the team's from
// team-snippets.json of the data folder, read anew on every call (a missing
// or unreadable file gives none).
std::string expand_snippets(std::string_view text, const records::Snippets& own,
                            const std::filesystem::path& data_dir);

}  // namespace palvorin::service
