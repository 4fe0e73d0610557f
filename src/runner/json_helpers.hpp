// Reading helpers the stored records share, on top of the JSON kit: maps
// whose values are read by a reader of their own (lists are the kit's
// `json::read_array`, or `json::read_value` of a vector).
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "proto/json_fields.hpp"

namespace ombrel_runner::stored {

namespace json = ombrel_proto::json;

// A JSON object into a map sorted by key (bytes), each value read by
// `read_one(src, value)`. A key given twice keeps its later value (only JSON
// text can hold one; a parsed tree has already kept the last). Any other
// value: invalid type, expected "a map".
template <class T, class ReadOne>
json::Status read_map(json::Source& src, std::map<std::string, T>& out, ReadOne read_one) {
  auto k = src.peek();
  if (!k) return std::unexpected(k.error());
  if (*k != json::Kind::Object) return std::unexpected(json::wrong_type(src, "a map"));
  if (auto s = src.begin_object(); !s) return s;
  out.clear();
  for (;;) {
    auto key = src.next_key();
    if (!key) return std::unexpected(key.error());
    if (!*key) break;
    std::string name(**key);  // the key's text lives only until the next read
    T value{};
    if (auto s = read_one(src, value); !s) return s;
    out.insert_or_assign(std::move(name), std::move(value));
  }
  return src.end_object();
}

// The default element reader: the read_value overload of T.
struct ReadValue {
  template <class T>
  json::Status operator()(json::Source& src, T& out) const {
    using json::read_value;
    return read_value(src, out);
  }
};

}  // namespace ombrel_runner::stored
