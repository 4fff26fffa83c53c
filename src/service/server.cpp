#include "service/server.hpp"

#include <charconv>

#include "base/text.hpp"
#include "records/json.hpp"
#include "service/endpoints.hpp"
#include "service/snippets.hpp"
#include "service/text_cleanup.hpp"
#include "service/token.hpp"
#include "store/record_files.hpp"

namespace palvorin::service {

namespace {

using records::Meta;

// A text part of a form: no file name, no content type.
FormPart text_part(std::string name, std::string data) {
  return FormPart{std::move(name), std::move(data), std::nullopt, std::nullopt};
}

FormPart audio_part(const AudioUpload& audio) {
  return FormPart{"audio", audio.data, audio.file_name, audio.content_type};
}

std::string_view without_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

// The clean-up that every transcribed text gets: annotations of non-speech
// out, then the user's word fixes.
std::string clean_text(std::string_view text, const std::vector<FixupPair>& fixups) {
  return service::apply_fixups(service::strip_noise_annotations(text), fixups);
}

HttpRequest upload_request(std::string_view base, std::string_view path,
                           std::vector<FormPart> form) {
  HttpRequest request{.method = "POST", .url = std::string(base) + std::string(path)};
  request.form = std::move(form);
  request.timeout = kUploadTimeout;
  return request;
}

// Where a processing call goes and what a missing reply is called there.
struct ProcessingTarget {
  std::string base;           // no trailing "/"
  std::string no_connection;  // the message of every missing or unreadable reply
  bool node_used = false;     // the recording's node, whose errors read differently
};

// The recording's node without white space around it and without trailing
// "/" (an empty result stays: the request then fails as one to an invalid
// address), else the client's base address.
ProcessingTarget processing_target(const ApiClient& client, std::optional<std::string_view> node) {
  if (!node) return {client.base_url(), std::string(kNoConnection), false};
  std::string_view base = without_trailing_slashes(base::trim_white_space(*node));
  return {std::string(base), std::string(kNoSwissConnection), true};
}

template <class T>
using ReplyParser = std::expected<T, std::string> (*)(std::string_view body);

// Sends with the installation's credentials and the relogin check on (a
// pending relogin ends the call before anything is sent), then reads the
// reply: a status outside 2xx becomes swiss_error_text (node) or
// read_api_error (client's base); a 2xx body that broke off or does not
// parse is kind 1 with the no-connection text.
template <class T>
Task<ApiResult<T>> send_processing(const ApiClient& client, const store::SecretEntry& entry,
                                   const ProcessingTarget& target, RequestMaker make_request,
                                   ReplyParser<T> parse) {
  auto sending = send_authorized(client, entry, std::move(make_request), target.no_connection,
                                 ReloginCheck::On);
  ApiResult<AuthorizedReply> sent = co_await std::move(sending);
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  const HttpResponse& reply = sent->reply;
  if (!is_success(reply.status))
    co_return std::unexpected(target.node_used ? swiss_error_text(reply) : read_api_error(reply));
  std::optional<std::string_view> body = read_body_bytes(reply);
  if (!body) co_return std::unexpected(ApiError::temporary(target.no_connection));
  std::expected<T, std::string> parsed = parse(*body);
  if (!parsed) co_return std::unexpected(ApiError::temporary(target.no_connection));
  co_return std::move(*parsed);
}

}  // namespace

// ------------------------------------------------------------ dictation

HttpRequest dictation_request(std::string_view base, const AudioUpload& audio, const Meta& meta) {
  std::vector<FormPart> form;
  form.push_back(audio_part(audio));
  form.push_back(text_part("lang", meta.language));
  form.push_back(text_part("style", meta.smooth ? "clean" : "raw"));
  form.push_back(text_part("words", records::json_str_list(meta.words)));
  form.push_back(text_part("domains", records::json_str_list(meta.domains)));
  if (!meta.id.empty()) form.push_back(text_part("recordingId", meta.id));
  if (meta.context)
    form.push_back(text_part("context", records::context_service_json(*meta.context)));
  return upload_request(base, "/v1/dictate", std::move(form));
}

std::optional<std::string> kept_original(const records::DictateOut& reply) {
  if (reply.kind != "rewrite" || !reply.original) return std::nullopt;
  std::string_view original = base::trim_white_space(*reply.original);
  if (original.empty() || original == base::trim_white_space(reply.text)) return std::nullopt;
  return reply.original;
}

bool expands_snippets(const std::optional<records::ContextFile>& context) {
  return !context || (!context->material && !context->formulate);
}

std::string expand_snippets(std::string_view text, const records::Snippets& own,
                            const std::filesystem::path& data_dir) {
  return service::expand_snippets(text, own, store::load_team_snippets(data_dir));
}

Task<ApiResult<DictationText>> ApiServer::dictate(AudioUpload audio, const Meta& meta) const {
  const ProcessingTarget target = processing_target(client, meta.node);
  RequestMaker make = [&base = target.base, audio = std::move(audio), &meta] {
    return dictation_request(base, audio, meta);
  };
  auto sending =
      send_processing(client, entry, target, std::move(make), &records::parse_dictate_out);
  ApiResult<records::DictateOut> reply = co_await std::move(sending);
  if (!reply) co_return std::unexpected(std::move(reply.error()));

  const auto fixups = service::parse_fixups(settings.fixups);
  std::optional<std::string> original = kept_original(*reply);
  if (original) {
    *original = clean_text(*original, fixups);
    if (base::trim_white_space(*original).empty()) original.reset();
  }
  std::string text = clean_text(reply->text, fixups);
  if (expands_snippets(meta.context)) {
    // team-snippets.json is read on the blocking pool, afresh for every
    // dictation: the feature lookup may have replaced it meanwhile.
    auto expanding = run_blocking(client.blocking(), [&](CancelFlag&) {
      return expand_snippets(text, settings.snippets, data_dir);
    });
    text = co_await std::move(expanding);
  }
  co_return DictationText{std::move(text), std::move(original)};
}

// ------------------------------------------------------------ meeting parts

std::string overlap_text(double seconds) { return records::fixed_decimals(seconds, 2); }

HttpRequest meeting_part_request(std::string_view base, const AudioUpload& audio,
                                 const TranscribePart& part) {
  auto list = [](std::span<const std::string> items) {
    return records::json_str_list(std::vector<std::string>(items.begin(), items.end()));
  };
  std::vector<FormPart> form;
  form.push_back(audio_part(audio));
  form.push_back(text_part("recordingId", std::string(part.recording_id)));
  form.push_back(text_part("batch", std::to_string(part.part)));
  form.push_back(text_part("lang", std::string(part.language)));
  form.push_back(text_part("overlapSeconds", overlap_text(part.overlap_seconds)));
  form.push_back(text_part("words", list(part.words)));
  form.push_back(text_part("domains", list(part.domains)));
  return upload_request(base, "/v1/meeting/transcribe", std::move(form));
}

Task<ApiResult<std::vector<records::Seg>>> ApiServer::transcribe_meeting_part(
    AudioUpload audio, TranscribePart part) const {
  const ProcessingTarget target = processing_target(client, part.node);
  RequestMaker make = [&base = target.base, audio = std::move(audio), part] {
    return meeting_part_request(base, audio, part);
  };
  auto sending =
      send_processing(client, entry, target, std::move(make), &records::parse_transcribe_out);
  ApiResult<records::TranscribeOut> reply = co_await std::move(sending);
  if (!reply) co_return std::unexpected(std::move(reply.error()));

  const auto fixups = service::parse_fixups(settings.fixups);
  for (records::Seg& seg : reply->segments) seg.text = clean_text(seg.text, fixups);
  co_return std::move(reply->segments);
}

// ------------------------------------------------------------ protocol

HttpRequest summary_request(std::string_view base, std::string_view transcript,
                            std::string_view language, std::string_view recording_id,
                            const std::optional<std::string>& template_id) {
  // The members stand in the byte order of their keys.
  records::JsonWriter w(records::Form::Compact);
  w.begin_object();
  w.field_str("lang", language);
  w.field_str("recordingId", recording_id);
  if (template_id) w.field_str("template", *template_id);
  w.field_str("transcript", transcript);
  w.end_object();
  HttpRequest request{.method = "POST", .url = std::string(base) + "/v1/meeting/summary"};
  request.headers.push_back(HttpHeader{"Content-Type", "application/json"});
  request.body = w.take();
  request.timeout = kSummaryTimeout;
  return request;
}

Task<ApiResult<records::Summary>> ApiServer::summarize_meeting(
    std::string transcript, std::string language, std::string recording_id,
    std::optional<std::string> node, std::optional<std::string> template_id) const {
  const ProcessingTarget target = processing_target(client, node);
  // The request is built once; each attempt sends a copy of it.
  RequestMaker make = [request = summary_request(target.base, transcript, language, recording_id,
                                                 template_id)] { return request; };
  transcript = std::string();  // the request holds it now
  auto sending =
      send_processing(client, entry, target, std::move(make), &records::parse_summary_json);
  ApiResult<records::Summary> summary = co_await std::move(sending);
  co_return summary;
}

std::optional<std::string> ApiServer::protocol_template() const {
  if (!settings.meetingTemplate.empty()) return settings.meetingTemplate;
  return team_template;
}

}  // namespace palvorin::service
