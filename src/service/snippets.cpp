#include "service/snippets.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <vector>

#include "base/text.hpp"

namespace palvorin::service {

namespace {

// One sentence with the white space that follows it, as positions in the text.
struct Piece {
  std::size_t start = 0;
  std::size_t end = 0;  // end of the sentence, start of the gap
  std::size_t gap_end = 0;
  const records::Snippet* snippet = nullptr;
  bool paragraph_gap = false;  // the gap becomes two line feeds
};

struct Cue {
  std::u32string key;
  std::size_t allowance = 0;
  const records::Snippet* snippet = nullptr;
};

bool is_terminator(char32_t c) { return c == U'.' || c == U'!' || c == U'?' || c == U'\u2026'; }

// Short cues must match exactly; longer ones forgive one or two slips.
std::size_t allowance_for(std::size_t key_chars) {
  if (key_chars < 8) return 0;
  if (key_chars < 14) return 1;
  return 2;
}

std::vector<Piece> split_pieces(std::u32string_view s, std::size_t prefix_end) {
  std::vector<Piece> pieces;
  const std::size_t n = s.size();
  std::size_t pos = prefix_end;
  while (pos < n) {
    Piece piece;
    piece.start = pos;
    std::size_t j = pos;
    std::size_t end = n;
    while (j < n) {
      if (s[j] == U'\n') {
        end = j;
        break;
      }
      if (is_terminator(s[j])) {
        std::size_t k = j;
        while (k < n && is_terminator(s[k])) ++k;
        if (k == n || base::is_white_space(s[k])) {
          end = k;
          break;
        }
        j = k;  // a decimal point or an abbreviation inside the sentence
        continue;
      }
      ++j;
    }
    piece.end = end;
    std::size_t gap_end = end;
    while (gap_end < n && base::is_white_space(s[gap_end])) ++gap_end;
    piece.gap_end = gap_end;
    pieces.push_back(piece);
    pos = gap_end;
  }
  return pieces;
}

// The edit distance of two keys when it is at most `limit`. Row by row over
// the sentence, one row of counters as long as the cue plus one, of which
// only the band of cells at most `limit` away from the diagonal is computed:
// a path through any other cell already costs more than the limit, so the
// band gives the same results in time linear in the length. Cells right of a
// band are never written and stay outside. Stops as soon as
// the whole band of a row exceeds the limit, since later rows never fall
// below it.
std::optional<std::size_t> distance_within(std::u32string_view sentence, std::u32string_view cue,
                                           std::size_t limit, std::vector<std::size_t>& prev,
                                           std::vector<std::size_t>& row) {
  constexpr std::size_t kOutside = std::numeric_limits<std::size_t>::max() / 2;
  const std::size_t m = cue.size();
  prev.assign(m + 1, kOutside);
  row.assign(m + 1, kOutside);
  for (std::size_t j = 0; j <= std::min(m, limit); ++j) prev[j] = j;
  for (std::size_t i = 1; i <= sentence.size(); ++i) {
    const std::size_t lo = i > limit ? i - limit : 0;
    const std::size_t hi = std::min(m, i + limit);
    if (lo > m) return std::nullopt;
    std::size_t row_min = kOutside;
    if (lo == 0) {
      row[0] = i;
      row_min = i;
    } else {
      row[lo - 1] = kOutside;  // left of the band
    }
    for (std::size_t j = std::max<std::size_t>(lo, 1); j <= hi; ++j) {
      const std::size_t substitute = prev[j - 1] + (sentence[i - 1] == cue[j - 1] ? 0 : 1);
      row[j] = std::min({prev[j] + 1, row[j - 1] + 1, substitute});
      row_min = std::min(row_min, row[j]);
    }
    if (row_min > limit) return std::nullopt;
    prev.swap(row);
  }
  if (prev[m] > limit) return std::nullopt;
  return prev[m];
}

const records::Snippet* find_snippet(std::u32string_view key, const std::vector<Cue>& cues,
                                     std::vector<std::size_t>& prev,
                                     std::vector<std::size_t>& row) {
  if (key.empty()) return nullptr;
  const records::Snippet* best = nullptr;
  std::size_t best_distance = 0;
  for (const auto& cue : cues) {
    const std::size_t gap =
        key.size() > cue.key.size() ? key.size() - cue.key.size() : cue.key.size() - key.size();
    if (gap > cue.allowance) continue;
    std::optional<std::size_t> d;
    if (cue.allowance == 0) {
      if (key == cue.key) d = 0;
    } else {
      d = distance_within(key, cue.key, cue.allowance, prev, row);
    }
    if (!d || (best && *d >= best_distance)) continue;
    best = cue.snippet;
    best_distance = *d;
    if (best_distance == 0) break;  // nothing later can beat an exact match
  }
  return best;
}

}  // namespace

std::string expand_snippets(std::string_view text, const records::Snippets& own,
                            const records::Snippets& team) {
  if (own.empty() && team.empty()) return std::string(text);

  std::vector<Cue> cues;
  cues.reserve(own.size() + team.size());
  for (const auto* list : {&own, &team}) {
    for (const auto& snippet : *list) {
      std::u32string key = base::fold_chars(base::text_to_chars(snippet.cue));
      if (key.empty()) continue;
      const std::size_t allowance = allowance_for(key.size());
      cues.push_back({std::move(key), allowance, &snippet});
    }
  }
  if (cues.empty()) return std::string(text);

  const std::u32string s = base::text_to_chars(text);
  std::size_t prefix_end = 0;
  while (prefix_end < s.size() && base::is_white_space(s[prefix_end])) ++prefix_end;
  std::vector<Piece> pieces = split_pieces(s, prefix_end);

  bool any = false;
  std::vector<std::size_t> prev, row;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    Piece& piece = pieces[i];
    const std::u32string key =
        base::fold_chars(std::u32string_view(s).substr(piece.start, piece.end - piece.start));
    piece.snippet = find_snippet(key, cues, prev, row);
    if (!piece.snippet) continue;
    any = true;
    if (piece.snippet->text.find('\n') == std::string::npos) continue;
    const auto gap_has_line_feed = [&](const Piece& p) {
      return std::find(s.begin() + static_cast<std::ptrdiff_t>(p.end),
                       s.begin() + static_cast<std::ptrdiff_t>(p.gap_end),
                       U'\n') != s.begin() + static_cast<std::ptrdiff_t>(p.gap_end);
    };
    if (i > 0 && !gap_has_line_feed(pieces[i - 1])) pieces[i - 1].paragraph_gap = true;
    if (i + 1 < pieces.size() && !gap_has_line_feed(piece)) piece.paragraph_gap = true;
  }
  if (!any) return std::string(text);

  const std::u32string_view view(s);
  std::string out = base::chars_to_text(view.substr(0, prefix_end));
  for (const auto& piece : pieces) {
    if (piece.snippet) {
      out += piece.snippet->text;
    } else {
      out += base::chars_to_text(view.substr(piece.start, piece.end - piece.start));
    }
    if (piece.paragraph_gap) {
      out += "\n\n";
    } else {
      out += base::chars_to_text(view.substr(piece.end, piece.gap_end - piece.end));
    }
  }
  return out;
}

}  // namespace palvorin::service
