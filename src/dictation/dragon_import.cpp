/*
 * Turns the bytes of a vocabulary file into the words worth adding, with counts for the rest. The
 * bytes are first decoded to one char32_t per character, so later lengths and positions count
 * characters. A text that starts with "<" goes to the XML scanner, others to the line scanner, and
 * both push raw entries into a sink that cleans them and drops duplicates. Afterwards each entry
 * is compared with the words already there, the common words and the room left. The scanners judge
 * nothing about an entry's content, which is left to clean_dragon_entry.
 */
#include "dictation/dragon_import.hpp"

#include <algorithm>
#include <array>
#include <unordered_set>

#include "base/text.hpp"
#include "dictation/words.hpp"
#include "records/json.hpp"

namespace palvorin::dictation {

namespace {

constexpr char32_t kReplacement = 0xFFFD;
constexpr std::size_t kSampleBytes = 400;
// Both limits count characters of the cleaned entry, not bytes, and are themselves allowed.
constexpr std::size_t kMinEntryChars = 2;
constexpr std::size_t kMaxEntryChars = 40;
// The longest entity name between "&" and ";".
constexpr std::size_t kMaxEntityName = 9;

// The code page's characters for the bytes 0x80 to 0x9F; 0 where unassigned.
constexpr std::array<char32_t, 32> kWindows1252High = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

// substr shortens itself to what is there, so a text shorter than the prefix simply compares
// unequal.
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// A buffer without byte-order mark whose first bytes are mostly zero at odd
// (even) offsets is UTF-16 little-endian (big-endian): ASCII text in UTF-16.
std::optional<bool> utf16_order_by_zero_bytes(std::string_view bytes) {
  if (bytes.size() < 4) return std::nullopt;
  const std::size_t head = std::min(bytes.size(), kSampleBytes);
  const std::size_t half = head / 2;
  std::size_t zero_odd = 0, zero_even = 0;
  for (std::size_t i = 0; i + 1 < head; i += 2) {
    zero_even += bytes[i] == '\0';
    zero_odd += bytes[i + 1] == '\0';
  }
  // More than half of the byte pairs must have the zero. "Word" in little-endian order is 57 00 6F
  // 00 72 00 64 00: head is 8, half is 4 and zero_odd is 4, so 8 > 4 holds.
  if (2 * zero_odd > half) return true;
  if (2 * zero_even > half) return false;
  return std::nullopt;
}

std::u32string_view trim(std::u32string_view s) {
  std::size_t a = 0, b = s.size();
  while (a < b && base::is_white_space(s[a])) ++a;
  while (b > a && base::is_white_space(s[b - 1])) --b;
  return s.substr(a, b - a);
}

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// Cuts at the last colon, so "d:Word" gives "Word" and a name without a colon stays whole.
std::u32string_view without_prefix(std::u32string_view name) {
  const std::size_t colon = name.rfind(U':');
  return colon == std::u32string_view::npos ? name : name.substr(colon + 1);
}

// A number of an entity after "#" or "#x": digits of the base with an
// optional leading "+", within 32 bits.
std::optional<std::uint32_t> read_char_number(std::u32string_view digits, unsigned base) {
  if (!digits.empty() && digits.front() == U'+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char32_t c : digits) {
    unsigned d;
    if (c >= U'0' && c <= U'9') {
      d = c - U'0';
    } else if (base == 16 && c >= U'a' && c <= U'f') {
      d = c - U'a' + 10;
    } else if (base == 16 && c >= U'A' && c <= U'F') {
      d = c - U'A' + 10;
    } else {
      return std::nullopt;
    }
    if (d >= base) return std::nullopt;
    n = n * base + d;
    // Tested after each digit, so n is at most 32 bits long before the next step and the 64-bit
    // product cannot overflow, however many digits follow.
    if (n > 0xFFFFFFFFu) return std::nullopt;
  }
  return static_cast<std::uint32_t>(n);
}

// Takes the part between "&" and ";". Both "#65" and "#x41" give "A". An unknown name gives
// nothing, and the caller then leaves the text as it stands.
std::optional<char32_t> entity_char(std::u32string_view name) {
  if (name == U"lt") return U'<';
  if (name == U"gt") return U'>';
  if (name == U"amp") return U'&';
  if (name == U"quot") return U'"';
  if (name == U"apos") return U'\'';
  if (name.empty() || name.front() != U'#') return std::nullopt;
  std::optional<std::uint32_t> n;
  if (name.size() >= 2 && (name[1] == U'x' || name[1] == U'X')) {
    n = read_char_number(name.substr(2), 16);
  } else {
    n = read_char_number(name.substr(1), 10);
  }
  // Surrogates and numbers above the last code point are no characters and are refused.
  if (!n || *n > 0x10FFFF || (*n >= 0xD800 && *n <= 0xDFFF)) return std::nullopt;
  return static_cast<char32_t>(*n);
}

bool starts_as_xml(std::u32string_view text) {
  std::size_t i = 0;
  while (i < text.size() && base::is_white_space(text[i])) ++i;
  return i < text.size() && text[i] == U'<';
}

// Scans the attributes of one tag (the text after the element name) and
// appends the values of recognised ones.
void scan_attributes(std::u32string_view rest, const EntrySink& sink) {
  // Works from one "=" to the next and reads the name backwards from there. In ` written = "Haus"`
  // it steps over the space before the sign, then back to the start of "written". `pos` lies
  // behind the last closing quote and keeps the backward search out of the previous value.
  std::size_t pos = 0;
  while (true) {
    const std::size_t eq = rest.find(U'=', pos);
    if (eq == std::u32string_view::npos) return;
    std::size_t name_end = eq;
    while (name_end > pos && base::is_white_space(rest[name_end - 1])) --name_end;
    std::size_t name_start = name_end;
    while (name_start > pos && !base::is_white_space(rest[name_start - 1])) --name_start;
    const std::u32string_view name = rest.substr(name_start, name_end - name_start);
    std::size_t v = eq + 1;
    while (v < rest.size() && base::is_white_space(rest[v])) ++v;
    // A value without quotes has no certain end, so the rest of this tag is given up. Values found
    // before it have already gone to the sink.
    if (v >= rest.size() || (rest[v] != U'"' && rest[v] != U'\'')) return;
    const std::size_t close = rest.find(rest[v], v + 1);
    if (close == std::u32string_view::npos) return;
    if (dragon_element_name(name)) sink(decode_xml_entities(rest.substr(v + 1, close - v - 1)));
    pos = close + 1;
  }
}

}  // namespace

std::u32string decode_utf16_bytes(std::string_view bytes, bool little_endian) {
  std::u32string out;
  out.reserve(bytes.size() / 2);
  const auto unit = [&](std::size_t i) -> char32_t {
    // The casts matter where char is signed: a byte such as 0xE4 would otherwise be negative and
    // spoil the combined unit.
    const auto a = static_cast<unsigned char>(bytes[i]), b = static_cast<unsigned char>(bytes[i + 1]);
    return little_endian ? (char32_t{b} << 8 | a) : (char32_t{a} << 8 | b);
  };
  // An odd last byte has no partner and is dropped by the division.
  const std::size_t units = bytes.size() / 2;
  for (std::size_t k = 0; k < units; ++k) {
    const char32_t u = unit(2 * k);
    if (u >= 0xD800 && u <= 0xDBFF && k + 1 < units) {
      const char32_t low = unit(2 * (k + 1));
      if (low >= 0xDC00 && low <= 0xDFFF) {
        // Joins a surrogate pair into one character: D83D DE00 gives 0x10000 + (0x3D << 10) +
        // 0x200 = 0x1F600. The second unit is skipped as well.
        out.push_back(0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
        ++k;
        continue;
      }
    }
    // A surrogate without its partner becomes one replacement character, and the unit after it is
    // decoded on its own.
    out.push_back(u >= 0xD800 && u <= 0xDFFF ? kReplacement : u);
  }
  return out;
}

// Outside 0x80 to 0x9F a byte's value is already its code point. Inside, the table decides: 0x80
// gives 0x20AC, while the unassigned 0x81 gives the replacement character.
std::u32string decode_windows_1252(std::string_view bytes) {
  std::u32string out;
  out.reserve(bytes.size());
  for (char byte : bytes) {
    const auto b = static_cast<unsigned char>(byte);
    if (b >= 0x80 && b <= 0x9F) {
      const char32_t c = kWindows1252High[b - 0x80];
      out.push_back(c == 0 ? kReplacement : c);
    } else {
      out.push_back(b);
    }
  }
  return out;
}

// The order is essential. A byte-order mark settles the matter first. The zero-byte test must
// precede the UTF-8 test, because ASCII text in UTF-16 is also valid UTF-8 with zero characters in
// it. Windows-1252 comes last since it takes any bytes at all.
std::u32string decode_vocabulary_bytes(std::string_view bytes) {
  if (starts_with(bytes, "\xFF\xFE")) return decode_utf16_bytes(bytes.substr(2), true);
  if (starts_with(bytes, "\xFE\xFF")) return decode_utf16_bytes(bytes.substr(2), false);
  if (starts_with(bytes, "\xEF\xBB\xBF")) return base::text_to_chars(bytes.substr(3));
  if (auto little = utf16_order_by_zero_bytes(bytes)) return decode_utf16_bytes(bytes, *little);
  if (base::valid_utf8(bytes)) return base::text_to_chars(bytes);
  return decode_windows_1252(bytes);
}

void dragon_line_entries(std::u32string_view text, const EntrySink& sink) {
  std::size_t start = 0;
  // The "<=" lets a last line without a line break through. A text ending in a line break yields
  // one more, empty line, which the cleaning refuses.
  while (start <= text.size()) {
    std::size_t end = text.find(U'\n', start);
    if (end == std::u32string_view::npos) end = text.size();
    std::u32string_view line = text.substr(start, end - start);
    start = end + 1;
    // Keeps what stands before the first backslash or tab, so "Haus\house" gives "Haus". With
    // neither, both searches return npos and substr takes the whole line.
    line = line.substr(0, std::min(line.find(U'\\'), line.find(U'\t')));
    std::size_t first = 0;
    while (first < line.size() && base::is_white_space(line[first])) ++first;
    // Lines whose first visible character is "#" or "@" are no entries.
    if (first < line.size() && (line[first] == U'#' || line[first] == U'@')) continue;
    sink(line);
  }
}

// Compares without prefix and without regard to ASCII case: "x:WrittenForm" becomes "writtenform"
// and matches. Folding ASCII is enough because the names in the list have no other letters.
bool dragon_element_name(std::u32string_view name) {
  static constexpr std::array<std::u32string_view, 7> kNames = {
      U"word", U"term", U"phrase", U"written", U"writtenform", U"written_form", U"customword"};
  std::u32string lower(without_prefix(name));
  for (char32_t& c : lower) {
    if (c >= U'A' && c <= U'Z') c += 32;
  }
  return std::find(kNames.begin(), kNames.end(), lower) != kNames.end();
}

// Decodes in a single pass, so "&amp;lt;" becomes "&lt;" and not "<". An "&" that begins no known
// entity, as in "AT&T", is copied unchanged.
std::u32string decode_xml_entities(std::u32string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char32_t c = text[i];
    if (c == U'&') {
      const std::size_t semi = text.find(U';', i + 1);
      // The length limit keeps a lone "&" from being joined with a semicolon far behind it.
      if (semi != std::u32string_view::npos && semi - i - 1 <= kMaxEntityName) {
        if (auto decoded = entity_char(text.substr(i + 1, semi - i - 1))) {
          out.push_back(*decoded);
          i = semi;
          continue;
        }
      }
    }
    out.push_back(c);
  }
  return out;
}

void dragon_xml_entries(std::u32string_view text, const EntrySink& sink) {
  std::size_t pos = 0;
  while (true) {
    const std::size_t lt = text.find(U'<', pos);
    if (lt == std::u32string_view::npos) break;
    if (lt + 1 < text.size() && (text[lt + 1] == U'/' || text[lt + 1] == U'?' || text[lt + 1] == U'!')) {
      pos = lt + 1;  // closing tags, processing instructions, comments
      continue;
    }
    const std::size_t gt = text.find(U'>', lt + 1);
    if (gt == std::u32string_view::npos) break;
    const std::u32string_view tag = text.substr(lt + 1, gt - lt - 1);
    std::size_t name_end = 0;
    while (name_end < tag.size() && !base::is_white_space(tag[name_end]) && tag[name_end] != U'/')
      ++name_end;
    const std::u32string_view name = tag.substr(0, name_end);
    // Attributes are read on elements of any name, so `<entry written="Haus"/>` gives "Haus"
    // although "entry" is not a recognised element.
    scan_attributes(tag.substr(name_end), sink);
    pos = gt + 1;
    // Has to come before the text is read: what follows an empty element belongs to its
    // surroundings.
    if (!tag.empty() && tag.back() == U'/') continue;  // an empty element
    if (!dragon_element_name(name)) continue;
    // The text must reach from this tag to the next "<" without a break. `pos` stays behind the
    // opening tag, so that next tag is looked at in its own turn.
    const std::size_t next = text.find(U'<', gt + 1);
    if (next == std::u32string_view::npos) continue;
    const std::u32string_view after = text.substr(next);
    // Only the element's own closing tag, written exactly as it was opened:
    // an element with elements inside gives no text of its own.
    if (after.size() >= 2 + name.size() && after.substr(0, 2) == U"</" && after.substr(2, name.size()) == name) {
      sink(decode_xml_entities(text.substr(gt + 1, next - gt - 1)));
    }
  }
}

// Brings an entry into its final form first and tests it afterwards, so the limits apply to what
// would be stored. Runs of white space become one space: "  New   York " gives "New York".
std::optional<std::u32string> clean_dragon_entry(std::u32string_view raw) {
  std::u32string joined;
  for (std::size_t i = 0; i < raw.size();) {
    while (i < raw.size() && base::is_white_space(raw[i])) ++i;
    std::size_t j = i;
    while (j < raw.size() && !base::is_white_space(raw[j])) ++j;
    if (j == i) break;
    if (!joined.empty()) joined.push_back(U' ');
    joined.append(raw.substr(i, j - i));
    i = j;
  }
  std::u32string_view entry = joined;
  const auto is_quote = [](char32_t c) { return c == U'\'' || c == U'"'; };
  while (!entry.empty() && is_quote(entry.front())) entry.remove_prefix(1);
  while (!entry.empty() && is_quote(entry.back())) entry.remove_suffix(1);
  // Trimmed a second time because white space may have stood inside the quotes, as in `" Haus "`.
  entry = trim(entry);
  if (entry.size() < kMinEntryChars || entry.size() > kMaxEntryChars) return std::nullopt;
  // Refuses entries made of punctuation alone, such as "--".
  if (std::none_of(entry.begin(), entry.end(), is_alphanumeric)) return std::nullopt;
  if (std::any_of(entry.begin(), entry.end(), is_control)) return std::nullopt;
  // Appended to the fix-up text, such an entry would replace words.
  if (entry.find(U"=>") != std::u32string_view::npos) return std::nullopt;
  return std::u32string(entry);
}

std::expected<ImportResult, std::string> parse_dragon_vocabulary(std::string_view bytes,
                                                                 const std::vector<std::string>& existing,
                                                                 std::size_t room) {
  const std::u32string text = decode_vocabulary_bytes(bytes);
  std::vector<std::u32string> entries;
  std::unordered_set<std::u32string> keys;
  const EntrySink take = [&](std::u32string_view raw) {
    // Collecting ends one entry above the limit, which is enough for the test below to tell that
    // the file is too large.
    if (entries.size() > dragon_import_limit) return;  // refused anyway
    auto entry = clean_dragon_entry(raw);
    // The key is the lower-case form, so the first spelling in the file wins: "Haus" followed by
    // "HAUS" keeps "Haus". The list keeps the order of the file.
    if (entry && keys.insert(base::lower_chars(*entry)).second)
      entries.push_back(std::move(*entry));
  };
  if (starts_as_xml(text)) {
    dragon_xml_entries(text, take);
  } else {
    dragon_line_entries(text, take);
  }
  if (entries.empty()) return std::unexpected(std::string(kImportNoWords));
  // A file above the limit is refused as a whole; no part of it is imported.
  if (entries.size() > dragon_import_limit) return std::unexpected(std::string(kImportWholeVocabulary));

  // The keys are made with the same lower-casing as the entries' own, and trimmed as well, so that
  // case and outer spaces do not hide a word already there.
  std::unordered_set<std::u32string> existing_keys;
  for (const auto& word : existing)
    existing_keys.insert(base::lower_chars(trim(base::text_to_chars(word))));

  ImportResult result;
  // Counts entries after cleaning and without duplicates. Each one lands in exactly one of the
  // groups below, so already, known, left_out and the number of words add up to it.
  result.found = static_cast<std::uint32_t>(entries.size());
  for (const auto& entry : entries) {
    const std::string word = base::chars_to_text(entry);
    if (existing_keys.contains(base::lower_chars(entry))) {
      ++result.already;
    } else if (entry.find_first_of(U" -") == std::u32string::npos && !has_special_form(word) &&
               is_common_word(word)) {
      // Applies to single words without space or hyphen and without a special form. A common word
      // is left out of the result but counted, and takes up no room.
      ++result.known;
    } else if (result.words.size() < room) {
      result.words.push_back(word);
    } else {
      // Room is tested last, so entries already there or known do not use it up. With five
      // entries, one already there, one known and room for two, two become words and one is left
      // out.
      ++result.left_out;
    }
  }
  return result;
}

}  // namespace palvorin::dictation
