// The service's replies that the program only reads: the new installation,
// the two forms of the error body, the transcript segments and the replies of
// the dictation and meeting transcription calls. Each is read from a whole
// reply body: one value, then nothing but white space.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/record.hpp"

namespace palvorin::records {

// The reply of the installation request. The token is a credential: it is
// kept only in the protected store.
struct Created {
  std::string installId;
  std::string token;
};

// The error body of the default service.
struct MessageBody {
  std::optional<std::string> message;
};

// The error body of the Swiss node: an error code and an explanation.
struct ErrorCodeBody {
  std::optional<std::string> error;
  std::optional<std::string> message;
};

// The reply to a support request or rating: the ticket the service assigned,
// or a message for the user.
struct SupportReply {
  std::optional<std::string> ticket;
  std::optional<std::string> message;
};

// One transcript segment of a meeting part, as the service labels and times it.
struct Seg {
  std::string speaker;
  double start = 0;
  double end = 0;
  std::string text;
  bool operator==(const Seg&) const = default;
};

// The reply of the meeting transcription call.
struct TranscribeOut {
  std::vector<Seg> segments;
};

// The reply of the dictation call. With kind "rewrite", `original` holds the
// literal transcript of a text the service rewrote.
struct DictateOut {
  std::string text;
  std::optional<std::string> original;
  std::optional<std::string> kind;
};

template <>
struct Record<Created> {
  static constexpr std::string_view name = "Created";
  static constexpr RecordKind kind = RecordKind::RequiresMembers;
  static constexpr auto fields =
      std::tuple{field("installId", &Created::installId), field("token", &Created::token)};
};

template <>
struct Record<MessageBody> {
  static constexpr std::string_view name = "Body";
  static constexpr RecordKind kind = RecordKind::RequiresMembers;
  static constexpr auto fields = std::tuple{field("message", &MessageBody::message)};
};

template <>
struct Record<ErrorCodeBody> {
  static constexpr std::string_view name = "Body";
  static constexpr RecordKind kind = RecordKind::AllDefaults;
  static constexpr auto fields =
      std::tuple{field("error", &ErrorCodeBody::error), field("message", &ErrorCodeBody::message)};
};

template <>
struct Record<SupportReply> {
  static constexpr std::string_view name = "SupportReply";
  static constexpr RecordKind kind = RecordKind::AllDefaults;
  static constexpr auto fields =
      std::tuple{field("ticket", &SupportReply::ticket), field("message", &SupportReply::message)};
};

template <>
struct Record<Seg> {
  static constexpr std::string_view name = "Seg";
  static constexpr RecordKind kind = RecordKind::RequiresMembers;
  static constexpr auto fields = std::tuple{
      field("speaker", &Seg::speaker),
      field("start", &Seg::start),
      field("end", &Seg::end),
      field("text", &Seg::text),
  };
};

template <>
struct Record<TranscribeOut> {
  static constexpr std::string_view name = "Out";
  static constexpr RecordKind kind = RecordKind::RequiresMembers;
  static constexpr auto fields = std::tuple{field("segments", &TranscribeOut::segments)};
};

template <>
struct Record<DictateOut> {
  static constexpr std::string_view name = "Out";
  static constexpr RecordKind kind = RecordKind::RequiresMembers;
  static constexpr auto fields = std::tuple{
      field("text", &DictateOut::text),
      field("original", &DictateOut::original),
      field("kind", &DictateOut::kind),
  };
};

std::expected<Created, std::string> parse_created(std::string_view body);
std::expected<MessageBody, std::string> parse_error_body(std::string_view body);
std::expected<ErrorCodeBody, std::string> parse_error_code_body(std::string_view body);
std::expected<TranscribeOut, std::string> parse_transcribe_out(std::string_view body);
std::expected<DictateOut, std::string> parse_dictate_out(std::string_view body);

// The text shown for an error reply of the default service whose body has no
// usable message.
inline constexpr std::string_view kServiceUnavailable = "Ridorur-Izazid gerade nicht erreichbar.";

// The message of a default-service error body: "message" unchanged (also when
// empty), or kServiceUnavailable when the body is unreadable, not a Body, or
// has no message.
std::string error_body_message(std::string_view body);

// A Swiss-node error body as its reader uses it: a body that cannot be read
// counts as one with neither member, and a message that is only white space
// (in the Unicode sense) counts as absent. A message that counts is kept
// untrimmed.
ErrorCodeBody read_error_code_body(std::string_view body);

// A support reply as its reader uses it: a body that is not one JSON object
// of that form (not JSON, an array, a member of another type or given twice)
// counts as an object without members.
SupportReply read_support_reply(std::string_view body);

// Whether `text` holds anything but Unicode white space.
bool has_non_space(std::string_view text);

}  // namespace palvorin::records
