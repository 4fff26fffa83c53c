/*
 * Turns numbers, strings and free JSON values into text, and builds whole documents with
 * JsonWriter. The append functions add to a caller's string, and the writer uses them for its own
 * values, so both share one number and string form. In the writer, before_value() runs ahead of a
 * key or value and places the comma, line break and indentation. open() and close() push and pop
 * one flag per container, which tells it whether a comma is due, so begin and end calls must pair
 * up.
 */
#include "records/json.hpp"

#include "base/text.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <system_error>

namespace palvorin::records {

namespace {

// Lays out the shortest round-trip digits of a finite, non-zero value.
// `sci` is what std::to_chars gives in scientific form, e.g. "-1.25e+20".
void layout_number(std::string& out, std::string_view sci, int lo, int hi) {
  std::size_t i = 0;
  if (sci[i] == '-') {
    out.push_back('-');
    ++i;
  }
  char digits[32];
  int n = 0;
  for (; i < sci.size() && sci[i] != 'e'; ++i) {
    if (sci[i] != '.') digits[n++] = sci[i];
  }
  while (n > 1 && digits[n - 1] == '0') --n;  // to_chars never pads, but be sure
  int e = 0;
  if (i < sci.size()) {
    // from_chars accepts a minus but no plus, so "e+20" is read from the 2 and "e-07" from the
    // minus.
    std::from_chars(sci.data() + i + (sci[i + 1] == '+' ? 2 : 1), sci.data() + sci.size(), e);
  }
  const std::string_view d(digits, static_cast<std::size_t>(n));
  if (e >= lo && e <= hi) {
    // Whole value: "1.5e+03" has the digits 15 and e = 3, so 3 - 2 + 1 = 2 zeros follow, giving
    // "1500.0".
    if (e >= n - 1) {
      out.append(d);
      out.append(static_cast<std::size_t>(e - n + 1), '0');
      out.append(".0");
    } else if (e < 0) {
      // "2.5e-03" puts 3 - 1 = 2 zeros after the point: "0.0025".
      out.append("0.");
      out.append(static_cast<std::size_t>(-e - 1), '0');
      out.append(d);
    } else {
      // The point falls among the digits: "1.25e+01" splits 125 after e + 1 = 2 digits into
      // "12.5".
      out.append(d.substr(0, static_cast<std::size_t>(e + 1)));
      out.push_back('.');
      out.append(d.substr(static_cast<std::size_t>(e + 1)));
    }
    return;
  }
  out.push_back(d[0]);
  if (n > 1) {
    out.push_back('.');
    out.append(d.substr(1));
  }
  out.push_back('e');
  out.push_back(e < 0 ? '-' : '+');
  char exp[8];
  // The sign is already out, and printing the magnitude anew drops the padding of to_chars:
  // "1e-07" becomes "1e-7".
  auto r = std::to_chars(exp, exp + sizeof exp, e < 0 ? -e : e);
  out.append(exp, r.ptr);
}

// F stays the value's own type up to to_chars: 0.1f gives "0.1", where the same value widened to
// double would give "0.10000000149011612".
template <class F>
void append_float(std::string& out, F v, int lo, int hi) {
  if (!std::isfinite(v)) {
    out.append("null");
    return;
  }
  if (v == 0) {
    out.append(std::signbit(v) ? "-0.0" : "0.0");
    return;
  }
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  layout_number(out, std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)), lo, hi);
}

void append_u64(std::string& out, std::uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

}  // namespace

// The bounds are decimal exponents, both inclusive: 1e15 is written "1000000000000000.0" and 1e16
// "1e+16"; 0.00001 stays positional and 0.000001 becomes "1e-6".
void append_f64(std::string& out, double v) { append_float(out, v, -5, 15); }
void append_f32(std::string& out, float v) { append_float(out, v, -6, 12); }

std::string fixed_decimals(double v, int decimals) {
  // std::to_chars never looks at the locale. The buffer holds every finite
  // double in fixed form (at most 309 digits) with the decimals asked for.
  char buffer[400];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, v, std::chars_format::fixed, decimals);
  return std::string(buffer, result.ptr);
}

std::string format_f64(double v) {
  std::string s;
  append_f64(s, v);
  return s;
}

std::string format_f32(float v) {
  std::string s;
  append_f32(s, v);
  return s;
}

// Unchanged bytes are copied in stretches: `run` marks the first byte not yet written, and a
// stretch goes out when a byte must be replaced or the text ends.
void append_json_string(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t run = 0;  // start of the stretch copied unchanged
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      if (const std::size_t n = base::utf8_sequence_length(s, i); n != 0) {
        i += n - 1;
        continue;
      }
      // One bad byte is replaced at a time, so the byte after it is examined afresh and may start
      // a valid sequence.
      out.append(s.substr(run, i - run));
      run = i + 1;
      out.append("\xEF\xBF\xBD");
      continue;
    }
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.substr(run, i - run));
    run = i + 1;
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\t': out.append("\\t"); break;
      case '\n': out.append("\\n"); break;
      case '\f': out.append("\\f"); break;
      case '\r': out.append("\\r"); break;
      default: {
        const char esc[] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
        out.append(esc, sizeof esc);
      }
    }
  }
  out.append(s.substr(run));
  out.push_back('"');
}

