// The two written JSON forms of every record: indented for the files the
// program keeps, compact for replies, events and request bodies.
//
// Numbers are laid out by our own rules (shortest round-trip digits, positional
// within a fixed exponent range, ".0" for whole values) and never pass through
// locale-dependent functions: GTK sets the process locale, and German uses a
// decimal comma.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace palvorin::records {

enum class Form { Indented, Compact };

// Appends `v` in the number form of 64-bit values ("null" when not finite).
void append_f64(std::string& out, double v);
// Appends `v` in the number form of 32-bit values ("null" when not finite).
void append_f32(std::string& out, float v);
// Appends `s` as a JSON string with the escapes the forms allow, nothing more.
// A byte that does not belong to a well-formed UTF-8 sequence is written as
// U+FFFD, so that every text written can be read back.
void append_json_string(std::string& out, std::string_view s);
// Appends a free JSON value compactly, object members in ascending byte order.
void append_json_value(std::string& out, const nlohmann::json& v);

std::string format_f64(double v);
std::string format_f32(float v);
// `v` with exactly `decimals` digits after a point, rounded to the nearest,
// whatever the process's locale ("7.50", never "7,50").
std::string fixed_decimals(double v, int decimals);
// A free JSON value in compact form.
std::string json_value(const nlohmann::json& v);
// A bare array of texts in compact form.
std::string json_str_list(const std::vector<std::string>& items);

// Builds one JSON text in either form. The writer places separators, line
// breaks and indentation itself; callers only open, close and name members.
class JsonWriter {
 public:
  explicit JsonWriter(Form form) : form_(form) {}

  Form form() const { return form_; }

  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }

  // Starts a member: separator, key and key separator. The next value written
  // is the member's value.
  void key(std::string_view k);

  void null();
  void boolean(bool v);
  void str(std::string_view v);
  void u64(std::uint64_t v);
  void f64(double v);
  void f32(float v);
  void value(const nlohmann::json& v);  // free value, always compact inside
  // A value that is already JSON text, written as it stands.
  void raw(std::string_view json);

  // Member writers, one per kind of value.
  void field_bool(std::string_view k, bool v) { key(k), boolean(v); }
  void field_str(std::string_view k, std::string_view v) { key(k), str(v); }
  void field_opt_str(std::string_view k, const std::optional<std::string>& v);
  void field_str_list(std::string_view k, const std::vector<std::string>& v);
  void field_u32(std::string_view k, std::uint32_t v) { key(k), u64(v); }
  void field_u64(std::string_view k, std::uint64_t v) { key(k), u64(v); }
  void field_opt_u64(std::string_view k, const std::optional<std::uint64_t>& v);
  void field_f64(std::string_view k, double v) { key(k), f64(v); }
  void field_opt_f64(std::string_view k, const std::optional<double>& v);
  void field_f32(std::string_view k, float v) { key(k), f32(v); }
  void field_opt_value(std::string_view k, const nlohmann::json& v) { key(k), value(v); }

  // The finished text; the writer is empty afterwards.
  std::string take() { return std::move(out_); }
  const std::string& text() const { return out_; }

 private:
  void open(char bracket);
  void close(char bracket);
  void before_value();

  Form form_;
  std::string out_;
  // One entry per open object or array: whether anything was written into it.
  std::vector<bool> filled_;
  bool after_key_ = false;
};

}  // namespace palvorin::records
