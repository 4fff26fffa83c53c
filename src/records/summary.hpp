// A meeting's protocol as the service writes it: title, running text,
// decisions, to-dos, open questions, name suggestions for the speakers, and
// the sections of a protocol template. Kept in meta.json ("summary") and sent
// to the meeting view in compact form.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "records/record.hpp"

namespace palvorin::records {

struct NameHint {
  std::string speaker;  // a transcript label, "Sprecher 2"
  std::string name;
  double confidence = 0;  // as the service sent it, no range imposed
  bool operator==(const NameHint&) const = default;
};

struct Section {
  std::string title;
  std::vector<std::string> items;
  bool operator==(const Section&) const = default;
};

struct Summary {
  std::string title;
  std::string summary;
  std::vector<std::string> decisions;
  std::vector<std::string> todos;
  std::vector<std::string> questions;
  std::vector<NameHint> names;
  std::string template_;  // empty: no template; never null
  std::vector<Section> sections;
  bool operator==(const Summary&) const = default;
};

template <>
struct Record<NameHint> {
  static constexpr std::string_view name = "NameHint";
  static constexpr RecordKind kind = RecordKind::AllDefaults;
  static constexpr auto fields = std::tuple{
      field("speaker", &NameHint::speaker),
      field("name", &NameHint::name),
      field("confidence", &NameHint::confidence),
  };
};

template <>
struct Record<Section> {
  static constexpr std::string_view name = "Section";
  static constexpr RecordKind kind = RecordKind::AllDefaults;
  static constexpr auto fields = std::tuple{field("title", &Section::title), field("items", &Section::items)};
};

template <>
struct Record<Summary> {
  static constexpr std::string_view name = "Summary";
  static constexpr RecordKind kind = RecordKind::AllDefaults;
  static constexpr auto fields = std::tuple{
      field("title", &Summary::title),
      field("summary", &Summary::summary),
      field("decisions", &Summary::decisions),
      field("todos", &Summary::todos),
      field("questions", &Summary::questions),
      field("names", &Summary::names),
      field("template", &Summary::template_).omitted(Omit::WhenEmpty),
      field("sections", &Summary::sections).omitted(Omit::WhenEmpty),
  };
};

// A whole reply body holding one Summary (the summary call, a protocol rewrite).
std::expected<Summary, std::string> parse_summary_json(std::string_view body);
// One Summary at the source's position; the source is left after it.
Summary parse_summary(JsonSource& src);
// Appends the protocol at the writer's position, in the writer's form.
void write_summary(JsonWriter& w, const Summary& s);

}  // namespace palvorin::records
