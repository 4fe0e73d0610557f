// The tree path of the reader: values already parsed into nlohmann::json.
// Its objects are maps sorted by key, so members come in byte order, and a key
// given twice in the original text has already kept only its last value.
#include <nlohmann/json.hpp>

#include "proto/json_content.hpp"
#include "proto/json_reader.hpp"

namespace ombrel_proto::json {

// Walks an existing tree in place with a stack of frames, one for each open array, object or enum
// object, each holding a cursor to its next child. The reads ask `next()` for the current value,
// check its type and then call `advance()`, which moves the innermost cursor, or marks the root as
// read when no frame is open. Opening a container pushes a frame and leaves the parent's cursor on
// that container; closing it pops the frame and only then moves the parent on. Frames and returned
// string views point into the caller's tree, so it must stay alive and unchanged meanwhile.
struct TreeSource::Frame {
  const nlohmann::json* container;
  std::size_t index = 0;                         // arrays
  nlohmann::json::object_t::const_iterator it;   // objects
  bool object = false;
};

TreeSource::TreeSource(const nlohmann::json& value) : root_(&value) {}
// Defined here because destroying the vector of `Frame` needs the complete type, which the header
// only declares.
TreeSource::~TreeSource() = default;

// A null pointer means that nothing is left at this level; a JSON null still yields a valid
// pointer. Nothing moves, so repeated calls return the same value.
const nlohmann::json* TreeSource::next() const {
  if (frames_.empty()) return root_done_ ? nullptr : root_;
  const Frame& f = frames_.back();
  if (f.object) {
    if (f.it == f.container->get_ref<const nlohmann::json::object_t&>().end()) return nullptr;
    return &f.it->second;
  }
  const auto& arr = f.container->get_ref<const nlohmann::json::array_t&>();
  return f.index < arr.size() ? &arr[f.index] : nullptr;
}

// There is no bounds check: call it only when `next()` would return a value, since stepping an
// object iterator past its end is undefined.
void TreeSource::advance() {
  if (frames_.empty()) {
    root_done_ = true;
    return;
  }
  Frame& f = frames_.back();
  if (f.object) {
    ++f.it;
  } else {
    ++f.index;
  }
}

namespace {

Error no_value() { return custom("no value to read here"); }

Unexpected describe(const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::null:
    case T::discarded: return Unexpected::null();
    case T::boolean: return Unexpected::of_bool(v.get<bool>());
    case T::number_unsigned: return Unexpected::of_unsigned(v.get<std::uint64_t>());
    // A signed integer that is not negative is described as unsigned, so 5 reads the same in a
    // message whichever way the tree stores it.
    case T::number_integer: {
      auto i = v.get<std::int64_t>();
      return i >= 0 ? Unexpected::of_unsigned(static_cast<std::uint64_t>(i))
                    : Unexpected::of_signed(i);
    }
    case T::number_float: return Unexpected::of_float(v.get<double>());
    case T::string: return Unexpected::of_string(v.get_ref<const std::string&>());
    case T::array:
    case T::binary: return Unexpected::sequence();
    case T::object: return Unexpected::map();
  }
  return Unexpected::null();
}

Kind kind_of(const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::null:
    case T::discarded: return Kind::Null;
    case T::boolean: return Kind::Bool;
    case T::number_unsigned:
    case T::number_integer:
    case T::number_float: return Kind::Number;
    case T::string: return Kind::String;
    case T::array:
    case T::binary: return Kind::Array;
    case T::object: return Kind::Object;
  }
  return Kind::Null;
}

}  // namespace

Result<Kind> TreeSource::peek() {
  const auto* v = next();
  if (!v) return std::unexpected(no_value());
  return kind_of(*v);
}

Status TreeSource::read_null(std::string_view expected) {
  const auto* v = next();
  if (!v) return std::unexpected(no_value());
  if (!v->is_null()) return std::unexpected(invalid_type(describe(*v), expected));
  advance();
  return {};
}

Result<bool> TreeSource::read_bool(std::string_view expected) {
  const auto* v = next();
  if (!v) return std::unexpected(no_value());
  if (!v->is_boolean()) return std::unexpected(invalid_type(describe(*v), expected));
  advance();
  return v->get<bool>();
}

