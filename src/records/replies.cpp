/*
 * Turns service reply bodies into records through the shared JSON reader. The parse functions pass
 * the reader's error text on to the caller. error_body_message and the two read functions swallow
 * it instead and fall back to a fixed text or an empty record, so their callers have no failure to
 * handle.
 */
#include "records/replies.hpp"

#include <cstdint>

namespace palvorin::records {

std::expected<Created, std::string> parse_created(std::string_view body) { return from_json_text<Created>(body); }

std::expected<MessageBody, std::string> parse_error_body(std::string_view body) {
  return from_json_text<MessageBody>(body);
}

std::expected<ErrorCodeBody, std::string> parse_error_code_body(std::string_view body) {
  return from_json_text<ErrorCodeBody>(body);
}

std::expected<TranscribeOut, std::string> parse_transcribe_out(std::string_view body) {
  return from_json_text<TranscribeOut>(body);
}

std::expected<DictateOut, std::string> parse_dictate_out(std::string_view body) {
  return from_json_text<DictateOut>(body);
}

std::string error_body_message(std::string_view body) {
  auto parsed = parse_error_body(body);
  if (parsed && parsed->message) return std::move(*parsed->message);
  return std::string(kServiceUnavailable);
}

ErrorCodeBody read_error_code_body(std::string_view body) {
  auto parsed = parse_error_code_body(body);
  if (!parsed) return {};
  // Only the message is dropped; an error code beside a blank message survives.
  if (parsed->message && !has_non_space(*parsed->message)) parsed->message.reset();
  return std::move(*parsed);
}

SupportReply read_support_reply(std::string_view body) {
  // Only the object form counts; the record reader would also take an array.
  const auto first = body.find_first_not_of(" \t\r\n");
  // The npos test must come first, since an empty or blank body has no character to index.
  if (first == std::string_view::npos || body[first] != '{') return {};
  return from_json_text<SupportReply>(body).value_or(SupportReply{});
}

namespace {

// The White_Space characters of Unicode.
bool is_unicode_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

}  // namespace

bool has_non_space(std::string_view text) {
  // The texts come from the JSON reader and are well-formed UTF-8.
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    std::size_t n = 1;
    std::uint32_t cp = b0;
    // The lead byte gives the length and the top bits: E2 80 89 starts with n = 3, cp = 2, then
    // grows to 0x80 and 0x2009, a space.
    if (b0 >= 0xF0) {
      n = 4, cp = b0 & 0x07;
    } else if (b0 >= 0xE0) {
      n = 3, cp = b0 & 0x0F;
    } else if (b0 >= 0xC0) {
      n = 2, cp = b0 & 0x1F;
    }
    // A sequence cut short counts as text; returning here also keeps the next loop inside the
    // view.
    if (i + n > text.size()) return true;
    for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    if (!is_unicode_space(cp)) return true;
    i += n;
  }
  // Empty text ends here too and so counts as blank.
  return false;
}

}  // namespace palvorin::records
