/*
 * Reads JSON through one pull interface with two sources: TextSource parses bytes, and ValueSource
 * walks a tree that is already parsed. A reader calls peek() for the kind of the next value, then
 * the matching read; for a container it calls begin_object() or begin_array() and loops on
 * next_key() or next_element(), which close the container when they report its end. Both keep a
 * stack of open containers, and TextSource also tracks its position, the remaining depth and
 * whether a colon is still due. Errors leave as a JsonFailure, which parse_json() and
 * member_text() catch.
 */
#include "records/json_read.hpp"

#include "base/text.hpp"

#include <charconv>
#include <cmath>
#include <utility>

#include "records/json.hpp"

namespace palvorin::records {

namespace {

bool is_digit(int c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}


}  // namespace

std::string describe(const Number& n) {
  switch (n.kind) {
    case Number::Unsigned: return "integer `" + std::to_string(n.u) + "`";
    case Number::Negative: return "integer `" + std::to_string(n.i) + "`";
    case Number::Float: break;
  }
  return "floating point `" + format_f64(n.f) + "`";
}

// Consumes a scalar but leaves an array or object unread, so in a TextSource the reported position
// is just after a scalar or just before an opening bracket.
std::string JsonSource::unexpected() {
  switch (peek()) {
    case Token::Null: null(); return "null";
    case Token::Bool: return boolean() ? "boolean `true`" : "boolean `false`";
    case Token::Number: return describe(number());
    case Token::String: {
      std::string s = "string ";
      append_json_string(s, string());
      return s;
    }
    case Token::Array: return "sequence";
    case Token::Object: return "map";
  }
  return "value";
}

void JsonSource::fail_type(std::string_view expected) {
  // Described before fail(), because reading the value moves the position that a TextSource
  // reports.
  std::string found = unexpected();
  fail("invalid type: " + found + ", expected " + std::string(expected));
  std::unreachable();
}

// ---------------------------------------------------------------- text

int TextSource::skip_ws() {
  while (pos_ < s_.size()) {
    const char c = s_[pos_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return static_cast<unsigned char>(c);
    ++pos_;
  }
  return -1;
}

void TextSource::fail_at(std::size_t index, std::string_view message) {
  if (index > s_.size()) index = s_.size();
  std::size_t line = 1, column = 0;
  for (std::size_t i = 0; i < index; ++i) {
    if (s_[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  throw JsonFailure{std::string(message) + " at line " + std::to_string(line) + " column " +
                    std::to_string(column)};
}

// Counts in the byte that was looked at but not consumed; fail() stops at the last consumed one.
void TextSource::fail_peek(std::string_view message) { fail_at(pos_ + 1, message); }

void TextSource::fail(std::string message) { fail_at(pos_, message); }

// Stops on the value's first byte without consuming it, which null(), boolean(), number() and
// string() rely on, as they do not skip white space themselves. A colon still owed after a key is
// read here, once, so a second call gives the same answer.
Token TextSource::peek() {
  if (need_colon_) expect_colon();
  switch (skip_ws()) {
    case -1: fail_at(s_.size(), "EOF while parsing a value");
    case 'n': return Token::Null;
    case 't':
    case 'f': return Token::Bool;
    case '"': return Token::String;
    case '[': return Token::Array;
    case '{': return Token::Object;
    case '-':
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9': return Token::Number;
    default: fail_peek("expected value");
  }
}

void TextSource::literal(std::string_view rest) {
  for (char c : rest) {
    if (pos_ >= s_.size()) fail_at(s_.size(), "EOF while parsing a value");
    if (s_[pos_++] != c) fail_at(pos_, "expected ident");
  }
}

void TextSource::null() {
  ++pos_;
  literal("ull");
}

bool TextSource::boolean() {
  if (s_[pos_++] == 't') {
    literal("rue");
    return true;
  }
  literal("alse");
  return false;
}

// The scan checks JSON's grammar itself before converting, because from_chars would also take
// forms such as "01" or "1.".
Number TextSource::number() {
  const std::size_t start = pos_;
  const bool negative = s_[pos_] == '-';
  if (negative) ++pos_;
  auto at = [&]() -> int { return pos_ < s_.size() ? static_cast<unsigned char>(s_[pos_]) : -1; };
  auto digits = [&] {
    while (is_digit(at())) ++pos_;
  };

  if (at() == -1) fail_at(s_.size(), "EOF while parsing a value");
  // A leading zero must stand alone: "0" and "0.5" pass, "01" fails.
  if (at() == '0') {
    ++pos_;
    if (is_digit(at())) fail_peek("invalid number");
  } else if (is_digit(at())) {
    digits();
  } else {
    fail_peek("invalid number");
  }
  const std::size_t int_end = pos_;
  bool is_float = false;
  if (at() == '.') {
    is_float = true;
    ++pos_;
    if (at() == -1) fail_at(s_.size(), "EOF while parsing a value");
    if (!is_digit(at())) fail_peek("invalid number");
    digits();
  }
  if (at() == 'e' || at() == 'E') {
    is_float = true;
    ++pos_;
    if (at() == '+' || at() == '-') ++pos_;
    if (at() == -1) fail_at(s_.size(), "EOF while parsing a value");
    if (!is_digit(at())) fail_peek("invalid number");
    digits();
  }

  if (!is_float) {
    std::uint64_t u = 0;
    const char* first = s_.data() + start + (negative ? 1 : 0);
    auto r = std::from_chars(first, s_.data() + int_end, u);
    if (r.ec == std::errc{}) {
      if (!negative) return Number{Number::Unsigned, u, 0, 0};
      // Negation is done in unsigned arithmetic, so 2^63 maps to the smallest int64_t. Zero is
      // left out to let "-0" keep its sign as a double.
      if (u != 0 && u <= (std::uint64_t{1} << 63))
        return Number{Number::Negative, 0, static_cast<std::int64_t>(0 - u), 0};
    }
  }
  // Fractions, exponents, "-0" and integers too large for 64 bits.
  double f = 0;
  auto r = std::from_chars(s_.data() + start, s_.data() + pos_, f);
  // from_chars reports the same code for too large and too small, so the size is estimated from
  // whole digits plus exponent: "1e400" gives 1 + 400 and fails, "1e-400" gives 1 - 400 and
  // becomes zero.
  if (r.ec == std::errc::result_out_of_range) {
    // Tell overflow from underflow by the decimal magnitude of the text.
    std::string_view t = s_.substr(start, pos_ - start);
    long exp = 0;
    if (auto e = t.find_first_of("eE"); e != std::string_view::npos) {
      std::string_view ex = t.substr(e + 1);
      if (!ex.empty() && ex[0] == '+') ex.remove_prefix(1);
      // An exponent that does not fit a long is replaced by one of the same sign far outside
      // double's range.
      if (std::from_chars(ex.data(), ex.data() + ex.size(), exp).ec != std::errc{})
        exp = ex.starts_with('-') ? -100000 : 100000;
      t = t.substr(0, e);
    }
    if (t.starts_with('-')) t.remove_prefix(1);
    const auto dot = t.find('.');
    const std::string_view whole = t.substr(0, dot);
    const long magnitude = (whole == "0" ? 0 : static_cast<long>(whole.size())) + exp;
    if (magnitude > 0) fail("number out of range");
    f = negative ? -0.0 : 0.0;
  }
  return Number{Number::Float, 0, 0, f};
}

std::uint32_t TextSource::hex4() {
  if (pos_ + 4 > s_.size()) {
    pos_ = s_.size();
    fail_at(s_.size(), "EOF while parsing a string");
  }
  std::uint32_t v = 0;
  for (int k = 0; k < 4; ++k) {
    const int h = hex_value(s_[pos_++]);
    if (h < 0) fail_at(pos_, "invalid escape");
    v = (v << 4) | static_cast<std::uint32_t>(h);
  }
  return v;
}

// Appends to `out` without clearing it, and leaves pos_ after the closing quote. Plain stretches
// are copied whole from `run`; an escape flushes the stretch and adds its decoded form.
void TextSource::read_string_into(std::string& out) {
  // pos_ is just past the opening quote.
  std::size_t run = pos_;
  while (true) {
    if (pos_ >= s_.size()) fail_at(s_.size(), "EOF while parsing a string");
    const auto c = static_cast<unsigned char>(s_[pos_]);
    if (c == '"') {
      out.append(s_.substr(run, pos_ - run));
      ++pos_;
      return;
    }
    if (c >= 0x80) {
      const std::size_t n = base::utf8_sequence_length(s_, pos_);
      // Refused rather than replaced, unlike in append_json_string().
      if (n == 0) fail_at(pos_ + 1, "invalid unicode code point");
      pos_ += n;
      continue;
    }
    if (c >= 0x20 && c != '\\') {
      ++pos_;
      continue;
    }
    if (c < 0x20) fail_at(pos_ + 1, "control character (\\u0000-\\u001F) found while parsing a string");
    out.append(s_.substr(run, pos_ - run));
    ++pos_;
    if (pos_ >= s_.size()) fail_at(s_.size(), "EOF while parsing a string");
    switch (s_[pos_++]) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '/': out.push_back('/'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        std::uint32_t cp = hex4();
        if (cp >= 0xDC00 && cp <= 0xDFFF) fail("lone leading surrogate in hex escape");
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (pos_ >= s_.size()) fail_at(s_.size(), "EOF while parsing a string");
          if (s_[pos_] != '\\') fail_peek("unexpected end of hex escape");
          ++pos_;
          if (pos_ >= s_.size()) fail_at(s_.size(), "EOF while parsing a string");
          if (s_[pos_] != 'u') fail_peek("unexpected end of hex escape");
          ++pos_;
          const std::uint32_t low = hex4();
          if (low < 0xDC00 || low > 0xDFFF) fail("lone leading surrogate in hex escape");
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        base::append_utf8(out, cp);
        break;
      }
      default: fail_at(pos_, "invalid escape");
    }
    run = pos_;
  }
}

std::string TextSource::string() {
  ++pos_;
  std::string out;
  read_string_into(out);
  return out;
}

// A container takes a level here and gives it back where its frame is popped. The limit bounds how
// deep nested input can drive the recursion of skip() and any().
void TextSource::enter() {
  if (--depth_left_ == 0) fail_at(pos_, "recursion limit exceeded");
}

void TextSource::begin_object() {
  ++pos_;
  enter();
  frames_.push_back({true, true});
}

void TextSource::begin_array() {
  ++pos_;
  enter();
  frames_.push_back({false, true});
}

// Put off until the value is asked for, so next_key() can tell from need_colon_ whether the last
// value was read.
void TextSource::expect_colon() {
  need_colon_ = false;
  const int c = skip_ws();
  if (c == ':') {
    ++pos_;
    return;
  }
  fail_peek(c == -1 ? "EOF while parsing an object" : "expected `:`");
}

// The view returned may point into scratch_, which the next escaped key or skipped string
// overwrites; a caller that needs the name longer must copy it, as any() does.
std::string_view TextSource::read_key() {
  ++pos_;  // opening quote
  const std::size_t start = pos_;
  // Plain keys are handed out as a view into the text; keys with escapes are
  // decoded into the scratch buffer.
  while (pos_ < s_.size()) {
    const auto c = static_cast<unsigned char>(s_[pos_]);
    if (c == '"') {
      ++pos_;
      need_colon_ = true;
      return s_.substr(start, pos_ - 1 - start);
    }
    // Bytes from 0x80 up also take the slow path, where their UTF-8 is checked, and control
    // characters end there as errors.
    if (c == '\\' || c < 0x20 || c >= 0x80) break;
    ++pos_;
  }
  pos_ = start;
  scratch_.clear();
  read_string_into(scratch_);
  need_colon_ = true;
  return scratch_;
}

std::optional<std::string_view> TextSource::next_key() {
  if (need_colon_) {
    // The previous member's value was never read: read past it.
    skip();
  }
  // Taken after skip(), which may push and pop frames and could leave an earlier reference
  // dangling.
  Frame& f = frames_.back();
  int c = skip_ws();
  if (c == '}') {
    ++pos_;
    frames_.pop_back();
    ++depth_left_;
    return std::nullopt;
  }
  if (f.first) {
    f.first = false;
    if (c == -1) fail_peek("EOF while parsing an object");
  } else if (c == ',') {
    ++pos_;
    c = skip_ws();
    if (c == '}') fail_peek("trailing comma");
    if (c == -1) fail_peek("EOF while parsing a value");
  } else {
    fail_peek(c == -1 ? "EOF while parsing an object" : "expected `,` or `}`");
  }
  if (c != '"') fail_peek("key must be a string");
  return read_key();
}

// Unlike next_key(), it does not pass over an unread value: the caller must consume each element
// before asking for the next, or the comma test fails.
bool TextSource::next_element() {
  Frame& f = frames_.back();
  int c = skip_ws();
  if (c == ']') {
    ++pos_;
    frames_.pop_back();
    ++depth_left_;
    return false;
  }
  if (f.first) {
    f.first = false;
    if (c == -1) fail_peek("EOF while parsing a list");
    return true;
  }
  if (c == ',') {
    ++pos_;
    if (skip_ws() == ']') fail_peek("trailing comma");
    return true;
  }
  fail_peek(c == -1 ? "EOF while parsing a list" : "expected `,` or `]`");
}

// For a reader that has taken all the elements it wants: the array must end here, and a further
// element is an error.
void TextSource::end_record_array() {
  const int c = skip_ws();
  if (c == ']') {
    ++pos_;
    frames_.pop_back();
    ++depth_left_;
    return;
  }
  if (c == ',') {
    ++pos_;
    fail_peek(skip_ws() == ']' ? "trailing comma" : "trailing characters");
  }
  fail_peek(c == -1 ? "EOF while parsing a list" : "trailing characters");
}

// Parses in full what it discards, so malformed text inside an ignored member still fails.
void TextSource::skip() {
  switch (peek()) {
    case Token::Null: null(); return;
    case Token::Bool: boolean(); return;
    case Token::Number: number(); return;
    case Token::String:
      ++pos_;
      scratch_.clear();
      read_string_into(scratch_);
      return;
    case Token::Array:
      begin_array();
      while (next_element()) skip();
      return;
    case Token::Object:
      begin_object();
      while (next_key()) skip();
      return;
  }
}

std::string TextSource::raw() {
  // Moves past a pending colon and white space, so the copy starts at the value's first byte.
  peek();
  const std::size_t start = pos_;
  skip();
  return std::string(s_.substr(start, pos_ - start));
}

nlohmann::json TextSource::any() {
  switch (peek()) {
    case Token::Null: null(); return nullptr;
    case Token::Bool: return boolean();
    case Token::Number: {
      const Number n = number();
      if (n.kind == Number::Unsigned) return n.u;
      if (n.kind == Number::Negative) return n.i;
      return n.f;
    }
    case Token::String: return string();
    case Token::Array: {
      auto a = nlohmann::json::array();
      begin_array();
      while (next_element()) a.push_back(any());
      return a;
    }
    case Token::Object: {
      auto o = nlohmann::json::object();
      begin_object();
      while (auto k = next_key()) {
        // Copied before any() reads the value, which may overwrite scratch_ under the view.
        std::string key(*k);
        o[std::move(key)] = any();  // a repeated member keeps its last value
      }
      return o;
    }
  }
  return nullptr;
}

void TextSource::finish() {
  if (skip_ws() != -1) fail_peek("trailing characters");
}

// ---------------------------------------------------------------- value

const nlohmann::json& ValueSource::take() {
  const nlohmann::json* v = cur_;
  // A value can be taken once; cur_ then stays null until next_key() or next_element() sets it
  // again.
  cur_ = nullptr;
  return *v;
}

Token ValueSource::peek() {
  using T = nlohmann::json::value_t;
  switch (cur_->type()) {
    case T::boolean: return Token::Bool;
    case T::number_integer:
    case T::number_unsigned:
    case T::number_float: return Token::Number;
    case T::string: return Token::String;
    case T::array: return Token::Array;
    case T::object: return Token::Object;
    default: return Token::Null;
  }
}

void ValueSource::null() { take(); }

bool ValueSource::boolean() { return take().get<bool>(); }

Number ValueSource::number() {
  const auto& v = take();
  // Tested first because is_number_integer() is true for unsigned values as well.
  if (v.is_number_unsigned()) return Number{Number::Unsigned, v.get<std::uint64_t>(), 0, 0};
  if (v.is_number_integer()) {
    const auto i = v.get<std::int64_t>();
    // A signed value that is not negative is reported as Unsigned, the kind TextSource gives for
    // the same digits.
    if (i >= 0) return Number{Number::Unsigned, static_cast<std::uint64_t>(i), 0, 0};
    return Number{Number::Negative, 0, i, 0};
  }
  return Number{Number::Float, 0, 0, v.get<double>()};
}

std::string ValueSource::string() { return take().get<std::string>(); }

void ValueSource::begin_object() {
  const auto& v = take();
  frames_.push_back({&v, v.begin()});
}

void ValueSource::begin_array() { begin_object(); }

std::optional<std::string_view> ValueSource::next_key() {
  Frame& f = frames_.back();
  if (f.it == f.node->end()) {
    frames_.pop_back();
    return std::nullopt;
  }
  // An unread value needs no skipping: the next call just points cur_ elsewhere.
  cur_ = &f.it.value();
  std::string_view key = f.it.key();
  ++f.it;
  return key;
}

bool ValueSource::next_element() {
  Frame& f = frames_.back();
  if (f.it == f.node->end()) {
    frames_.pop_back();
    return false;
  }
  cur_ = &*f.it;
  ++f.it;
  return true;
}

void ValueSource::end_record_array() {
  const Frame f = frames_.back();
  frames_.pop_back();
  if (f.it != f.node->end())
    fail("invalid length " + std::to_string(f.node->size()) + ", expected fewer elements in array");
}

void ValueSource::skip() { take(); }

nlohmann::json ValueSource::any() { return take(); }

std::string ValueSource::raw() {
  // Writes the value anew in compact form, where TextSource::raw() returns the original
  // characters.
  return json_value(take());
}

void ValueSource::fail(std::string message) { throw JsonFailure{std::move(message)}; }

std::optional<nlohmann::json> parse_json(std::string_view text, std::string* error) {
  try {
    TextSource src(text);
    nlohmann::json v = src.any();
    // Without this, "1 2" would be accepted as 1.
    src.finish();
    return v;
  } catch (const JsonFailure& f) {
    if (error) *error = f.message;
    return std::nullopt;
  }
}

// Gives "null" when the text is malformed, is no object or lacks the key, so a caller cannot tell
// these from a member that holds null. Of repeated members the last one counts.
std::string member_text(std::string_view text, std::string_view key) {
  std::string found = "null";
  try {
    TextSource src(text);
    if (src.peek() != Token::Object) return found;
    src.begin_object();
    while (const auto name = src.next_key()) {
      if (*name == key)
        found = src.raw();
      else
        src.skip();
    }
    // The member may already be found, but an error later in the text still turns the result into
    // "null".
    src.finish();
  } catch (const JsonFailure&) {
    return "null";
  }
  return found;
}

}  // namespace palvorin::records
