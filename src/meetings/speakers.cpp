/*
 * Gives a meeting's voices labels that hold across its parts, finds the label heard mainly at the
 * microphone and turns labels into names for display. merge_part_transcript matches a part's
 * voices with the lines already in the meta, so parts have to be merged in order and the caller
 * adds the returned lines itself. rename_speaker writes the names file that speaker_names reads,
 * and replace_speaker_labels puts those names into texts.
 */
#include "meetings/speakers.hpp"

#include <algorithm>
#include <cmath>
#include <compare>
#include <cstdio>
#include <fstream>

#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "records/json.hpp"
#include "store/read_file.hpp"

namespace palvorin::meetings {

namespace {

// One level pair covers this much time, so 50 frames are 5 seconds and 15 frames are 1.5 seconds.
constexpr double kFrameSeconds = 0.1;
constexpr double kQuietFraction = 0.1;
constexpr float kAboveQuiet = 10;
constexpr float kLowestThreshold = -60;
constexpr std::size_t kComputerFramesNeeded = 50;
constexpr double kCouplingFraction = 0.5;
constexpr float kMarginAboveCoupling = 6;
constexpr std::size_t kFramesNeeded = 15;
constexpr double kShareNeeded = 0.65;
constexpr float kEmptyPercentile = -100;
// A segment ending this little after the overlap lies wholly in audio the
// previous part already gave.
constexpr double kOverlapSlack = 0.05;
constexpr std::size_t kMaxNameChars = 40;

struct Score {
  std::string voice;
  std::string label;
  double seconds = 0;
};

// The count lives in the meta, so numbering goes on across parts and a number is not given twice.
std::string next_label(records::Meta& meta) {
  ++meta.speakers;
  return std::string(kLabelPrefix) + std::to_string(meta.speakers);
}

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c < 0xA0); }

}  // namespace

std::vector<records::Line> merge_part_transcript(records::Meta& meta,
                                                 const std::vector<records::Seg>& segments,
                                                 double offset, double overlap) {
  std::vector<Score> scores;
  if (overlap > 0) {
    for (const auto& s : segments) {
      if (!(s.start < overlap)) continue;
      const double from = s.start + offset;
      // Segment times count from the part's start, line times from the meeting's. With offset 600
      // and overlap 10, a segment from 4 to 12 becomes 604 to 610 and shares 4 seconds with a line
      // from 606 to 620.
      const double to = std::min(s.end, overlap) + offset;
      for (const auto& line : meta.lines) {
        if (!(line.end > from && to > line.start)) continue;
        const double shared = std::min(line.end, to) - std::max(line.start, from);
        auto it = std::find_if(scores.begin(), scores.end(), [&](const Score& e) {
          return e.voice == s.speaker && e.label == line.speaker;
        });
        if (it == scores.end()) it = scores.insert(scores.end(), Score{s.speaker, line.speaker, 0});
        it->seconds += shared;
      }
    }
  }
  // The longest shared time comes first and ties keep the order in which they were found.
  // strong_order also ranks NaN, which a plain comparison could not sort validly.
  std::stable_sort(scores.begin(), scores.end(), [](const Score& a, const Score& b) {
    return std::strong_order(a.seconds, b.seconds) > 0;
  });

  // Voice → label in the order the pairs were made; small enough to search.
  std::vector<records::SpeakerPair> mapping;
  auto label_of = [&](std::string_view voice) -> const std::string* {
    for (const auto& [v, l] : mapping)
      if (v == voice) return &l;
    return nullptr;
  };
  auto label_taken = [&](std::string_view label) {
    return std::any_of(mapping.begin(), mapping.end(), [&](const auto& p) { return p.second == label; });
  };
  for (const auto& e : scores) {
    // Each voice and each label is used once, best pair first. With A/1 at 6 s, B/1 at 4 s and B/2
    // at 1 s, A takes 1, B/1 is passed over and B takes 2.
    if (label_of(e.voice) || label_taken(e.label)) continue;
    mapping.emplace_back(e.voice, e.label);
  }

  std::vector<records::Line> lines;
  for (const auto& s : segments) {
    // With an overlap of 10, a segment ending at 10.04 is dropped and one ending at 10.2 is kept
    // with its whole text.
    if (overlap > 0 && s.end <= overlap + kOverlapSlack) continue;
    std::string label;
    if (const std::string* known = label_of(s.speaker)) {
      label = *known;
    } else {
      label = next_label(meta);
      // Remembered so that the voice's later segments in this part get the same label.
      mapping.emplace_back(s.speaker, label);
    }
    const std::string_view text = base::trim_white_space(s.text);
    if (text.empty()) continue;
    lines.push_back(records::Line{std::move(label), s.start + offset, s.end + offset, std::string(text)});
  }
  meta.lastSpeakers = std::move(mapping);
  return lines;
}

