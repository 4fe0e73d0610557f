// Buffered content: JSON values held in one flat array, in document order.
//
// The reader buffers what it cannot read yet, such as the members of an
// object tagged by one of its own members (the tag may come last): those are
// kept here and read afterwards through a ContentSource. Content is also the
// generic value that `parse_content` gives for a whole text.
//
// Layout: each value is one node followed by its children. An array node is
// followed by its elements; an object node by its members, each a String node
// (the key) followed by the value. `end` is the index one past a value's last
// node, so a value is skipped in one step. Members keep their order and
// repeated keys.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "proto/json_reader.hpp"

namespace ombrel_proto::json {

class Content {
 public:
  enum class Type : std::uint8_t {
    Null, Bool, Unsigned, Signed, Float, String, Array, Object, UnreadableNumber, UnreadableString
  };
  struct Node {
    Type type = Type::Null;
    bool boolean = false;
    std::uint32_t count = 0;  // Array: elements; Object: members; Unreadable…: its fault
    std::uint32_t end = 0;    // one past this value's last node
    union {
      std::uint64_t u;
      std::int64_t i;
      double f;
      struct {
        std::uint32_t offset;
        std::uint32_t size;
      } text;
    };
    Node() : u(0) {}
  };

  const std::vector<Node>& nodes() const { return nodes_; }
  bool empty() const { return nodes_.empty(); }
  std::string_view string_of(const Node& n) const {
    return std::string_view(text_).substr(n.text.offset, n.text.size);
  }
  static bool is_unreadable(const Node& n) {
    return n.type == Type::UnreadableNumber || n.type == Type::UnreadableString;
  }
  // The fault that reading an unreadable node gives.
  const Error& fault_of(const Node& n) const { return faults_[n.count]; }
  void clear();

  // Building, in document order. An object's member is add_key() then its value.
  void add_null();
  void add_bool(bool b);
  void add_number(const Number& n);
  void add_string(std::string_view s);
  void add_key(std::string_view key);
  void add_unreadable_number(const Number& n, const Error& fault);
  void add_unreadable_string(std::string_view s, const Error& fault);
  void add_unreadable_key(std::string_view key, const Error& fault);
  void open_array();
  void open_object();
  void close();  // the innermost open array or object

  // Copies one value (a node and its children) of another content.
  void add_copy(const Content& from, std::size_t node);
  // Appends a parsed nlohmann::json value.
  void add_tree(const nlohmann::json& value);

  // The value at `node` as nlohmann::json (a repeated key keeps its last
  // value; an unreadable number becomes null, an unreadable string its text).
  nlohmann::json to_tree(std::size_t node = 0) const;

 private:
  void added();  // counts a new value in its open array
  void push_text(Type type, std::string_view s);

  std::vector<Node> nodes_;
  std::string text_;
  std::vector<Error> faults_;
  std::vector<std::uint32_t> open_;  // nodes of the open arrays and objects
};

}  // namespace ombrel_proto::json
