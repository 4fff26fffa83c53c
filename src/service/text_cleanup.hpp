// The clean-up of a dictated text that the service's replies go through: the
// user's word fixes and the removal of the service's notes on non-speech.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace palvorin::service {

// One line of the user's word fixes: replace `wrong` by `right`, or, with an
// empty `wrong`, a plain word the service should know.
struct FixupPair {
  std::string wrong;
  std::string right;
  bool operator==(const FixupPair&) const = default;
};

// At most this many vocabulary hints go with a request, each at most
// kMaxHintChars characters long.
inline constexpr std::size_t kMaxHints = 100;
inline constexpr std::size_t kMaxHintChars = 40;

// One line of the fix-up text: "wrong => right" (split at the first "=>") or
// a plain word. Nothing for a blank line or an empty left side.
std::optional<FixupPair> split_fixup_line(std::string_view line);
// The fix-up text of the settings, one pair per accepted line, in line order.
std::vector<FixupPair> parse_fixups(std::string_view text);
// The trimmed right sides, without empty, over-long or repeated ones (compared
// byte for byte), at most kMaxHints of them.
std::vector<std::string> pick_vocabulary_hints(const std::vector<FixupPair>& pairs);
// Applies the pairs one after another, each to the result of the one before:
// every occurrence of `wrong`, found case-insensitively from the left without
// overlap and without word boundaries, becomes `right` exactly as written.
std::string apply_fixups(std::string_view text, const std::vector<FixupPair>& pairs);

// Drops the annotations the service writes for non-speech ("[MUSIC]",
// "(Lachen)", "*räuspert sich*") and joins the words with single spaces.
std::string strip_noise_annotations(std::string_view text);

}  // namespace palvorin::service
