// Buffered content and the buffered path of the reader.
#include "proto/json_content.hpp"

#include <nlohmann/json.hpp>

namespace ombrel_proto::json {

// ---- building ----

void Content::clear() {
  // All four go together: nodes hold offsets into text_ and indexes into faults_, and open_ holds
  // indexes into nodes_. Clearing open_ also drops containers left half built.
  nodes_.clear();
  text_.clear();
  faults_.clear();
  open_.clear();
}

// Runs before the new value's node is pushed. Object parents are passed over because add_key() has
// already counted the member: for {"a":1} the key raises count to 1 and the number leaves it
// there.
void Content::added() {
  if (open_.empty()) return;
  Node& parent = nodes_[open_.back()];
  if (parent.type == Type::Array) ++parent.count;
}

void Content::add_null() {
  added();
  Node n;
  // The node is not in the array yet, so its own index is nodes_.size() and one past it is size +
  // 1: a null placed at index 4 gets end 5.
  n.end = static_cast<std::uint32_t>(nodes_.size() + 1);
  nodes_.push_back(n);
}

void Content::add_bool(bool b) {
  added();
  Node n;
  n.type = Type::Bool;
  n.boolean = b;
  n.end = static_cast<std::uint32_t>(nodes_.size() + 1);
  nodes_.push_back(n);
}

void Content::add_number(const Number& num) {
  added();
  Node n;
  switch (num.kind) {
    case Number::Kind::Unsigned:
      n.type = Type::Unsigned;
      n.u = num.u;
      break;
    case Number::Kind::Signed:
      n.type = Type::Signed;
      n.i = num.i;
      break;
    case Number::Kind::Float:
      n.type = Type::Float;
      n.f = num.f;
      break;
  }
  n.end = static_cast<std::uint32_t>(nodes_.size() + 1);
  nodes_.push_back(n);
}

// Does no counting, since keys and string values are counted differently; add_key() and
// add_string() do that before they call it. The text is kept as an offset, not a pointer, because
// text_ may move as it grows.
void Content::push_text(Type type, std::string_view s) {
  Node n;
  n.type = type;
  // Taken before the append, while the size of text_ is still where this string will start.
  n.text.offset = static_cast<std::uint32_t>(text_.size());
  n.text.size = static_cast<std::uint32_t>(s.size());
  text_.append(s);
  n.end = static_cast<std::uint32_t>(nodes_.size() + 1);
  nodes_.push_back(n);
}

void Content::add_string(std::string_view s) {
  added();
  push_text(Type::String, s);
}

void Content::add_key(std::string_view key) {
  // Counts members, not distinct keys, so a repeated key counts again. read_enum_head() relies on
  // this count to find objects with exactly one member.
  if (!open_.empty()) ++nodes_[open_.back()].count;
  push_text(Type::String, key);
}

// Adds an ordinary number first, so the parent's count and the node's end come out as usual, then
// retypes the node. A scalar has no children to count, which leaves count free to hold the index
// of its fault.
void Content::add_unreadable_number(const Number& num, const Error& fault) {
  add_number(num);
  nodes_.back().type = Type::UnreadableNumber;
  // Read before the push, so it is the index the new fault is about to get.
  nodes_.back().count = static_cast<std::uint32_t>(faults_.size());
  faults_.push_back(fault);
}

void Content::add_unreadable_string(std::string_view s, const Error& fault) {
  add_string(s);
  nodes_.back().type = Type::UnreadableString;
  nodes_.back().count = static_cast<std::uint32_t>(faults_.size());
  faults_.push_back(fault);
}

// Goes through add_key() rather than add_string(), so the member is still counted in its object.
void Content::add_unreadable_key(std::string_view key, const Error& fault) {
  add_key(key);
  nodes_.back().type = Type::UnreadableString;
  nodes_.back().count = static_cast<std::uint32_t>(faults_.size());
  faults_.push_back(fault);
}

void Content::open_array() {
  // Must come before the push onto open_; otherwise the array would count itself as its own
  // element instead of being counted by its parent.
  added();
  Node n;
  n.type = Type::Array;
  // Index of the node pushed next. Its end stays 0 until close() fills it in, so an array cannot
  // be skipped or copied before it is closed.
  open_.push_back(static_cast<std::uint32_t>(nodes_.size()));
  nodes_.push_back(n);
}

void Content::open_object() {
  added();
  Node n;
  n.type = Type::Object;
  open_.push_back(static_cast<std::uint32_t>(nodes_.size()));
  nodes_.push_back(n);
}

// Needs an open container. All descendants have been pushed by now, so the array size is one past
// the last of them: [1,2] starting at index 0 fills nodes 0 to 2 and gets end 3, and an empty
// array there gets end 1.
void Content::close() {
  nodes_[open_.back()].end = static_cast<std::uint32_t>(nodes_.size());
  open_.pop_back();
}

void Content::add_copy(const Content& from, std::size_t node) {
  // Copy the node range, re-basing ends and string offsets.
  added();
  const auto first = node;
  const auto last = from.nodes_[node].end;
  // Signed, because the copy may land at a lower index than its source. Copying nodes 5 to 7 into
  // a content that holds 2 nodes gives a shift of -3, so an end of 8 becomes 5.
  const auto shift = static_cast<std::int64_t>(nodes_.size()) - static_cast<std::int64_t>(first);
  for (std::size_t k = first; k < last; ++k) {
    Node n = from.nodes_[k];
    n.end = static_cast<std::uint32_t>(static_cast<std::int64_t>(n.end) + shift);
    if (n.type == Type::String || n.type == Type::UnreadableString) {
      auto s = from.string_of(from.nodes_[k]);
      // Only the offset changes; the size came over with the node. The string is looked up through
      // the source node, whose offset still refers to the source's text.
      n.text.offset = static_cast<std::uint32_t>(text_.size());
      text_.append(s);
    }
    if (is_unreadable(n)) {
      // An unreadable node's count is an index into the source's faults, so the fault is copied
      // and the index replaced. For other nodes count is a real count and must stay as it is.
      n.count = static_cast<std::uint32_t>(faults_.size());
      faults_.push_back(from.fault_of(from.nodes_[k]));
    }
    nodes_.push_back(n);
  }
}

void Content::add_tree(const nlohmann::json& value) {
  // Iterative: a tree may be deeper than the stack would like.
  struct Step {
    const nlohmann::json* container;
    nlohmann::json::const_iterator it;
  };
  // Holds one step for each container that is open but not finished, in step with open_, so every
  // pop below pairs with one close().
  std::vector<Step> stack;
  auto add_one = [&](const nlohmann::json& v) {
    switch (v.type()) {
      case nlohmann::json::value_t::null:
      case nlohmann::json::value_t::discarded: add_null(); break;
      case nlohmann::json::value_t::boolean: add_bool(v.get<bool>()); break;
      case nlohmann::json::value_t::number_unsigned: {
        Number n;
        n.u = v.get<std::uint64_t>();
        add_number(n);
        break;
      }
      case nlohmann::json::value_t::number_integer: {
        Number n;
        auto i = v.get<std::int64_t>();
        // Integers that are not negative are stored as Unsigned whichever integer type the tree
        // used. Readers such as read_identifier() accept only Unsigned nodes, so a 5 held as a
        // signed integer would be refused without this.
        if (i >= 0) {
          n.u = static_cast<std::uint64_t>(i);
        } else {
          n.kind = Number::Kind::Signed;
          n.i = i;
        }
        add_number(n);
        break;
      }
      case nlohmann::json::value_t::number_float: {
        Number n;
        n.kind = Number::Kind::Float;
        n.f = v.get<double>();
        add_number(n);
        break;
      }
      case nlohmann::json::value_t::string: add_string(v.get_ref<const std::string&>()); break;
      // Binary data has no node type of its own and becomes an array with one unsigned number per
      // byte.
      case nlohmann::json::value_t::binary: {
        open_array();
        for (auto byte : v.get_binary()) {
          Number n;
          n.u = byte;
          add_number(n);
        }
        close();
        break;
      }
      case nlohmann::json::value_t::array:
        open_array();
        stack.push_back({&v, v.begin()});
        break;
      case nlohmann::json::value_t::object:
        open_object();
        stack.push_back({&v, v.begin()});
        break;
    }
  };
  // A scalar root pushes no step, so the loop below does not run.
  add_one(value);
  while (!stack.empty()) {
    Step& top = stack.back();
    if (top.it == top.container->end()) {
      close();
      stack.pop_back();
      continue;
    }
    // Advanced before the value is added, so that the parent resumes at the next element once a
    // nested container is finished.
    auto it = top.it++;
    if (top.container->is_object()) add_key(it.key());
    add_one(*it);  // may push: `top` is not used after this
  }
}

nlohmann::json Content::to_tree(std::size_t node) const {
  nlohmann::json root;
  struct Step {
    nlohmann::json* target;
    std::size_t end;
    bool object;
  };
  std::vector<Step> stack;
  std::size_t k = node;
  auto scalar = [&](const Node& n) -> nlohmann::json {
    switch (n.type) {
      case Type::Null: return nullptr;
      case Type::Bool: return n.boolean;
      case Type::Unsigned: return n.u;
      case Type::Signed: return n.i;
      case Type::Float: return n.f;
      case Type::String:
      case Type::UnreadableString: return std::string(string_of(n));
      case Type::Array: return nlohmann::json::array();
      case Type::Object: return nlohmann::json::object();
      case Type::UnreadableNumber: return nullptr;
    }
    return nullptr;
  };
  // Places one value at `slot` and descends into containers.
  auto place = [&](nlohmann::json& slot, std::size_t at) {
    const Node& n = nodes_[at];
    slot = scalar(n);
    if (n.type == Type::Array || n.type == Type::Object) {
      stack.push_back({&slot, n.end, n.type == Type::Object});
      return at + 1;
    }
    return static_cast<std::size_t>(n.end);
  };
  k = place(root, k);
  // Pointers to slots stay good because a parent gains no element while a child's step lies above
  // its own on the stack.
  while (!stack.empty()) {
    Step top = stack.back();
    // Containers that end at the same node are popped one after another: in [[1]] both arrays end
    // at 3, so reaching 3 closes the inner one, then the outer.
    if (k >= top.end) {
      stack.pop_back();
      continue;
    }
    if (top.object) {
      std::string key(string_of(nodes_[k]));
      ++k;
      // A repeated key finds the slot already there and place() overwrites it, so {"a":1,"a":2}
      // ends up with 2.
      auto& slot = (*top.target)[key];
      k = place(slot, k);
    } else {
      // A placeholder that gives place() an element to write into.
      top.target->push_back(nullptr);
      k = place(top.target->back(), k);
    }
  }
  return root;
}

// ---- ContentSource ----

ContentSource::ContentSource(const Content& content, std::size_t node)
    : content_(&content), pos_(node) {}

// Only builds the description and does not move. mismatch() and describe_next() answer an
// unreadable node with its stored fault before they get here.
Unexpected ContentSource::describe_at(std::size_t node) const {
  const auto& n = content_->nodes()[node];
  switch (n.type) {
    case Content::Type::Null: return Unexpected::null();
    case Content::Type::Bool: return Unexpected::of_bool(n.boolean);
    case Content::Type::Unsigned: return Unexpected::of_unsigned(n.u);
    case Content::Type::Signed: return Unexpected::of_signed(n.i);
    case Content::Type::Float: return Unexpected::of_float(n.f);
    case Content::Type::String: return Unexpected::of_string(content_->string_of(n));
    case Content::Type::Array: return Unexpected::sequence();
    case Content::Type::Object: return Unexpected::map();
    case Content::Type::UnreadableNumber: return Unexpected::of_float(n.f);
    case Content::Type::UnreadableString: return Unexpected::of_string(content_->string_of(n));
  }
  return Unexpected::null();
}

// What reading the value at the current place as `expected` fails with when
// it is of another kind: an unreadable value gives its own fault, as the
// text path would have met it first.
Error ContentSource::mismatch(std::string_view expected) const {
  const auto& n = content_->nodes()[pos_];
  if (Content::is_unreadable(n)) return content_->fault_of(n);
  return invalid_type(describe_at(pos_), expected);
}

namespace {
Error no_value() { return custom("no value to read here"); }
}  // namespace

// Does not move. The bound is the whole node array, not the innermost open container, so within an
// array has_element() must be asked first. Once it succeeds, callers may index the node at pos_.
Result<Kind> ContentSource::peek() {
  if (pos_ >= content_->nodes().size()) return std::unexpected(no_value());
  switch (content_->nodes()[pos_].type) {
    case Content::Type::Null: return Kind::Null;
    case Content::Type::Bool: return Kind::Bool;
    case Content::Type::Unsigned:
    case Content::Type::Signed:
    case Content::Type::Float:
    // An unreadable number still counts as a number here; its fault comes out only when the value
    // is read or described.
    case Content::Type::UnreadableNumber: return Kind::Number;
    case Content::Type::String:
    case Content::Type::UnreadableString: return Kind::String;
    case Content::Type::Array: return Kind::Array;
    case Content::Type::Object: return Kind::Object;
  }
  return Kind::Null;
}

// The place moves on only after a successful match, so a failed read leaves the value unread. The
// other scalar readers keep the same rule.
Status ContentSource::read_null(std::string_view expected) {
  auto k = peek();
  if (!k) return std::unexpected(k.error());
  if (*k != Kind::Null) return std::unexpected(mismatch(expected));
  ++pos_;
  return {};
}

Result<bool> ContentSource::read_bool(std::string_view expected) {
  auto k = peek();
  if (!k) return std::unexpected(k.error());
  if (*k != Kind::Bool) return std::unexpected(mismatch(expected));
  return content_->nodes()[pos_++].boolean;
}

Result<Number> ContentSource::read_number(std::string_view expected) {
  auto k = peek();
  if (!k) return std::unexpected(k.error());
  if (*k != Kind::Number) return std::unexpected(mismatch(expected));
  // The kind check lets unreadable numbers through, so they are stopped here; mismatch() then
  // returns the stored fault rather than a type error.
  if (Content::is_unreadable(content_->nodes()[pos_])) return std::unexpected(mismatch(expected));
  const auto& n = content_->nodes()[pos_++];
  Number out;
  if (n.type == Content::Type::Unsigned) {
    out.u = n.u;
  } else if (n.type == Content::Type::Signed) {
    out.kind = Number::Kind::Signed;
    out.i = n.i;
  } else {
    out.kind = Number::Kind::Float;
    out.f = n.f;
  }
  return out;
}

Result<std::string_view> ContentSource::read_string(std::string_view expected) {
  auto k = peek();
  if (!k) return std::unexpected(k.error());
  if (*k != Kind::String) return std::unexpected(mismatch(expected));
  if (Content::is_unreadable(content_->nodes()[pos_])) return std::unexpected(mismatch(expected));
  // The view points into the content's own text, so it holds only while that content lives and is
  // not changed.
  return content_->string_of(content_->nodes()[pos_++]);
}

// Accepts a name or an unsigned index. Everything else fails, including -1, which is stored as
// Signed; an unreadable string gives its own fault.
Result<Identifier> ContentSource::read_identifier(std::string_view expected) {
  auto k = peek();
  if (!k) return std::unexpected(k.error());
  const auto& n = content_->nodes()[pos_];
  if (n.type == Content::Type::String) {
    ++pos_;
    return Identifier{content_->string_of(n), std::nullopt};
  }
  if (n.type == Content::Type::Unsigned) {
    ++pos_;
    return Identifier{{}, n.u};
  }
  return std::unexpected(mismatch(expected));
}

Result<Unexpected> ContentSource::describe_next() {
  auto k = peek();
  if (!k) return std::unexpected(k.error());
  const auto& n = content_->nodes()[pos_];
  if (Content::is_unreadable(n)) return std::unexpected(content_->fault_of(n));
  return describe_at(pos_);
}

Status ContentSource::skip() {
  auto k = peek();
  if (!k) return std::unexpected(k.error());
  // Children are not visited, so unreadable values inside a skipped container raise no error.
  pos_ = content_->nodes()[pos_].end;
  return {};
}

Status ContentSource::buffer(Content& into) {
  auto k = peek();
  if (!k) return std::unexpected(k.error());
  // Unreadable values are copied along with their faults, so the error appears only if the copy is
  // read later.
  into.add_copy(*content_, pos_);
  pos_ = content_->nodes()[pos_].end;
  return {};
}

Status ContentSource::begin_array() {
  auto k = peek();
  if (!k) return std::unexpected(k.error());
  if (*k != Kind::Array) return std::unexpected(mismatch("a sequence"));
  const auto& n = content_->nodes()[pos_];
  // Keeps the end and element count for has_element() and end_array(). The step past the array
  // node then lands on the first element, or on end when the array is empty.
  frames_.push_back({n.end, n.count});
  ++pos_;
  return {};
}

Result<bool> ContentSource::has_element() { return pos_ < frames_.back().end; }

// The argument is how many elements the caller took. Leftovers are an error: taking 2 from an
// array of 3 gives "invalid length 3, expected 2 elements in sequence". The frame is popped either
// way.
Status ContentSource::end_array(std::size_t read) {
  Frame f = frames_.back();
  frames_.pop_back();
  if (pos_ < f.end) return std::unexpected(invalid_length(f.total, elements_in_sequence(read)));
  pos_ = f.end;
  return {};
}

Status ContentSource::begin_object() {
  auto k = peek();
  if (!k) return std::unexpected(k.error());
  if (*k != Kind::Object) return std::unexpected(mismatch("a map"));
  const auto& n = content_->nodes()[pos_];
  frames_.push_back({n.end, n.count});
  ++pos_;
  return {};
}

// An empty optional marks the end of the object. After a key, the caller must read or skip its
// value before asking again, or the value's node would be taken for the next key.
Result<std::optional<std::string_view>> ContentSource::next_key() {
  if (pos_ >= frames_.back().end) return std::optional<std::string_view>{};
  const auto& key = content_->nodes()[pos_++];
  if (Content::is_unreadable(key)) return std::unexpected(content_->fault_of(key));
  return std::optional<std::string_view>{content_->string_of(key)};
}

Status ContentSource::end_object() {
  // Jumps to the end, so members not yet read are dropped without an error, unlike leftover
  // elements in end_array().
  pos_ = frames_.back().end;
  frames_.pop_back();
  return {};
}

// A variant is either a bare string, which has no payload, or an object whose only key is the name
// and whose value is the payload.
Result<EnumHead> ContentSource::read_enum_head() {
  auto k = peek();
  if (!k) return std::unexpected(k.error());
  const auto& n = content_->nodes()[pos_];
  if (n.type == Content::Type::String) {
    ++pos_;
    return EnumHead{std::string(content_->string_of(n)), false};
  }
  if (n.type == Content::Type::Object) {
    // Rejects empty objects too, which makes the node at pos_ + 1 certain to be a key.
    if (n.count != 1) return std::unexpected(invalid_value(Unexpected::map(), "map with a single key"));
    const auto& key = content_->nodes()[pos_ + 1];
    if (Content::is_unreadable(key)) return std::unexpected(content_->fault_of(key));
    frames_.push_back({n.end, 1});
    auto name = content_->string_of(key);
    // Steps over the object node and its key, which leaves the place on the payload.
    pos_ += 2;
    return EnumHead{std::string(name), true};
  }
  return std::unexpected(mismatch("string or map"));
}

// Nothing to do: read_enum_head() has already stopped at the payload.
Status ContentSource::enter_payload() { return {}; }

Status ContentSource::read_unit_payload() {
  auto k = peek();
  if (!k) return std::unexpected(k.error());
  const auto& n = content_->nodes()[pos_];
  // A unit payload may be written as null or as an empty object; an object with members is
  // refused.
  if (n.type == Content::Type::Null || (n.type == Content::Type::Object && n.count == 0)) {
    pos_ = n.end;
    return {};
  }
  return std::unexpected(mismatch("unit"));
}

Status ContentSource::end_enum(const EnumHead& head) {
  // A bare string pushed no frame, so popping here would remove the frame of an enclosing
  // container.
  if (!head.has_payload) return {};
  pos_ = frames_.back().end;
  frames_.pop_back();
  return {};
}

}  // namespace ombrel_proto::json
