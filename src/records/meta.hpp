// A recording's metadata, one meta.json per recording folder: what kind of
// recording it is, where it stands, the dictation's text or the meeting's
// transcript, speakers and protocol, and the retry state of the queue.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "records/context.hpp"
#include "records/event.hpp"
#include "records/record.hpp"
#include "records/summary.hpp"

namespace palvorin::records {

enum class RecordingKind { Dictation, Meeting };
enum class RecordingState { Recording, Pending, Done };

std::string_view to_text(RecordingKind k);
std::string_view to_text(RecordingState s);

// One line of a meeting transcript; times in seconds from the recording's start.
struct Line {
  std::string speaker;  // the meeting's label, "Sprecher 1"
  double start = 0;
  double end = 0;
  std::string text;
  bool operator==(const Line&) const = default;
};

// The service's speaker label in the part merged last, and the meeting's
// label given to it. Written as an array of exactly two strings.
using SpeakerPair = std::pair<std::string, std::string>;

struct Meta {
  std::string id;  // also the name of the recording's folder
  std::optional<RecordingKind> kind;
  std::optional<RecordingState> state;
  std::uint64_t createdAt = 0;
  std::optional<std::uint64_t> endedAt;
  std::string language;
  bool smooth = false;
  std::vector<std::string> words;
  std::vector<std::string> domains;
  std::optional<ContextFile> context;
  std::optional<std::string> node;
  std::optional<std::string> text;
  std::optional<std::string> original;
  std::uint32_t transcribed = 0;
  std::vector<Line> lines;
  std::vector<SpeakerPair> lastSpeakers;
  std::uint32_t speakers = 0;
  std::optional<std::string> me;
  std::optional<Summary> summary;
  std::optional<std::string> template_;
  std::uint32_t attempts = 0;
  std::uint64_t nextTry = 0;  // 0: at once
  std::optional<std::string> error;
  bool failed = false;
  bool audioDeleted = false;
  std::optional<Event> event;
  bool operator==(const Meta&) const = default;
};

// The two enumerations are written as their texts. On reading, the
// one-member object with a null value ({"meeting":null}) counts as the text.
template <class E>
struct TextEnumCodec {
  static void write(JsonWriter& w, E v) { w.str(to_text(v)); }
  static E read(JsonSource& s, std::string_view name, std::initializer_list<E> values);
};

template <>
struct Codec<RecordingKind> {
  static std::string expected() { return "enum RecordingKind"; }
  static void write(JsonWriter& w, RecordingKind v) { TextEnumCodec<RecordingKind>::write(w, v); }
  static RecordingKind read(JsonSource& s) {
    return TextEnumCodec<RecordingKind>::read(s, expected(), {RecordingKind::Dictation, RecordingKind::Meeting});
  }
};

template <>
struct Codec<RecordingState> {
  static std::string expected() { return "enum RecordingState"; }
  static void write(JsonWriter& w, RecordingState v) { TextEnumCodec<RecordingState>::write(w, v); }
  static RecordingState read(JsonSource& s) {
    return TextEnumCodec<RecordingState>::read(
        s, expected(), {RecordingState::Recording, RecordingState::Pending, RecordingState::Done});
  }
};

template <>
struct Codec<SpeakerPair> {
  static std::string expected() { return "a tuple of size 2"; }
  static void write(JsonWriter& w, const SpeakerPair& p);
  static SpeakerPair read(JsonSource& s);
};

template <>
struct Record<Line> {
  static constexpr std::string_view name = "Line";
  static constexpr RecordKind kind = RecordKind::RequiresMembers;
  static constexpr auto fields = std::tuple{
      field("speaker", &Line::speaker),
      field("start", &Line::start),
      field("end", &Line::end),
      field("text", &Line::text),
  };
};

// Some members are left out when they hold nothing, the other optional ones
// are written as null; the array form keeps every position either way.
template <>
struct Record<Meta> {
  static constexpr std::string_view name = "Meta";
  static constexpr RecordKind kind = RecordKind::AllDefaults;
  static constexpr auto fields = std::tuple{
      field("id", &Meta::id),
      field("kind", &Meta::kind),
      field("state", &Meta::state),
      field("createdAt", &Meta::createdAt),
      field("endedAt", &Meta::endedAt),
      field("language", &Meta::language),
      field("smooth", &Meta::smooth),
      field("words", &Meta::words),
      field("domains", &Meta::domains).omitted(Omit::WhenEmpty),
      field("context", &Meta::context).omitted(Omit::WhenNone),
      field("node", &Meta::node).omitted(Omit::WhenNone),
      field("text", &Meta::text),
      field("original", &Meta::original),
      field("transcribed", &Meta::transcribed),
      field("lines", &Meta::lines),
      field("lastSpeakers", &Meta::lastSpeakers),
      field("speakers", &Meta::speakers),
      field("me", &Meta::me),
      field("summary", &Meta::summary),
      field("template", &Meta::template_).omitted(Omit::WhenNone),
      field("attempts", &Meta::attempts),
      field("nextTry", &Meta::nextTry),
      field("error", &Meta::error),
      field("failed", &Meta::failed),
      field("audioDeleted", &Meta::audioDeleted),
      field("event", &Meta::event).omitted(Omit::WhenNone),
  };
};

// Member readers of meta.json, each leaving the source after its value.
Meta deserialize_meta(JsonSource& src);
std::vector<Line> parse_line(JsonSource& src);
std::vector<SpeakerPair> parse_pair(JsonSource& src);

// The indented text of a record, exactly as write_meta puts it on disk.
std::string meta_text(const Meta& meta);

// The rename step of write_meta, replaceable so that tests can refuse it.
using MetaRenameFn = int (*)(const char* from, const char* to);

// Writes meta.json in `folder` through the fixed temporary meta.json.tmp,
// flushed to the disk before it is renamed over meta.json. Writes of one
// folder are serialised within the process, so two writers can never share
// the temporary file; a meta.json.tmp left behind is simply overwritten. On
// failure the error is the system's text and meta.json keeps its content.
std::expected<void, std::string> write_meta(const std::filesystem::path& folder, const Meta& meta,
                                            MetaRenameFn rename_fn = nullptr);

// Reads meta.json in `folder`. Nothing for every failure alike: no file, an
// unreadable file, or a text that is not a readable record. The id is the
// folder's name, whatever the file says: a copied or restored folder keeps
// the id of the one it came from, and two recordings must never share one.
std::optional<Meta> read_meta(const std::filesystem::path& folder);

// ------------------------------------------------------------ template bodies

template <class E>
E TextEnumCodec<E>::read(JsonSource& s, std::string_view name, std::initializer_list<E> values) {
  auto match = [&](std::string_view text) -> E {
    for (E v : values) {
      if (to_text(v) == text) return v;
    }
    std::string list = values.size() == 2 ? "" : "one of ";
    std::size_t i = 0;
    for (E v : values) {
      if (i++ > 0) list += values.size() == 2 ? " or " : ", ";
      list += "`" + std::string(to_text(v)) + "`";
    }
    s.fail("unknown variant `" + std::string(text) + "`, expected " + list);
    std::unreachable();
  };
  switch (s.peek()) {
    case Token::String: return match(s.string());
    case Token::Object: {
      s.begin_object();
      auto key = s.next_key();
      if (!key) s.fail("invalid length 0, expected " + std::string(name) + " as one variant");
      const std::string variant(*key);
      if (s.peek() != Token::Null) s.fail_type("unit variant");
      s.null();
      const E v = match(variant);
      if (s.next_key()) s.fail("invalid length 2, expected " + std::string(name) + " as one variant");
      return v;
    }
    default: s.fail_type(name);
  }
}

}  // namespace palvorin::records
