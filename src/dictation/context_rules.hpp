// Rules that turn what is known of the focused text field into the context a
// dictation sends: the tone to write in and the material cut to size.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace palvorin::dictation {

inline constexpr std::size_t kMaxContextChars = 20000;

// The tone setting when it is "casual" or "formal"; otherwise (the default
// "auto") "casual" for a chat field, "formal" for a mail field, else none.
std::optional<std::string> default_tone_for_kind(std::string_view tone_setting, std::string_view kind);

// The text trimmed and cut to its first 20000 characters; none when nothing
// is left.
std::optional<std::string> cut_context_text(std::string_view text);

}  // namespace palvorin::dictation