void append_json_value(std::string& out, const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::null:
    case T::discarded: out.append("null"); return;
    case T::boolean: out.append(v.get<bool>() ? "true" : "false"); return;
    case T::number_unsigned: append_u64(out, v.get<std::uint64_t>()); return;
    case T::number_integer: {
      const auto i = v.get<std::int64_t>();
      if (i < 0) {
        out.push_back('-');
        // Negating as unsigned is defined even for the smallest value: -9223372036854775808 yields
        // 9223372036854775808, which int64_t cannot hold.
        append_u64(out, 0 - static_cast<std::uint64_t>(i));
      } else {
        append_u64(out, static_cast<std::uint64_t>(i));
      }
      return;
    }
    case T::number_float: append_f64(out, v.get<double>()); return;
    case T::string: append_json_string(out, v.get_ref<const std::string&>()); return;
    case T::binary: out.append("null"); return;
    case T::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out.push_back(',');
        first = false;
        append_json_value(out, e);
      }
      out.push_back(']');
      return;
    }
    case T::object: {
      // nlohmann's default object is a std::map: iteration is already in
      // ascending byte order of the keys.
      out.push_back('{');
      bool first = true;
      for (const auto& [k, e] : v.items()) {
        if (!first) out.push_back(',');
        first = false;
        append_json_string(out, k);
        out.push_back(':');
        append_json_value(out, e);
      }
      out.push_back('}');
      return;
    }
  }
}

std::string json_value(const nlohmann::json& v) {
  std::string s;
  append_json_value(s, v);
  return s;
}

std::string json_str_list(const std::vector<std::string>& items) {
  JsonWriter w(Form::Compact);
  w.begin_array();
  for (const auto& s : items) w.str(s);
  w.end_array();
  return w.take();
}

// Must run before a key or value is put out. A value right after its key returns early, because
// key() already placed the separator; otherwise the flag of the innermost container decides on the
// comma.
void JsonWriter::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (filled_.empty()) return;  // the outermost value
  if (filled_.back()) out_.push_back(',');
  filled_.back() = true;
  if (form_ == Form::Indented) {
    out_.push_back('\n');
    out_.append(filled_.size() * 2, ' ');
  }
}

void JsonWriter::open(char bracket) {
  // Comes before the push, since the comma and indentation belong to the enclosing container.
  before_value();
  out_.push_back(bracket);
  filled_.push_back(false);
}

void JsonWriter::close(char bracket) {
  // Read before the pop. An empty container closes on the same line, as "{}"; a filled one closes
  // at the indentation of the level outside it.
  const bool filled = filled_.back();
  filled_.pop_back();
  if (filled && form_ == Form::Indented) {
    out_.push_back('\n');
    out_.append(filled_.size() * 2, ' ');
  }
  out_.push_back(bracket);
}

void JsonWriter::key(std::string_view k) {
  before_value();
  append_json_string(out_, k);
  out_.append(form_ == Form::Indented ? ": " : ":");
  after_key_ = true;
}

void JsonWriter::null() {
  before_value();
  out_.append("null");
}

void JsonWriter::boolean(bool v) {
  before_value();
  out_.append(v ? "true" : "false");
}

void JsonWriter::str(std::string_view v) {
  before_value();
  append_json_string(out_, v);
}

void JsonWriter::u64(std::uint64_t v) {
  before_value();
  append_u64(out_, v);
}

void JsonWriter::f64(double v) {
  before_value();
  append_f64(out_, v);
}

void JsonWriter::f32(float v) {
  before_value();
  append_f32(out_, v);
}

void JsonWriter::value(const nlohmann::json& v) {
  before_value();
  append_json_value(out_, v);
}

// Nothing is checked or re-indented, so `json` must be one complete value for the result to stay
// valid.
void JsonWriter::raw(std::string_view json) {
  before_value();
  out_.append(json);
}

// None is written as null, so the member is present either way.
void JsonWriter::field_opt_str(std::string_view k, const std::optional<std::string>& v) {
  key(k);
  v ? str(*v) : null();
}

void JsonWriter::field_str_list(std::string_view k, const std::vector<std::string>& v) {
  key(k);
  begin_array();
  for (const auto& s : v) str(s);
  end_array();
}

void JsonWriter::field_opt_u64(std::string_view k, const std::optional<std::uint64_t>& v) {
  key(k);
  v ? u64(*v) : null();
}

void JsonWriter::field_opt_f64(std::string_view k, const std::optional<double>& v) {
  key(k);
  v ? f64(*v) : null();
}

}  // namespace palvorin::records
