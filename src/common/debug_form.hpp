// One-line debug forms: how log lines show the runner's values.
//
//   record            Name { a: 1, b: "x" }
//   variant, no data  Name
//   one held value    Name(value)
//   text              "…": \" \\ \n \r \t \0 escaped, other control characters
//                     and characters that do not print as \u{1b} (hex code point)
//   optional          None, or Some(value)
//   list              [a, b], or []
//   number            decimal, with a minus sign when negative
//   float             the shortest text that reads back the same, "1.0" for a
//                     whole value, exponent form ("1e16", "1.5e-7") from 1e16
//                     up and below 1e-4; NaN, inf, -inf
//   flag              true, false
//   JSON value        Null, Bool(true), Number(1.5), String("x"),
//                     Array [..], Object {"k": v}
//
// A form never spans lines: every line break in a text is escaped. Forms are
// appended to a std::string, which cannot fail, so no operation reports a
// failed write.
//
// A type gets its form by a specialization of Debug<T> with
//   static void write(std::string& out, const T& value);
// built from the pieces below; a log field shows it through shown(value):
//   logging::event(Level::info, target, "…", {{"hold", debug::shown(hold)}});
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/uuid.hpp"

namespace ombrel_config_common::debug {

template <class T>
struct Debug;

void text(std::string& out, std::string_view s);
void floating(std::string& out, double v);
void json_value(std::string& out, const nlohmann::json& v);

template <class T>
void write(std::string& out, const T& v);

namespace detail {
template <class T>
inline constexpr bool is_optional = false;
template <class T>
inline constexpr bool is_optional<std::optional<T>> = true;
template <class T>
inline constexpr bool is_vector = false;
template <class T, class A>
inline constexpr bool is_vector<std::vector<T, A>> = true;
}  // namespace detail

template <class T>
void write(std::string& out, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_integral_v<T>) {
    out += fmt::to_string(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    floating(out, static_cast<double>(v));
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    text(out, std::string_view(v));
  } else if constexpr (detail::is_optional<T>) {
    if (!v) {
      out += "None";
    } else {
      out += "Some(";
      write(out, *v);
      out += ')';
    }
  } else if constexpr (detail::is_vector<T>) {
    out += '[';
    bool first = true;
    for (const auto& item : v) {
      if (!first) out += ", ";
      first = false;
      write(out, item);
    }
    out += ']';
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    json_value(out, v);
  } else {
    Debug<T>::write(out, v);
  }
}

// Name { field: value, ... }
class Record {
 public:
  Record(std::string& out, std::string_view name) : out_(out) {
    out_ += name;
    out_ += " { ";
  }
  template <class T>
  Record& field(std::string_view name, const T& value) {
    if (!first_) out_ += ", ";
    first_ = false;
    out_ += name;
    out_ += ": ";
    write(out_, value);
    return *this;
  }
  void finish() { out_ += " }"; }

 private:
  std::string& out_;
  bool first_ = true;
};

// Name(value)
template <class T>
void wrapped(std::string& out, std::string_view name, const T& value) {
  out += name;
  out += '(';
  write(out, value);
  out += ')';
}

template <class T>
std::string to_debug(const T& v) {
  std::string out;
  write(out, v);
  return out;
}

// The identifiers of sessions and uploads: SessionId(…36 lower-case characters…).
struct SessionIdOf {
  ombrel_config_common::Uuid id;
};
struct UploadIdOf {
  ombrel_config_common::Uuid id;
};
template <>
struct Debug<SessionIdOf> {
  static void write(std::string& out, const SessionIdOf& v) { out += "SessionId(" + v.id.to_string() + ")"; }
};
template <>
struct Debug<UploadIdOf> {
  static void write(std::string& out, const UploadIdOf& v) { out += "UploadId(" + v.id.to_string() + ")"; }
};

// A value to format through its debug form (log fields, fmt).
template <class T>
struct Shown {
  const T& value;
};
template <class T>
Shown<T> shown(const T& value) {
  return Shown<T>{value};
}

}  // namespace ombrel_config_common::debug

template <class T>
struct fmt::formatter<ombrel_config_common::debug::Shown<T>> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const ombrel_config_common::debug::Shown<T>& s, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(ombrel_config_common::debug::to_debug(s.value), ctx);
  }
};
