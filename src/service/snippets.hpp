// Snippet expansion: a sentence that sounds like a snippet's spoken cue is
// replaced by the snippet's text, the last step of a dictation's clean-up.
#pragma once

#include <string>
#include <string_view>

#include "records/snippet.hpp"

namespace palvorin::service {

// Splits the text into sentences and replaces each one whose folded form is
// within a small edit distance of a cue (0, 1 or 2 by the cue's length); the
// closest cue wins, ties go to the earlier one, own snippets before the
// team's. A snippet text with a line break is set off as a paragraph.
std::string expand_snippets(std::string_view text, const records::Snippets& own,
                            const records::Snippets& team);

}  // namespace palvorin::service
