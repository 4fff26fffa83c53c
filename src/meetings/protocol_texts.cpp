/*
 * Builds the title, the protocol, the transcript and the export texts from a Meta and the speaker
 * names. apply_speaker_names is the common step: the Markdown document and the plain text both
 * work on the renamed copy it returns, so the stored protocol keeps its labels. dialogue_text
 * deliberately goes without given names. export_meeting is the one function here that touches the
 * disk; it loads the Meta and the names, has the document built and writes it.
 */
#include "meetings/protocol_texts.hpp"

#include <cmath>
#include <fstream>

#include "base/brand.hpp"
#include "base/text.hpp"
#include "store/clock.hpp"

namespace palvorin::meetings {

namespace {

std::vector<std::string> with_names(const std::vector<std::string>& items, const records::Meta& meta,
                                    const SpeakerNames& names) {
  std::vector<std::string> out;
  out.reserve(items.size());
  for (const auto& item : items) out.push_back(replace_speaker_labels(item, meta.me, names));
  return out;
}

// Pads values below 10 and leaves larger ones as they are.
std::string two_digits(std::uint64_t v) { return (v < 10 ? "0" : "") + std::to_string(v); }

}  // namespace

std::string meeting_title(const records::Meta& meta, const std::optional<std::string>& preferred) {
  // A null pointer stands for a title that does not exist. A blank one is passed over as well: a
  // preferred "  " with the event title "Weekly" gives "Weekly".
  for (const auto* candidate : {preferred ? &*preferred : nullptr, meta.event ? &meta.event->title : nullptr}) {
    if (!candidate) continue;
    const std::string_view trimmed = base::trim_white_space(*candidate);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return "Meeting";
}

std::optional<records::Summary> apply_speaker_names(const records::Meta& meta, const SpeakerNames& names) {
  if (!meta.summary) return std::nullopt;
  const records::Summary& s = *meta.summary;
  // The copy is filled field by field, so a field added to Summary must be copied here too or it
  // goes missing from the detail view.
  records::Summary out;
  out.title = replace_speaker_labels(s.title, meta.me, names);
  out.summary = replace_speaker_labels(s.summary, meta.me, names);
  out.decisions = with_names(s.decisions, meta, names);
  out.todos = with_names(s.todos, meta, names);
  out.questions = with_names(s.questions, meta, names);
  out.names = s.names;
  out.template_ = s.template_;
  for (const auto& section : s.sections)
    out.sections.push_back(records::Section{section.title, with_names(section.items, meta, names)});
  return out;
}

std::string dialogue_text(const records::Meta& meta) {
  // Empty on purpose: the service sees labels, and speaker_views later matches the name hints of a
  // protocol against those same labels.
  static const SpeakerNames no_names;
  std::string out;
  std::string previous;
  for (const auto& line : meta.lines) {
    std::string name = speaker_display_name(line.speaker, meta.me, no_names);
    // Consecutive lines of one speaker are joined by a space. With speakers A, A, B and the texts
    // "hi", "there", "yes" the result is "A: hi there", a blank line, then "B: yes".
    if (name == previous) {
      out += ' ';
    } else {
      if (!out.empty()) out += "\n\n";
      out += name;
      out += ": ";
      previous = std::move(name);
    }
    out += line.text;
  }
  return out;
}

// Fractions are cut off, not rounded: 59.9 gives "0:59", 65 gives "1:05", 3599 gives "59:59" and
// 3725 gives "1:02:05".
std::string transcript_time(double start_seconds) {
  // Whole seconds, saturated: a cast of a time beyond the 64-bit range (or
  // of infinity) would be undefined.
  constexpr double kBeyond = 18446744073709551616.0;  // 2^64
  // NaN needs its own test, since it fails both comparisons and would reach the cast. The upper
  // bound is 2^64 because a double holds it exactly, which it cannot do for UINT64_MAX.
  const std::uint64_t s = std::isnan(start_seconds) || start_seconds < 0 ? 0
                          : start_seconds >= kBeyond                     ? UINT64_MAX
                                                     : static_cast<std::uint64_t>(start_seconds);
  if (s <= 3599) return std::to_string(s / 60) + ":" + two_digits(s % 60);
  return std::to_string(s / 3600) + ":" + two_digits((s / 60) % 60) + ":" + two_digits(s % 60);
}

std::string markdown_export(const records::Meta& meta, const SpeakerNames& names, std::string_view date) {
  const auto protocol = apply_speaker_names(meta, names);
  std::string out = "# " + meeting_title(meta, protocol ? std::optional(protocol->title) : std::nullopt);
  out += "\n\n";
  out += date;
  out += "\n\n";
  if (protocol) {
    if (!protocol->summary.empty()) out += "## Zusammenfassung\n\n" + protocol->summary + "\n\n";
    // The template's own sections take precedence. Only a protocol without any falls back to
    // decisions, to-dos and questions under fixed headings, so the two forms never appear
    // together.
    std::vector<records::Section> parts = protocol->sections;
    if (parts.empty())
      parts = {{"Entscheidungen", protocol->decisions}, {"To-dos", protocol->todos},
               {"Offene Fragen", protocol->questions}};
    for (const auto& part : parts) {
      // A part without items gets no heading either.
      if (part.items.empty()) continue;
      out += "## " + part.title + "\n\n";
      for (const auto& item : part.items) out += "- " + item + "\n";
      out += "\n";
    }
  }
  out += "## Transkript\n";
  std::string previous;
  for (const auto& line : meta.lines) {
    std::string name = speaker_display_name(line.speaker, meta.me, names);
    // Compares display names, so two labels given the same name run on as one paragraph.
    if (name != previous) {
      // The time is that of the paragraph's first line. The two spaces before the line break are
      // Markdown's hard break and put the text below the name.
      out += "\n\n**" + name + "** (" + transcript_time(line.start) + ")  \n";
      previous = std::move(name);
    } else {
      out += ' ';
    }
    out += line.text;
  }
  out += "\n";
  return out;
}

// One pass over the input, so the ampersand of an inserted entity is not escaped again. Going byte
// by byte is fine for UTF-8, where these three characters never occur inside a longer sequence.
std::string slack_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string meeting_plain_text(const records::Meta& meta, const SpeakerNames& names) {
  const auto protocol = apply_speaker_names(meta, names);
  if (!protocol) return {};
  // Unlike meeting_title, a blank title goes straight to "Meeting" without trying the event's
  // title.
  std::string title(base::trim_white_space(protocol->title));
  if (title.empty()) title = "Meeting";
  // The asterisks are Slack's bold markup and are added outside the escaped text.
  std::string out = "*" + slack_escape(title) + "*\n";
  const std::string_view summary = base::trim_white_space(protocol->summary);
  if (!summary.empty()) {
    out += slack_escape(summary);
    out += "\n";
  }
  if (!protocol->todos.empty()) {
    out += "\n*To-dos*\n";
    for (const auto& todo : protocol->todos) out += "\u2022 " + slack_escape(todo) + "\n";
  }
  return out;
}

std::string export_file_name(std::uint64_t created_at) {
  return std::string(base::kBrandName) + " Meeting " + store::format_date(created_at) + ".md";
}

std::expected<std::string, std::string> export_meeting(
    const std::filesystem::path& folder, const std::optional<std::filesystem::path>& downloads,
    const std::function<void(const std::filesystem::path&)>& show) {
  // A missing recording is reported before a missing downloads folder, and the document is
  // complete before the file is opened.
  const auto meta = records::read_meta(folder);
  if (!meta) return std::unexpected("Gibt es nicht.");
  const std::string date = store::format_date(meta->createdAt);
  if (!downloads) return std::unexpected("Downloads-Ordner fehlt.");
  const std::string name = export_file_name(meta->createdAt);
  const auto path = *downloads / name;
  const std::string document = markdown_export(*meta, speaker_names(folder), date);
  {
    // Binary mode keeps line ends as written on every platform. The flush comes before the test
    // because a failed write may only show once the buffer is emptied. The block closes the file
    // before `show` gets its path.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << document;
    out.flush();
    if (!out) return std::unexpected("Konnte nicht speichern.");
  }
  // Calling an empty std::function would throw, so a caller may pass none.
  if (show) show(path);
  return name;
}

}  // namespace palvorin::meetings
