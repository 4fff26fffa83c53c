// Whatever a record reader accepts, the writers write and the reader reads
// back as the same value: no value we hold can become a file we refuse.
//
// Texts are generated per record, mostly well-typed so that many are
// accepted, with numbers and strings drawn from their hard cases (range
// edges, float steps, negative zero, escapes, surrogate pairs) and now and
// then a value of the wrong kind, a missing or unknown member, or the array
// form.
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "records/counts.hpp"
#include "records/ducked.hpp"
#include "records/entry.hpp"
#include "records/event.hpp"
#include "records/install.hpp"
#include "records/lists.hpp"
#include "records/meta.hpp"
#include "records/move_record.hpp"
#include "records/replies.hpp"
#include "records/settings.hpp"
#include "records/snippet.hpp"
#include "records/summary.hpp"
#include "records/view_state.hpp"
#include "records/views.hpp"

namespace palvorin::records {
namespace {

// Tells value() and same() to go through a list element by element; the partial specialisation
// below matches whatever the element type is, and other types fall back to this false case.
template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};

// Both unsigned limits stand next to their first value out of range: 4294967295 fits 32 bits and
// 4294967296 does not, and 18446744073709551615 and ...616 do the same for 64 bits. integer()
// draws from here just in texts with faults, since the negatives and the fraction and exponent
// forms need not be readable as whole numbers.
const std::vector<std::string> kIntegers = {
    "0", "7", "4294967295", "4294967296", "18446744073709551615", "18446744073709551616",
    "-1", "-0", "1.0", "1e2", "-9223372036854775808"};

// Pairs around the points where rounding changes the outcome. As a float, 3.4028235677973362e38
// still rounds down to the largest finite value, while 3.4028235677973366e38 is the halfway point
// and rounds to infinity; 7e-46 is just under half the smallest float step and becomes zero. 1e309
// and 1e-400 overflow and underflow even a double.
const std::vector<std::string> kNumbers = {
    "0", "-0", "0.0", "-0.0", "0.1", "1E5", "1e+5", "-2.5e-7", "123456789012345678901234567890",
    "3.4028235e38", "3.4028235677973362e38", "3.4028235677973366e38", "-3.4028236e38", "1e39",
    "1.17549435e-38", "1.4e-45", "7e-46", "1e-50", "4.9e-324", "1e-400", "1.7976931348623157e308",
    "1e309", "18446744073709551615", "-9223372036854775809"};

// Raw pieces of JSON string content; joined they stay valid JSON.
const std::vector<std::string> kStringPieces = {
    "a", "Grüße", "\\\"", "\\\\", "\\/", "\\u0000", "\\u001f", "\\b\\f\\n\\r\\t", "\\u00fc", "\x7f",
    "\\ud83d\\ude00", "𝄞", "€", " "};

// One value of each JSON kind, so a draw can by chance be of the kind that was wanted: "x" in
// place of a string is no fault at all.
const std::vector<std::string> kOtherValues = {"null", "true", "\"x\"", "[]", "{}", "1.5", "3"};

// Appends one random JSON text to a string. value() chooses a writer by the C++ type, and record()
// walks the field list of a described type and calls value() again for each member, so nesting
// follows the types. All draws come from one engine, so the seed fixes the whole sequence of
// texts, and one more draw anywhere changes everything after it.
class Gen {
 public:
  explicit Gen(std::uint64_t seed) : rng_(seed) {}

  // Every other text is faultless, so that large records get through too.
  template <class T>
  std::string text() {
    // Drawn once per text and then consulted by fault() at every depth, so a faultless text has no
    // fault in its nested members either.
    faults_ = one_in(2);
    std::string out;
    value<T>(out, 0);
    return out;
  }