Result<Number> TreeSource::read_number(std::string_view expected) {
  const auto* v = next();
  if (!v) return std::unexpected(no_value());
  if (!v->is_number()) return std::unexpected(invalid_type(describe(*v), expected));
  // Moving on before the value is extracted is fine: `v` points into the tree, not into the frame
  // that changes.
  advance();
  Number n;
  if (v->is_number_float()) {
    n.kind = Number::Kind::Float;
    n.f = v->get<double>();
  } else if (v->is_number_unsigned()) {
    // `kind` keeps its default, Unsigned, here and in the next branch. A stored signed 7 thus
    // gives u = 7, while -3 gives Signed with i = -3, which keeps the rule that Signed is always
    // negative.
    n.u = v->get<std::uint64_t>();
  } else if (auto i = v->get<std::int64_t>(); i >= 0) {
    n.u = static_cast<std::uint64_t>(i);
  } else {
    n.kind = Number::Kind::Signed;
    n.i = i;
  }
  return n;
}

Result<std::string_view> TreeSource::read_string(std::string_view expected) {
  const auto* v = next();
  if (!v) return std::unexpected(no_value());
  if (!v->is_string()) return std::unexpected(invalid_type(describe(*v), expected));
  advance();
  return std::string_view(v->get_ref<const std::string&>());
}

Result<Identifier> TreeSource::read_identifier(std::string_view expected) {
  auto s = read_string(expected);
  if (!s) return std::unexpected(s.error());
  return Identifier{*s, std::nullopt};
}

Result<Unexpected> TreeSource::describe_next() {
  const auto* v = next();
  if (!v) return std::unexpected(no_value());
  return describe(*v);
}

// Takes one step however large the value is, because its children are never visited.
Status TreeSource::skip() {
  if (!next()) return std::unexpected(no_value());
  advance();
  return {};
}

Status TreeSource::buffer(Content& into) {
  const auto* v = next();
  if (!v) return std::unexpected(no_value());
  into.add_tree(*v);
  advance();
  return {};
}

Status TreeSource::begin_array() {
  const auto* v = next();
  if (!v) return std::unexpected(no_value());
  if (!v->is_array()) return std::unexpected(invalid_type(describe(*v), "a sequence"));
  Frame f;
  f.container = v;
  // The parent's cursor stays on this array until `end_array()`; advancing it here as well would
  // lose the following sibling.
  frames_.push_back(f);
  return {};
}

// Does not move the cursor; reading or skipping the element does.
Result<bool> TreeSource::has_element() { return next() != nullptr; }

// Relies on the frame's own index rather than on the count passed in. With three elements and two
// read, index 2 is below size 3, so the error reports length 3.
Status TreeSource::end_array(std::size_t) {
  Frame f = frames_.back();
  frames_.pop_back();
  auto size = f.container->size();
  if (f.index < size) return std::unexpected(invalid_length(size, "fewer elements in array"));
  advance();
  return {};
}

Status TreeSource::begin_object() {
  const auto* v = next();
  if (!v) return std::unexpected(no_value());
  if (!v->is_object()) return std::unexpected(invalid_type(describe(*v), "a map"));
  Frame f;
  f.container = v;
  f.object = true;
  f.it = v->get_ref<const nlohmann::json::object_t&>().begin();
  frames_.push_back(f);
  return {};
}

// Leaves the cursor on the member so that its value is what `next()` returns. Until that value is
// read or skipped, another call gives the same key again.
Result<std::optional<std::string_view>> TreeSource::next_key() {
  const Frame& f = frames_.back();
  if (f.it == f.container->get_ref<const nlohmann::json::object_t&>().end())
    return std::optional<std::string_view>{};
  return std::optional<std::string_view>{std::string_view(f.it->first)};
}

Status TreeSource::end_object() {
  frames_.pop_back();
  advance();
  return {};
}

Result<EnumHead> TreeSource::read_enum_head() {
  const auto* v = next();
  if (!v) return std::unexpected(no_value());
  if (v->is_string()) {
    advance();
    return EnumHead{v->get<std::string>(), false};
  }
  if (v->is_object()) {
    // Both {} and an object of two or more members fail here, so the `begin()` below always refers
    // to a real member.
    if (v->size() != 1) return std::unexpected(invalid_value(Unexpected::map(), "map with a single key"));
    Frame f;
    f.container = v;
    f.object = true;
    f.it = v->get_ref<const nlohmann::json::object_t&>().begin();
    // With the frame on the sole member, `next()` already yields the payload, which is why
    // `enter_payload()` has nothing to do.
    frames_.push_back(f);
    return EnumHead{f.it->first, true};
  }
  return std::unexpected(invalid_type(describe(*v), "string or map"));
}

Status TreeSource::enter_payload() { return {}; }

Status TreeSource::read_unit_payload() { return read_null("unit"); }

Status TreeSource::end_enum(const EnumHead& head) {
  // A bare name pushed no frame and was already passed in `read_enum_head()`; popping here would
  // close the enclosing container instead.
  if (!head.has_payload) return {};
  frames_.pop_back();
  advance();
  return {};
}

}  // namespace ombrel_proto::json