float level_percentile(std::vector<float> levels, double fraction) {
  if (levels.empty()) return kEmptyPercentile;
  std::sort(levels.begin(), levels.end(), [](float a, float b) { return std::strong_order(a, b) < 0; });
  // Takes the nearest rank without interpolating: fraction 0.1 of 21 levels gives index 2, the
  // third lowest. The list is passed by value because it is sorted here.
  const double at = std::round(fraction * static_cast<double>(levels.size() - 1));
  const auto index = std::min(static_cast<std::size_t>(std::max(at, 0.0)), levels.size() - 1);
  return levels[index];
}

std::optional<std::string> speaker_mic_shares(const std::vector<records::Line>& lines,
                                              const std::vector<LevelPair>& levels) {
  std::vector<float> mic, computer;
  mic.reserve(levels.size());
  computer.reserve(levels.size());
  for (const auto& [m, c] : levels) {
    mic.push_back(m);
    computer.push_back(c);
  }
  const float m10 = level_percentile(mic, kQuietFraction);
  const float c10 = level_percentile(computer, kQuietFraction);
  // The quiet level plus 10, but not below -60: a quiet level of -65 gives -55, one of -80 gives
  // -60.
  const float tc = std::max(c10 + kAboveQuiet, kLowestThreshold);

  std::vector<float> differences;
  for (const auto& [m, c] : levels)
    if (c > tc) differences.push_back(m - c);
  if (differences.size() < kComputerFramesNeeded) return std::nullopt;
  // The median of microphone minus computer while the computer is sounding: how strongly its sound
  // usually shows at the microphone. Fewer than 50 such frames are too few to judge by.
  const float coupling = level_percentile(std::move(differences), kCouplingFraction);
  const float tm = std::max(m10 + kAboveQuiet, kLowestThreshold);
  const float margin = coupling + kMarginAboveCoupling;

  struct Count {
    std::string label;
    std::size_t mic = 0;
    std::size_t computer = 0;
  };
  std::vector<Count> counts;
  const double frames = static_cast<double>(levels.size());
  for (const auto& line : lines) {
    auto it = std::find_if(counts.begin(), counts.end(), [&](const Count& c) { return c.label == line.speaker; });
    if (it == counts.end()) it = counts.insert(counts.end(), Count{line.speaker});
    // A line from 1.23 to 1.51 covers frames 12 to 15. Both ends are limited to the levels at
    // hand, which keeps the index valid.
    const double first = std::max(std::floor(line.start / kFrameSeconds), 0.0);
    const double last = std::min(std::ceil(line.end / kFrameSeconds), frames);
    for (double f = first; f < last; f += 1) {
      const auto [m, c] = levels[static_cast<std::size_t>(f)];
      // With a coupling of -20 the margin is -14: microphone -40 against computer -30 counts for
      // the microphone, against -20 for the computer. A frame with neither above its threshold
      // counts for neither.
      if (m > tm && (m - c > margin || c <= tc))
        ++it->mic;
      else if (c > tc)
        ++it->computer;
    }
  }

  const std::string* found = nullptr;
  for (const auto& c : counts) {
    const std::size_t heard = c.mic + c.computer;
    if (heard < kFramesNeeded) continue;
    if (static_cast<double>(c.mic) < kShareNeeded * static_cast<double>(heard)) continue;
    // Two labels that both pass leave it open who sits at the microphone, so none is named.
    if (found) return std::nullopt;
    found = &c.label;
  }
  if (!found) return std::nullopt;
  return *found;
}

