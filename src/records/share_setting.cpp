#include "records/share_setting.hpp"

#include "records/json_read.hpp"

namespace palvorin::records {

std::optional<Setting> parse_share_setting(std::string_view team) {
  // Read from the text, not from a parsed value: a parsed value keeps only
  // the last of a member given twice, and a rule given as both "company" and
  // "all" must not count as the wider one.
  bool invited = false;
  std::optional<std::string> protocol;
  bool protocol_twice = false;
  try {
    TextSource src(team);
    if (src.peek() != Token::Object) return std::nullopt;
    src.begin_object();
    while (const auto key = src.next_key()) {
      if (*key == "invited") {
        // An invitation the user has not taken up yet gives no rule.
        invited = src.peek() == Token::Bool ? src.boolean() : (src.skip(), false);
      } else if (*key == "protocol") {
        protocol_twice = protocol.has_value();
        protocol = src.raw();
      } else {
        src.skip();
      }
    }
    src.finish();
  } catch (const JsonFailure&) {
    return std::nullopt;
  }
  if (invited || !protocol || protocol_twice) return std::nullopt;
  auto setting = from_json_text<Setting>(*protocol);
  if (!setting || (setting->to != "company" && setting->to != "all")) return std::nullopt;
  return std::move(*setting);
}

}  // namespace palvorin::records
