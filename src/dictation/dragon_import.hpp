// Reading a vocabulary exported from another dictation program (plain text or
// XML, in whatever encoding it was written) into words for the user's own
// word list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/record.hpp"

namespace palvorin::dictation {

// Files larger than this are refused; the read stops one byte after it.
inline constexpr std::size_t kMaxImportBytes = 10'485'760;
// More distinct entries than this are a whole vocabulary, not the user's own.
inline constexpr std::size_t dragon_import_limit = 5000;

inline constexpr char kImportUnreadable[] = "Die Datei lässt sich nicht öffnen.";
inline constexpr char kImportTooLarge[] = "Die Datei ist zu groß für eine Wortliste.";
inline constexpr char kImportNoWords[] = "In der Datei stehen keine Wörter, die Orlenta lesen kann.";
inline constexpr char kImportWholeVocabulary[] =
    "Das ist der ganze Dragon-Wortschatz. Bitte in Dragon nur die eigenen Wörter exportieren.";

// The reply of an import. found == words + known + already + left_out.
struct ImportResult {
  std::vector<std::string> words;  // to add, in file order and spelling
  std::uint32_t found = 0;         // distinct usable entries (case ignored)
  std::uint32_t known = 0;         // common words the service knows anyway
  std::uint32_t already = 0;       // already among the user's words
  std::uint32_t left_out = 0;      // no room left in the list
  bool operator==(const ImportResult&) const = default;
};

// Text of a run of byte pairs in the given order; a lone surrogate becomes
// U+FFFD and a last odd byte is ignored.
std::u32string decode_utf16_bytes(std::string_view bytes, bool little_endian);
// Every byte one character of the Windows-1252 code page; its five unassigned
// bytes become U+FFFD.
std::u32string decode_windows_1252(std::string_view bytes);
// The text of a file's bytes: by byte-order mark, then by the zero-byte test
// for UTF-16, then UTF-8 when valid, else Windows-1252. Never fails.
std::u32string decode_vocabulary_bytes(std::string_view bytes);

// Receives the raw entries of a file one at a time, in file order.
using EntrySink = std::function<void(std::u32string_view)>;
// Raw entries of the plain form: each line up to its first backslash or tab;
// lines that start with "#" or "@" (after white space) are comments.
void dragon_line_entries(std::u32string_view text, const EntrySink& sink);
// Raw entries of the XML form: the text of recognised elements and the values
// of recognised attributes, found by a tolerant scan.
void dragon_xml_entries(std::u32string_view text, const EntrySink& sink);
// Whether an element or attribute name holds a written form ("Word",
// "ns:Phrase", "written", ...): compared without namespace prefix, ignoring
// ASCII case.
bool dragon_element_name(std::u32string_view name);
// Replaces the five named entities and character numbers; anything else that
// starts with "&" stays as written.
std::u32string decode_xml_entities(std::u32string_view text);
// Normalises white space and strips enclosing quote marks; nothing when the
// entry is not a usable word (length, no letter or digit, control characters,
// or a "=>" that would turn it into a replacement rule in the word list).
std::optional<std::u32string> clean_dragon_entry(std::u32string_view raw);

// The words of a vocabulary file that fit into the user's list: `existing`
// are the user's current words, `room` how many may still be added.
std::expected<ImportResult, std::string> parse_dragon_vocabulary(std::string_view bytes,
                                                                 const std::vector<std::string>& existing,
                                                                 std::size_t room);

}  // namespace palvorin::dictation

namespace palvorin::records {

template <>
struct Record<dictation::ImportResult> {
  static constexpr std::string_view name = "ImportResult";
  static constexpr RecordKind kind = RecordKind::RequiresMembers;
  static constexpr auto fields = std::tuple{
      field("words", &dictation::ImportResult::words),
      field("found", &dictation::ImportResult::found),
      field("known", &dictation::ImportResult::known),
      field("already", &dictation::ImportResult::already),
      field("left_out", &dictation::ImportResult::left_out),
  };
};

}  // namespace palvorin::records
