// Small records that exercise every kind of member, for the JSON tests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "records/record.hpp"

namespace palvorin::records::testing {

// Serves as the element of Sample::items, so that a list of records nested in a record is covered.
struct Item {
  std::string text;
  double start = 0;
};

struct Sample {
  // The default is not empty, so a name left at its default can be told from one read as an empty
  // string.
  std::string name = "standard";
  bool on = false;
  std::optional<std::string> note;
  std::vector<std::string> tags;
  std::uint32_t count = 0;
  std::uint64_t at = 0;
  std::optional<std::uint64_t> until;
  double seconds = 0;
  std::vector<Item> items;
  std::optional<std::string> hidden;  // left out when absent
};

// A record that requires its members: name, age, optional nick.
struct Person {
  std::string name;
  std::uint32_t age = 0;
  std::optional<std::string> nick;
};

struct One {
  std::string only;
};

}  // namespace palvorin::records::testing

namespace palvorin::records {

// A specialisation has to stand in the namespace of the primary template, which is why the file
// leaves the testing namespace before describing its types.
template <>
struct Record<testing::Item> {
  static constexpr std::string_view name = "Item";
  static constexpr RecordKind kind = RecordKind::AllDefaults;
  static constexpr auto fields =
      std::tuple{field("text", &testing::Item::text), field("start", &testing::Item::start)};
};

template <>
struct Record<testing::Sample> {
  using S = testing::Sample;
  static constexpr std::string_view name = "Sample";
  static constexpr RecordKind kind = RecordKind::AllDefaults;
  // The tuple order is the order in which code that walks the fields meets them, and so the
  // element order of the array form. Of the three optional members just hidden carries an omission
  // rule; note and until do not.
  static constexpr auto fields = std::tuple{
      field("name", &S::name),     field("on", &S::on),         field("note", &S::note),
      field("tags", &S::tags),     field("count", &S::count),   field("at", &S::at),
      field("until", &S::until),   field("seconds", &S::seconds), field("items", &S::items),
      field("hidden", &S::hidden).omitted(Omit::WhenNone),
  };
};

template <>
struct Record<testing::Person> {
  using P = testing::Person;
  static constexpr std::string_view name = "Person";
  static constexpr RecordKind kind = RecordKind::RequiresMembers;
  // nick is listed like the others; that it may be absent follows from its optional type, not from
  // an extra rule here.
  static constexpr auto fields =
      std::tuple{field("name", &P::name), field("age", &P::age), field("nick", &P::nick)};
};

template <>
struct Record<testing::One> {
  // With a single member, this is the smallest record that still has an object and an array form.
  static constexpr std::string_view name = "One";
  static constexpr RecordKind kind = RecordKind::RequiresMembers;
  static constexpr auto fields = std::tuple{field("only", &testing::One::only)};
};

}  // namespace palvorin::records
