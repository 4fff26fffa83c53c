// Records and their JSON forms, declared once.
//
// A record type T describes itself with a specialisation of Record<T>: its
// name, its kind and its members in declaration order. The writers and the
// readers of both forms follow from that list:
//
//   template <> struct Record<Leftover> {
//     static constexpr std::string_view name = "Leftover";
//     static constexpr RecordKind kind = RecordKind::RequiresMembers;
//     static constexpr auto fields = std::tuple{
//         field("path", &Leftover::path), field("len", &Leftover::len), ...};
//   };
//
// Reading rules: object form with members in any order (unknown members read
// past, a known member given twice refused) or array form in declaration
// order; missing members default or fail by the record's kind; every value
// must have its declared type and range. A reader gives the whole record or
// one error text, never a part.
#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "records/json.hpp"
#include "records/json_read.hpp"

namespace palvorin::records {

enum class RecordKind {
  RequiresMembers,  // a missing member fails, unless optional or defaulted
  AllDefaults,      // every missing member takes its default
};

// How a member is written when it has nothing to say.
enum class Omit {
  Never,      // always written ("null" for an absent optional)
  WhenNone,   // left out when the optional is absent
  WhenEmpty,  // left out when the text or list is empty (or the optional absent)
};

template <class R, class T>
struct Field {
  std::string_view key;
  T R::*member;
  bool defaulted = false;  // takes the default value when missing, in both forms
  Omit omit = Omit::Never;

  constexpr Field with_default() const {
    Field f = *this;
    f.defaulted = true;
    return f;
  }
  constexpr Field omitted(Omit o) const {
    Field f = *this;
    f.omit = o;
    return f;
  }
};

template <class R, class T>
constexpr Field<R, T> field(std::string_view key, T R::*member) {
  return Field<R, T>{key, member};
}

template <class T>
struct Record;

template <class T>
concept Described = requires {
  Record<T>::name;
  Record<T>::kind;
  Record<T>::fields;
};

template <class T>
struct Codec;

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

// ------------------------------------------------------------ scalar codecs

template <>
struct Codec<bool> {
  static std::string expected() { return "a boolean"; }
  static void write(JsonWriter& w, bool v) { w.boolean(v); }
  static bool read(JsonSource& s) {
    if (s.peek() != Token::Bool) s.fail_type(expected());
    return s.boolean();
  }
};

template <>
struct Codec<std::string> {
  static std::string expected() { return "a string"; }
  static void write(JsonWriter& w, const std::string& v) { w.str(v); }
  static std::string read(JsonSource& s) {
    if (s.peek() != Token::String) s.fail_type(expected());
    return s.string();
  }
};

template <class U>
  requires std::same_as<U, std::uint32_t> || std::same_as<U, std::uint64_t>
struct Codec<U> {
  static std::string expected() { return sizeof(U) == 4 ? "u32" : "u64"; }
  static void write(JsonWriter& w, U v) { w.u64(v); }
  static U read(JsonSource& s) {
    if (s.peek() != Token::Number) s.fail_type(expected());
    const Number n = s.number();
    if (n.kind == Number::Float) s.fail("invalid type: " + describe(n) + ", expected " + expected());
    if (n.kind == Number::Negative || n.u > std::numeric_limits<U>::max())
      s.fail("invalid value: " + describe(n) + ", expected " + expected());
    return static_cast<U>(n.u);
  }
};

template <class F>
  requires std::same_as<F, double> || std::same_as<F, float>
struct Codec<F> {
  static std::string expected() { return sizeof(F) == 4 ? "f32" : "f64"; }
  static void write(JsonWriter& w, F v) {
    if constexpr (sizeof(F) == 4) {
      w.f32(v);
    } else {
      w.f64(v);
    }
  }
  static F read(JsonSource& s) {
    if (s.peek() != Token::Number) s.fail_type(expected());
    const Number n = s.number();
    switch (n.kind) {
      case Number::Unsigned: return static_cast<F>(n.u);
      case Number::Negative: return static_cast<F>(n.i);
      case Number::Float: break;
    }
    if constexpr (sizeof(F) == 4) {
      // From the largest float plus half a step on, the value would round to
      // infinity, which the writer can only give as null.
      constexpr double kBeyondFloat = 0x1.ffffffp+127;
      if (n.f >= kBeyondFloat || n.f <= -kBeyondFloat) s.fail("number out of range");
    }
    return static_cast<F>(n.f);
  }
};

// A free JSON value; null stands for "absent".
template <>
struct Codec<nlohmann::json> {
  static std::string expected() { return "any valid JSON value"; }
  static void write(JsonWriter& w, const nlohmann::json& v) { w.value(v); }
  static nlohmann::json read(JsonSource& s) { return s.any(); }
};

// A value kept as the JSON text it arrived in, so that it can be handed on
// exactly as received: member order, number spelling and escapes included.
struct RawJson {
  std::string text;
  bool operator==(const RawJson&) const = default;
};

template <>
struct Codec<RawJson> {
  static std::string expected() { return "any valid JSON value"; }
  static void write(JsonWriter& w, const RawJson& v) { w.raw(v.text); }
  static RawJson read(JsonSource& s) { return RawJson{s.raw()}; }
};

template <class T>
struct Codec<std::optional<T>> {
  static std::string expected() { return Codec<T>::expected(); }
  static void write(JsonWriter& w, const std::optional<T>& v) {
    if (v) {
      Codec<T>::write(w, *v);
    } else {
      w.null();
    }
  }
  static std::optional<T> read(JsonSource& s) {
    if (s.peek() == Token::Null) {
      s.null();
      return std::nullopt;
    }
    return Codec<T>::read(s);
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static std::string expected() { return "a sequence"; }
  static void write(JsonWriter& w, const std::vector<T>& v) {
    w.begin_array();
    for (const auto& e : v) Codec<T>::write(w, e);
    w.end_array();
  }
  static std::vector<T> read(JsonSource& s) {
    if (s.peek() != Token::Array) s.fail_type(expected());
    std::vector<T> out;
    s.begin_array();
    while (s.next_element()) out.push_back(Codec<T>::read(s));
    return out;
  }
};

// A map from texts to texts; a key given twice keeps its last value.
template <>
struct Codec<std::map<std::string, std::string>> {
  static std::string expected() { return "a map"; }
  static void write(JsonWriter& w, const std::map<std::string, std::string>& v) {
    w.begin_object();
    for (const auto& [k, e] : v) w.field_str(k, e);
    w.end_object();
  }
  static std::map<std::string, std::string> read(JsonSource& s) {
    if (s.peek() != Token::Object) s.fail_type(expected());
    std::map<std::string, std::string> out;
    s.begin_object();
    while (auto k = s.next_key()) {
      std::string key(*k);
      out.insert_or_assign(std::move(key), Codec<std::string>::read(s));
    }
    return out;
  }
};

// ------------------------------------------------------------ records

template <class T>
bool is_none_or_empty(const T& v, Omit omit) {
  if (omit == Omit::Never) return false;
  if constexpr (is_optional<T>::value) {
    if (!v) return true;
    if (omit == Omit::WhenEmpty) {
      if constexpr (requires { v->empty(); }) return v->empty();
    }
    return false;
  } else if constexpr (requires { v.empty(); }) {
    return omit == Omit::WhenEmpty && v.empty();
  } else {
    return false;
  }
}

template <class T>
std::string record_expected() {
  return "struct " + std::string(Record<T>::name);
}

template <Described T>
struct Codec<T> {
  static constexpr std::size_t count = std::tuple_size_v<std::decay_t<decltype(Record<T>::fields)>>;