 private:
  template <class V>
  void value(std::string& out, int depth) {
    // Rolled for each value, nested ones included, so faults add up: with 50 values the chance of
    // at least one wrong kind is already about 40 percent (1 - 0.99^50). At depth 0 it can replace
    // the whole text.
    if (fault(100)) {  // the wrong kind of value
      out += pick(kOtherValues);
      return;
    }
    // The tests are for exact types, and what matches none of them ends in record(), which needs a
    // Record<V>; a new member type without one must get its own branch here.
    if constexpr (std::same_as<V, bool>) {
      out += one_in(2) ? "true" : "false";
    } else if constexpr (std::same_as<V, std::string>) {
      string(out);
    } else if constexpr (std::same_as<V, std::uint32_t> || std::same_as<V, std::uint64_t>) {
      integer<V>(out);
    } else if constexpr (std::floating_point<V>) {
      number<V>(out);
    } else if constexpr (is_optional<V>::value) {
      // The inner value keeps the same depth, because an optional adds no nesting to the JSON
      // text.
      if (one_in(4)) {
        out += "null";
      } else {
        value<typename V::value_type>(out, depth);
      }
    } else if constexpr (is_vector<V>::value) {
      list(out, [&] { value<typename V::value_type>(out, depth + 1); });
    } else if constexpr (std::same_as<V, std::map<std::string, std::string>>) {
      object(out, [&] { string(out); });
    } else if constexpr (std::same_as<V, nlohmann::json> || std::same_as<V, RawJson>) {
      free_value(out, depth);
    } else if constexpr (std::same_as<V, RecordingKind>) {
      enumeration(out, {"dictation", "meeting"});
    } else if constexpr (std::same_as<V, RecordingState>) {
      enumeration(out, {"recording", "pending", "done"});
    } else if constexpr (std::same_as<V, SpeakerPair>) {
      // The faulty form is a list of zero to three strings, so it can still come out with the
      // right two.
      if (fault(10)) {
        list(out, [&] { string(out); });
      } else {
        out += '[';
        string(out);
        out += ',';
        string(out);
        out += ']';
      }
    } else if constexpr (std::same_as<V, Install>) {
      // An Install is generated as the text of an InstallForm, while check_round_trip() reads,
      // writes and compares the Install itself.
      value<InstallForm>(out, depth);
    } else {
      record<V>(out, depth);
    }
  }

  // True once in n draws on average; n must not be 0, as it is the divisor.
  bool one_in(std::uint64_t n) { return rng_() % n == 0; }
  // In a faultless text the second operand is not evaluated, so no random number is used up.
  bool fault(std::uint64_t one_in_n) { return faults_ && one_in(one_in_n); }
  // Gives 0 to n - 1, so n must be at least 1 and pick() needs a pool that is not empty.
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(rng_() % n); }
  const std::string& pick(const std::vector<std::string>& pool) { return pool[below(pool.size())]; }

  void string(std::string& out) {
    out += '"';
    // Zero to three pieces, so one string in four is empty. The pieces are already escaped and go
    // in as they are.
    for (std::size_t n = below(4); n > 0; --n) out += pick(kStringPieces);
    out += '"';
  }

  template <class U>
  void integer(std::string& out) {
    if (fault(4)) {
      out += pick(kIntegers);
    } else {
      // Half the numbers are below 1000, the others span the full range of U; the cast keeps the
      // low 32 bits for a 32-bit member, so this branch never leaves the range.
      out += std::to_string(one_in(2) ? rng_() % 1000 : static_cast<U>(rng_()));
    }
  }

  // A text of the enumeration, also in its one-member object form.
  void enumeration(std::string& out, std::initializer_list<const char*> texts) {
    // "anders" is in neither list the callers pass, so it acts as an unknown name.
    const std::string text = fault(4) ? "anders" : *(texts.begin() + below(texts.size()));
    out += one_in(4) ? "{\"" + text + "\":null}" : "\"" + text + "\"";
  }

