/*
 * Picks the tone and trims the selected text for a dictation's context.
 */
#include "dictation/context_rules.hpp"

#include "base/text.hpp"

namespace palvorin::dictation {

std::optional<std::string> default_tone_for_kind(std::string_view tone_setting, std::string_view kind) {
  // An explicit tone beats the kind: "casual" stays casual in a mail field.
  if (tone_setting == "casual" || tone_setting == "formal") return std::string(tone_setting);
  if (kind == "chat") return "casual";
  if (kind == "mail") return "formal";
  return std::nullopt;
}

std::optional<std::string> cut_context_text(std::string_view text) {
  // Trimmed before cutting, so leading blanks use up none of the limit.
  const std::string_view trimmed = base::trim_white_space(text);
  if (trimmed.empty()) return std::nullopt;
  return base::truncate_chars(trimmed, kMaxContextChars);
}

}  // namespace palvorin::dictation