  static std::string expected() { return record_expected<T>(); }

  static void write(JsonWriter& w, const T& rec) {
    w.begin_object();
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                const auto& v = rec.*(f.member);
                if (is_none_or_empty(v, f.omit)) return;
                w.key(f.key);
                Codec<std::decay_t<decltype(v)>>::write(w, v);
              }(),
              ...);
        },
        Record<T>::fields);
    w.end_object();
  }

  static T read(JsonSource& s) {
    switch (s.peek()) {
      case Token::Object: return read_object(s);
      case Token::Array: return read_array(s);
      default: s.fail_type(expected());
    }
  }

 private:
  template <class F>
  static bool may_be_missing(const F& f) {
    using V = std::decay_t<decltype(std::declval<T>().*(f.member))>;
    return Record<T>::kind == RecordKind::AllDefaults || f.defaulted || is_optional<V>::value;
  }

  static T read_object(JsonSource& s) {
    T rec{};
    bool seen[count] = {};
    s.begin_object();
    while (auto key = s.next_key()) {
      bool known = false;
      std::size_t i = 0;
      std::apply(
          [&](const auto&... f) {
            (
                [&] {
                  if (!known && f.key == *key) {
                    known = true;
                    if (seen[i]) s.fail("duplicate field `" + std::string(f.key) + "`");
                    seen[i] = true;
                    using V = std::decay_t<decltype(rec.*(f.member))>;
                    rec.*(f.member) = Codec<V>::read(s);
                  }
                  ++i;
                }(),
                ...);
          },
          Record<T>::fields);
      if (!known) s.skip();
    }
    std::size_t i = 0;
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                if (!seen[i] && !may_be_missing(f)) s.fail("missing field `" + std::string(f.key) + "`");
                ++i;
              }(),
              ...);
        },
        Record<T>::fields);
    return rec;
  }

  static T read_array(JsonSource& s) {
    T rec{};
    s.begin_array();
    bool closed = false;
    std::size_t i = 0;
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                if (!closed && !s.next_element()) closed = true;
                if (closed) {
                  if (Record<T>::kind != RecordKind::AllDefaults && !f.defaulted) {
                    s.fail("invalid length " + std::to_string(i) + ", expected " + expected() +
                           " with " + std::to_string(count) + (count == 1 ? " element" : " elements"));
                  }
                } else {
                  using V = std::decay_t<decltype(rec.*(f.member))>;
                  rec.*(f.member) = Codec<V>::read(s);
                }
                ++i;
              }(),
              ...);
        },
        Record<T>::fields);
    if (!closed) s.end_record_array();
    return rec;
  }
};

// ------------------------------------------------------------ entry points

template <class T>
std::string to_json_pretty(const T& v) {
  JsonWriter w(Form::Indented);
  Codec<T>::write(w, v);
  return w.take();
}

template <class T>
std::string to_json(const T& v) {
  JsonWriter w(Form::Compact);
  Codec<T>::write(w, v);
  return w.take();
}

// Reads one whole text: the value, then nothing but white space.
template <class T>
std::expected<T, std::string> from_json_text(std::string_view text) {
  try {
    TextSource s(text);
    T v = Codec<T>::read(s);
    s.finish();
    return v;
  } catch (const JsonFailure& f) {
    return std::unexpected(f.message);
  }
}

// Reads an already parsed value (command arguments, free service replies).
template <class T>
std::expected<T, std::string> from_json_value(const nlohmann::json& value) {
  try {
    ValueSource s(value);
    return Codec<T>::read(s);
  } catch (const JsonFailure& f) {
    return std::unexpected(f.message);
  }
}

}  // namespace palvorin::records