  // Hard cases, and the shortest and the longest forms of random doubles and
  // floats, so that each precision's last digit is exercised.
  template <class F>
  void number(std::string& out) {
    // 64 characters are ample: 17 digits with sign, point and exponent, as in
    // -2.2250738585072014e-308, take 24.
    char buf[64];
    std::to_chars_result r{};
    switch (below(4)) {
      case 0: {
        // For a float, 1e39 becomes infinite in the cast and a faultless text draws again,
        // choosing among the four cases anew; for a double the same text is kept. 1e309 is drawn
        // again for both.
        const std::string& n = pick(kNumbers);
        // Out of range only in texts with faults.
        if (!faults_ && !std::isfinite(static_cast<F>(std::strtod(n.c_str(), nullptr))))
          return number<F>(out);
        out += n;
        return;
      }
      case 1: {
        // Random bits spread over all exponents, so huge and tiny values are as common as ordinary
        // ones. Infinities and NaN are drawn again because JSON cannot write them, and in
        // faultless texts so are doubles too large for a float member.
        const double d = std::bit_cast<double>(rng_());
        if (!std::isfinite(d) || (!faults_ && !std::isfinite(static_cast<F>(d)))) return number<F>(out);
        // 17 significant digits identify any double, and 9 any float below; the shortest form also
        // reads back to the same value, with fewer digits.
        r = one_in(2) ? std::to_chars(buf, buf + sizeof buf, d)
                      : std::to_chars(buf, buf + sizeof buf, d, std::chars_format::general, 17);
        break;
      }
      case 2: {
        // Needs no check against F as in the case above: a finite float fits a double too.
        const float f = std::bit_cast<float>(static_cast<std::uint32_t>(rng_()));
        if (!std::isfinite(f)) return number<F>(out);
        r = one_in(2) ? std::to_chars(buf, buf + sizeof buf, f)
                      : std::to_chars(buf, buf + sizeof buf, f, std::chars_format::general, 9);
        break;
      }
      default:
        r = std::to_chars(buf, buf + sizeof buf,
                          std::uniform_real_distribution<double>(-2, 2)(rng_));
    }
    // to_chars writes no terminating zero, so the end comes from r.ptr. The pool case has already
    // returned and never gets here.
    out.append(buf, r.ptr);
  }

  template <class Element>
  void list(std::string& out, Element element) {
    out += '[';
    // n is drawn once, in the initialiser; calling below() in the condition would redraw the limit
    // on every pass.
    for (std::size_t i = 0, n = below(4); i < n; ++i) {
      if (i > 0) out += ',';
      element();
    }
    out += ']';
  }

  template <class Member>
  void object(std::string& out, Member member) {
    out += '{';
    for (std::size_t i = 0, n = below(3); i < n; ++i) {
      if (i > 0) out += ',';
      // Names are drawn independently of each other, so a name can be empty or occur twice, in
      // faultless texts as well.
      string(out);
      out += ':';
      member();
    }
    out += '}';
  }

  void free_value(std::string& out, int depth) {
    // Beyond depth 3 the two recursive cases can no longer be drawn, which is what bounds the
    // nesting. "[]" and "{}" from the pool remain possible there, as they do not recurse.
    switch (depth > 3 ? below(4) : below(6)) {
      case 0: out += pick(kOtherValues); break;
      case 1: string(out); break;
      case 2: integer<std::uint64_t>(out); break;
      case 3: number<double>(out); break;
      case 4: list(out, [&] { free_value(out, depth + 1); }); break;
      default: object(out, [&] { free_value(out, depth + 1); }); break;
    }
  }

  // The object form with its members shuffled, some left out and an unknown
  // one added; or the array form, sometimes cut short.
  template <class T>
  void record(std::string& out, int depth) {
    // Each member is kept as its name and a closure that writes a fresh value when called, so the
    // order can be changed before anything is written. The closures refer to out and must run
    // before this method returns.
    std::vector<std::pair<std::string_view, std::function<void()>>> members;
    std::apply(
        [&](const auto&... f) {
          (members.emplace_back(f.key,
                                [&out, depth, this] {
                                  using V = std::decay_t<decltype(std::declval<T&>().*(f.member))>;
                                  value<V>(out, depth + 1);
                                }),
           ...);
        },
        Record<T>::fields);
    // Decided before the shuffle, because elements of the array form have no names and are told
    // apart by their position in the field list.
    if (one_in(5)) {
      // A cut text keeps 0 up to all of its members, so the cut can also change nothing.
      const std::size_t n = fault(3) ? below(members.size() + 1) : members.size();
      out += '[';
      for (std::size_t i = 0; i < n; ++i) {
        if (i > 0) out += ',';
        members[i].second();
      }
      out += ']';
      return;
    }
    std::shuffle(members.begin(), members.end(), rng_);
    // Joins after the shuffle, so it stays last. It does not depend on fault(): faultless texts
    // carry unknown members too.
    if (one_in(6)) members.emplace_back("unbekannt", [&] { free_value(out, depth + 1); });
    out += '{';
    // The index cannot decide about the comma, since the first members may be skipped; this flag
    // turns false with the first one written.
    bool first = true;
    for (const auto& [key, write_value] : members) {
      if (fault(10)) continue;
      if (!first) out += ',';
      first = false;
      out += '"';
      out += key;
      out += "\":";
      write_value();
    }
    out += '}';
  }

