// Pull readers over JSON: one over text, one over an already parsed value.
//
// Records are read straight from the text without building a tree first, so
// every failure carries the line and column where it was found and the
// reader stops at the first one. The error texts are the ones the stored
// files and the pages have always seen; they are part of the format.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace palvorin::records {

// Thrown inside the records module only; the public readers turn it into an
// error value.
struct JsonFailure {
  std::string message;
};

enum class Token { Null, Bool, Number, String, Array, Object };

struct Number {
  enum Kind { Unsigned, Negative, Float } kind;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
};

// What a reader found, for "invalid type: …" texts: `string "x"`, `integer `5``.
std::string describe(const Number& n);

class JsonSource {
 public:
  virtual ~JsonSource() = default;

  // The kind of the next value. Text: skips white space; fails on anything
  // that cannot start a value.
  virtual Token peek() = 0;
  virtual void null() = 0;
  virtual bool boolean() = 0;
  virtual Number number() = 0;
  virtual std::string string() = 0;

  virtual void begin_object() = 0;
  // The next member's key, or nothing at the end of the object. The view is
  // valid until the next call on the source.
  virtual std::optional<std::string_view> next_key() = 0;
  virtual void begin_array() = 0;
  // Whether another element follows; false consumes the closing bracket.
  virtual bool next_element() = 0;

  // Reads past one value of any kind (still checking that it is well formed).
  virtual void skip() = 0;
  // Reads one value of any kind into a free JSON value.
  virtual nlohmann::json any() = 0;
  // Reads one value of any kind and gives its JSON text: from a text the
  // bytes exactly as they stand there, from a parsed value its compact form.
  virtual std::string raw() = 0;

  // Closes the array form of a record once all its members are read; more
  // elements are an error.
  virtual void end_record_array() = 0;
  [[noreturn]] virtual void fail(std::string message) = 0;

  // Reads the next value to describe it in an "invalid type" text.
  std::string unexpected();
  [[noreturn]] void fail_type(std::string_view expected);
};

// Reads from UTF-8 text. Fails with "<message> at line L column C".
class TextSource final : public JsonSource {
 public:
  explicit TextSource(std::string_view text) : s_(text) {}

  Token peek() override;
  void null() override;
  bool boolean() override;
  Number number() override;
  std::string string() override;
  void begin_object() override;
  std::optional<std::string_view> next_key() override;
  void begin_array() override;
  bool next_element() override;
  void skip() override;
  nlohmann::json any() override;
  std::string raw() override;
  void end_record_array() override;
  [[noreturn]] void fail(std::string message) override;

  // Only white space may follow the value.
  void finish();

 private:
  struct Frame {
    bool object;
    bool first;
  };

  int skip_ws();  // next byte or -1 at the end
  [[noreturn]] void fail_at(std::size_t index, std::string_view message);
  [[noreturn]] void fail_peek(std::string_view message);
  void literal(std::string_view rest);
  void read_string_into(std::string& out);
  std::string_view read_key();
  void enter();
  void expect_colon();
  std::uint32_t hex4();

  std::string_view s_;
  std::size_t pos_ = 0;
  int depth_left_ = 128;
  std::vector<Frame> frames_;
  std::string scratch_;
  bool need_colon_ = false;
};

// Reads from a parsed value. Fails with the message alone.
class ValueSource final : public JsonSource {
 public:
  explicit ValueSource(const nlohmann::json& root) : cur_(&root) {}

  Token peek() override;
  void null() override;
  bool boolean() override;
  Number number() override;
  std::string string() override;
  void begin_object() override;
  std::optional<std::string_view> next_key() override;
  void begin_array() override;
  bool next_element() override;
  void skip() override;
  nlohmann::json any() override;
  std::string raw() override;
  void end_record_array() override;
  [[noreturn]] void fail(std::string message) override;

 private:
  struct Frame {
    const nlohmann::json* node;
    nlohmann::json::const_iterator it;
  };
  const nlohmann::json& take();

  const nlohmann::json* cur_;
  std::vector<Frame> frames_;
};

// Parses a whole text as a free JSON value (members given twice keep the last).
std::optional<nlohmann::json> parse_json(std::string_view text, std::string* error = nullptr);

// The text of member `key` of the object that `text` holds, exactly as it
// stands there (the last one when given twice, as parse_json keeps it);
// "null" when the text is no object, cannot be read or lacks the member.
std::string member_text(std::string_view text, std::string_view key);

}  // namespace palvorin::records
