/*
 * Parses JSON text into value trees and gives typed access to their members. parse and
 * parse_strict both feed the parser's events through run into a TreeBuilder; strict mode also
 * hands it a list in which to note repeated keys. The read helpers answer with null or nothing on
 * a wrong type, so callers can test without catching exceptions.
 */
#include "claude_state/json.hpp"

#include <limits>

namespace ombrel_claude_state::json {

namespace {

// Counts open containers, so the 129th nested one stops the parse.
constexpr std::size_t kMaxDepth = 128;

// Builds the value tree from SAX events; notes repeated keys when asked.
class TreeBuilder {
 public:
  // A null list means lenient mode, in which no names or paths are tracked.
  explicit TreeBuilder(std::vector<RepeatedKey>* repeated) : repeated_(repeated) {}

  Value root;

  bool null() { return put(Value(nullptr)); }
  bool boolean(bool b) { return put(Value(b)); }
  bool number_integer(std::int64_t v) { return put(Value(v)); }
  bool number_unsigned(std::uint64_t v) { return put(Value(v)); }
  bool number_float(double v, const std::string&) { return put(Value(v)); }
  bool string(std::string& s) { return put(Value(std::move(s))); }
  bool binary(Value::binary_t&) { return false; }

  bool start_object(std::size_t) { return open(Value::object()); }
  bool start_array(std::size_t) { return open(Value::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  // Remembers where the next value goes. For a repeated key this is the existing member, so the
  // later value replaces the earlier one, and a key given three times is noted twice.
  bool key(std::string& k) {
    Value& obj = *stack_.back();
    auto it = obj.find(k);
    if (it != obj.end()) {
      if (repeated_) repeated_->push_back({where(), k});
      slot_ = &*it;
    } else {
      slot_ = &obj[k];
    }
    if (repeated_) key_ = k;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

 private:
  // Puts a value at the top, at the end of the open array or in the slot set by key, and returns
  // its address. Just the innermost container grows, so the addresses on the stack stay valid even
  // when an array moves its elements.
  Value* place(Value&& v) {
    if (stack_.empty()) {
      root = std::move(v);
      return &root;
    }
    Value& top = *stack_.back();
    if (top.is_array()) {
      top.push_back(std::move(v));
      return &top.back();
    }
    *slot_ = std::move(v);
    return slot_;
  }
  bool put(Value&& v) {
    place(std::move(v));
    return true;
  }
  bool open(Value&& v) {
    if (stack_.size() >= kMaxDepth) return false;
    if (repeated_) {
      // An element of an array has no key, so it is named "[]". The names run parallel to stack_
      // and are popped together with it.
      std::string name = stack_.empty() ? std::string() : stack_.back()->is_array() ? "[]" : key_;
      names_.push_back(std::move(name));
    }
    stack_.push_back(place(std::move(v)));
    return true;
  }
  bool close() {
    stack_.pop_back();
    if (repeated_) names_.pop_back();
    return true;
  }
  std::string where() const {
    std::string w;
    // Starts at 1 because the first name belongs to the top container, whose path is empty.
    for (std::size_t i = 1; i < names_.size(); ++i) w.append("/").append(names_[i]);
    return w;
  }

  std::vector<RepeatedKey>* repeated_;
  std::vector<Value*> stack_;
  std::vector<std::string> names_;
  Value* slot_ = nullptr;
  std::string key_;
};

bool run(std::string_view text, TreeBuilder& b) {
  // The library would skip a byte-order mark by itself, so it is refused before parsing.
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") return false;
  try {
    // The last two arguments demand that the whole text be used up and that comments count as
    // errors.
    return Value::sax_parse(text.begin(), text.end(), &b, Value::input_format_t::json, true, false);
  } catch (...) {
    return false;
  }
}

}  // namespace

bool StrictDoc::repeats_any(std::string_view w, std::initializer_list<std::string_view> keys) const {
  for (const auto& r : repeated) {
    if (r.where != w) continue;
    for (auto k : keys)
      if (r.key == k) return true;
  }
  return false;
}

std::optional<Value> parse(std::string_view text) {
  TreeBuilder b(nullptr);
  if (!run(text, b)) return std::nullopt;
  return std::move(b.root);
}

std::optional<StrictDoc> parse_strict(std::string_view text) {
  StrictDoc doc;
  TreeBuilder b(&doc.repeated);
  if (!run(text, b)) return std::nullopt;
  doc.value = std::move(b.root);
  return doc;
}

const Value* member(const Value& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

const std::string* string_member(const Value& v, std::string_view key) {
  const Value* m = member(v, key);
  return m && m->is_string() ? m->get_ptr<const std::string*>() : nullptr;
}

// The parser stores integers without a sign as unsigned, so the second branch serves values built
// as signed; negative ones give nothing.
std::optional<std::uint64_t> as_u64(const Value& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) {
    const auto i = v.get<std::int64_t>();
    if (i >= 0) return static_cast<std::uint64_t>(i);
  }
  return std::nullopt;
}

std::optional<std::int64_t> as_i64(const Value& v) {
  // Unsigned must be tested first, because is_number_integer is true for it too and 2^63 would
  // then wrap to a negative number.
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return static_cast<std::int64_t>(u);
    return std::nullopt;
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::nullopt;
}

}  // namespace ombrel_claude_state::json