  std::mt19937_64 rng_;
  bool faults_ = false;
};

// Equality down to the bits of every float, so that a lost sign of zero or a
// last digit counts.
template <class V>
bool same(const V& a, const V& b) {
  if constexpr (std::floating_point<V>) {
    // With == the values 0.0 and -0.0 would be equal although their bits differ in the sign;
    // comparing as an integer of the same size tells them apart.
    return std::bit_cast<std::conditional_t<sizeof(V) == 4, std::uint32_t, std::uint64_t>>(a) ==
           std::bit_cast<std::conditional_t<sizeof(V) == 4, std::uint32_t, std::uint64_t>>(b);
  } else if constexpr (is_optional<V>::value) {
    // Two absent values are the same; the test of a keeps the dereference away from them.
    return a.has_value() == b.has_value() && (!a || same(*a, *b));
  } else if constexpr (is_vector<V>::value) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!same(a[i], b[i])) return false;
    }
    return true;
  } else if constexpr (Described<V>) {
    // Compares the members named in the field list, each through same() again, so floats in nested
    // records are compared by their bits as well.
    return std::apply([&](const auto&... f) { return (same(a.*(f.member), b.*(f.member)) && ...); },
                      Record<V>::fields);
  } else {
    return a == b;
  }
}

constexpr int kTextsPerRecord = 2000;

// Reads each generated text, writes the value in both forms and reads those back. A failed ASSERT
// leaves this function, so the rest of that record's texts are skipped, but the records after it
// still run.
template <class T>
void check_round_trip(std::uint64_t seed) {
  Gen gen(seed);
  int accepted = 0;
  const std::string name = Codec<T>::expected();
  for (int i = 0; i < kTextsPerRecord; ++i) {
    const std::string text = gen.text<T>();
    std::optional<T> read;
    // The parsed value gets a second chance because it can accept what the text reader refuses,
    // such as a member given twice. What either reader accepts has to survive the round trip.
    if (auto v = from_json_text<T>(text)) {
      read = std::move(*v);
    } else if (auto parsed = parse_json(text)) {
      if (auto from_value = from_json_value<T>(*parsed)) read = std::move(*from_value);
    }
    if (!read) continue;
    ++accepted;
    for (const std::string& written : {to_json(*read), to_json_pretty(*read)}) {
      // No second chance here: what was written has to pass the text reader itself.
      const auto back = from_json_text<T>(written);
      ASSERT_TRUE(back) << name << "\nread:  " << text << "\nwrote: " << written << "\n"
                        << back.error();
      ASSERT_TRUE(same(*read, *back)) << name << "\nread:  " << text << "\nwrote: " << written
                                      << "\nagain: " << to_json(*back);
    }
  }
  // Enough texts must get through for the property to say something.
  EXPECT_GE(accepted, kTextsPerRecord / 10) << name;
}

template <class... T>
void check_round_trips() {
  // The comma fold runs left to right, so the first record gets seed 1, the next one 2. Inserting
  // a type in the middle shifts the seeds, and so the texts, of those after it; append new ones to
  // keep them.
  std::uint64_t seed = 1;
  (check_round_trip<T>(seed++), ...);
}

TEST(RoundTrip, WhatAReaderAcceptsIsWrittenAndReadBackTheSame) {
  check_round_trips<Settings, History, Counts, Snippets, Done, Ducked, Meta, Install, CalendarLink,
                    Summary, Event, ContextFile, Created, MessageBody, ErrorCodeBody, TranscribeOut,
                    DictateOut, std::vector<FeedEntry>, std::vector<Frame>, AccountView,
                    CalendarState, SwissState>();
}

}  // namespace
}  // namespace palvorin::records