SpeakerNames speaker_names(const std::filesystem::path& folder) {
  auto text = store::read_whole_file(folder / kNamesFile);
  if (!text) return {};
  // A member given twice keeps its last value, as the parser builds it.
  const auto value = nlohmann::json::parse(*text, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return {};
  SpeakerNames names;
  for (const auto& [label, name] : value.items()) {
    // One value that is not a string discards the whole file, not just that entry.
    if (!name.is_string()) return {};
    names.emplace(label, name.get<std::string>());
  }
  return names;
}

std::string speaker_display_name(std::string_view label, const std::optional<std::string>& me,
                                 const SpeakerNames& names) {
  // A given name goes before "Ich", so users can rename themselves too.
  if (auto it = names.find(std::string(label)); it != names.end()) return it->second;
  if (me && *me == label) return "Ich";
  return std::string(label);
}

std::string replace_speaker_labels(std::string_view text, const std::optional<std::string>& me,
                                   const SpeakerNames& names) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (true) {
    const std::size_t found = text.find(kLabelPrefix, at);
    if (found == std::string_view::npos) break;
    // Takes the whole run of digits, so label 12 is not read as label 1 followed by a 2. The
    // prefix without digits is copied unchanged.
    std::size_t digits_end = found + kLabelPrefix.size();
    while (digits_end < text.size() && text[digits_end] >= '0' && text[digits_end] <= '9') ++digits_end;
    out.append(text.substr(at, found - at));
    if (digits_end == found + kLabelPrefix.size()) {
      out.append(kLabelPrefix);
    } else {
      out.append(speaker_display_name(text.substr(found, digits_end - found), me, names));
    }
    // Goes on behind the label in the source text, so a name that itself looks like a label is not
    // replaced again.
    at = digits_end;
  }
  out.append(text.substr(at));
  return out;
}

std::string clean_speaker_name(std::string_view name) {
  std::u32string kept;
  for (const auto& word : base::collect_text_parts(name)) {
    if (!kept.empty()) kept.push_back(U' ');
    for (char32_t c : base::text_to_chars(word))
      if (!is_control(c)) kept.push_back(c);
  }
  // Cut by characters before the conversion to bytes, so no UTF-8 sequence is split.
  if (kept.size() > kMaxNameChars) kept.resize(kMaxNameChars);
  return base::chars_to_text(kept);
}

std::expected<void, std::string> rename_speaker(const std::filesystem::path& folder,
                                                std::string_view label, std::string_view name) {
  const auto meta = records::read_meta(folder);
  if (!meta) return std::unexpected("Gibt es nicht.");
  if (std::none_of(meta->lines.begin(), meta->lines.end(), [&](const auto& l) { return l.speaker == label; }))
    return std::unexpected("Diesen Sprecher gibt es nicht.");

  SpeakerNames names = speaker_names(folder);
  std::string cleaned = clean_speaker_name(name);
  // A name with nothing left after cleaning removes the entry, and the label is shown again.
  if (cleaned.empty())
    names.erase(std::string(label));
  else
    names[std::string(label)] = std::move(cleaned);

  records::JsonWriter w(records::Form::Compact);
  w.begin_object();
  for (const auto& [l, n] : names) w.field_str(l, n);
  w.end_object();

  // Written beside the names file and then renamed over it, so a failed write leaves the old names
  // in place. The inner block closes the stream before the rename.
  const auto temporary = folder / "names.json.tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << w.text();
    out.flush();
    if (!out) return std::unexpected("Konnte nicht speichern.");
  }
  if (std::rename(temporary.c_str(), (folder / kNamesFile).c_str()) != 0)
    return std::unexpected("Konnte nicht speichern.");
  return {};
}

}  // namespace palvorin::meetings
