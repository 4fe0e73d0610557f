/*
 * Reads and writes the JSON forms of Chain, Sender and AskWhat. Each has a read_value() that pulls
 * from a Source, a write() that streams to a Writer and a to_value() that builds a tree; the last
 * two must keep to the same members, and the reader must accept what they leave out. Where the
 * kind decides how other members are read, those are buffered as Content and replayed through a
 * ContentSource. Errors from such a replay are placed by the live source, since the buffer is not
 * the input itself.
 */
#include "proto/bus_items.hpp"

#include <optional>

#include <nlohmann/json.hpp>

#include "proto/json_content.hpp"

namespace ombrel_proto {

namespace {

using json::field;
using json::Presence;

constexpr json::FieldDesc kChainFields[] = {
    field<&Chain::via>("via", Presence::Defaulted),
    field<&Chain::counted>("counted", Presence::Defaulted),
};

}  // namespace

const json::RecordShape kChain{"struct", "Chain", kChainFields};

json::Status read_value(json::Source& src, Chain& out) { return json::read_record(src, kChain, out); }

void write(json::Writer& w, const Chain& chain) {
  w.begin_object().key("via").begin_array();
  for (const auto& party : chain.via) w.string(party);
  w.end_array().u64("counted", chain.counted).end_object();
}

nlohmann::json to_value(const Chain& chain) {
  // nlohmann turns a braced list into an object when each element is a pair that starts with a
  // text; otherwise it would become an array.
  return nlohmann::json{{"via", chain.via}, {"counted", chain.counted}};
}

// ---- Sender ----
//
// Adjacently tagged: the kind under "kind", the address under "id". The two
// keys may come in either order (a parsed value gives them sorted, so "id"
// first); an "id" met before the kind is kept and read once the kind is known.

namespace {

constexpr std::string_view kSenderExpecting = "adjacently tagged enum Sender";
// The index found in kSenderKinds is cast straight to Sender::Kind, and the writers index the
// table by the enum. The table's order must therefore match the enum's values.
constexpr json::EnumShape kSenderShape{"Sender", kSenderKinds};

// The kind: its name, or an object whose only key is the name with null.
json::Result<Sender::Kind> read_sender_kind(json::Source& src) {
  auto index = json::read_unit_enum(src, kSenderShape);
  if (!index) return std::unexpected(index.error());
  return static_cast<Sender::Kind>(*index);
}

// The kind as the first element of the list form: the name as a text; the
// one-key object that "kind" also takes is not read here.
json::Result<Sender::Kind> read_sender_name(json::Source& src) {
  auto name = src.read_string("variant identifier");
  if (!name) return std::unexpected(name.error());
  auto index = json::match_variant(kSenderShape, *name);
  // match_variant() sees only the text, so the source adds the place to its error.
  if (!index) return std::unexpected(src.at_value_end(index.error()));
  return static_cast<Sender::Kind>(*index);
}

// The content under "id": null for the host, an address for the others.
json::Status read_sender_id(json::Source& src, Sender& out) {
  if (out.kind == Sender::Kind::Host) {
    auto k = src.peek();
    if (!k) return std::unexpected(k.error());
    if (*k == json::Kind::Null) return src.read_null("unit variant Sender::Host");
    return std::unexpected(json::wrong_type(src, "unit variant Sender::Host"));
  }
  return json::read_value(src, out.id);
}

// Loops over the keys until next_key() gives none. "kind" and "id" may each come once, a repeat is
// an error, and other keys are skipped. Whether an "id" is required can be told only after the
// loop, when the kind is certain.
json::Status read_sender_object(json::Source& src, Sender& out) {
  if (auto s = src.begin_object(); !s) return s;
  bool have_kind = false;
  bool have_id = false;
  json::Content early_id;  // an "id" met before "kind"
  for (;;) {
    auto key = src.next_key();
    if (!key) return std::unexpected(key.error());
    if (!*key) break;
    if (**key == "kind") {
      if (have_kind) return std::unexpected(src.at_container_end(json::duplicate_field("kind")));
      auto kind = read_sender_kind(src);
      if (!kind) return std::unexpected(kind.error());
      out.kind = *kind;
      have_kind = true;
      // True here only when "id" came first: the kind was unknown until now, so the id is still
      // waiting in early_id. For {"id": "x", "kind": ...} the first key fills the buffer, and the
      // second sets the kind and then reads "x" from it.
      if (have_id) {
        json::ContentSource kept(early_id);
        if (auto s = read_sender_id(kept, out); !s) return std::unexpected(src.at_value_end(s.error()));
      }
    } else if (**key == "id") {
      if (have_id) return std::unexpected(src.at_container_end(json::duplicate_field("id")));
      // Set before the content is read, so that a later "kind" knows there is a buffered id to
      // replay.
      have_id = true;
      if (have_kind) {
        if (auto s = read_sender_id(src, out); !s) return s;
      } else if (auto s = src.buffer(early_id); !s) {
        return s;
      }
    } else if (auto s = src.skip(); !s) {
      return s;
    }
  }
  // The kind is checked first because the next test depends on it: a host may leave "id" out,
  // while the other kinds may not.
  if (!have_kind) return std::unexpected(src.at_container_end(json::missing_field("kind")));
  if (!have_id && out.kind != Sender::Kind::Host) {
    return std::unexpected(src.at_container_end(json::missing_field("id")));
  }
  return src.end_object();
}

// The list form is the kind, then the id, in that order, as the id cannot be read without the
// kind. Unlike the object form, a host must give its second element here too, as null.
json::Status read_sender_pair(json::Source& src, Sender& out) {
  if (auto s = src.begin_array(); !s) return s;
  for (std::size_t read = 0; read < 2; ++read) {
    auto more = src.has_element();
    if (!more) return std::unexpected(more.error());
    // `read` is the number of elements already taken, so an empty list reports length 0 and a list
    // with the kind alone reports 1.
    if (!*more) return std::unexpected(src.at_container_end(json::invalid_length(read, kSenderExpecting)));
    if (read == 0) {
      auto kind = read_sender_name(src);
      if (!kind) return std::unexpected(kind.error());
      out.kind = *kind;
    } else if (auto s = read_sender_id(src, out); !s) {
      return s;
    }
  }
  return src.end_array(2);
}

}  // namespace

json::Status read_value(json::Source& src, Sender& out) {
  // Clears what a reused object held; otherwise a host, which reads no address, would keep the old
  // id.
  out = Sender{};
  auto k = src.peek();
  if (!k) return std::unexpected(k.error());
  if (*k == json::Kind::Object) return read_sender_object(src, out);
  if (*k == json::Kind::Array) return read_sender_pair(src, out);
  return std::unexpected(json::wrong_type(src, kSenderExpecting));
}

void write(json::Writer& w, const Sender& sender) {
  w.begin_object().str("kind", kSenderKinds[static_cast<std::size_t>(sender.kind)]);
  // A host has no address, so its id is left out even if the field holds text; the reader accepts
  // that.
  if (sender.kind != Sender::Kind::Host) w.str("id", sender.id);
  w.end_object();
}

nlohmann::json to_value(const Sender& sender) {
  nlohmann::json v{{"kind", kSenderKinds[static_cast<std::size_t>(sender.kind)]}};
  if (sender.kind != Sender::Kind::Host) v["id"] = sender.id;
  return v;
}

nlohmann::json to_value(Via via) { return std::string(wire_name(via)); }

// ---- AskWhat ----

namespace {

// A level member of an ask: a string, by name, any unknown name norm; null
// and other types do not read.
json::Status read_level_name(json::Source& src, BusLevel& out) {
  auto text = src.read_string("a string");
  if (!text) return std::unexpected(text.error());
  out = BusLevel::lenient(*text);
  return {};
}

using A = AskWhat;

// The writers leave out an empty chain and a norm level, and to_value() also a false
// no_always_allow, so these members must stay optional when read.
constexpr json::FieldDesc kMessageFields[] = {
    field<&A::Message::to>("to"),
    field<&A::Message::text>("text"),
    field<&A::Message::chain>("chain", Presence::Defaulted),
    field<&A::Message::level, &read_level_name>("level", Presence::Defaulted),
    field<&A::Message::no_always_allow>("no_always_allow", Presence::Defaulted),
};
constexpr json::FieldDesc kSpawnFields[] = {
    field<&A::Spawn::session_type>("session_type"),
    field<&A::Spawn::cwd>("cwd"),
    field<&A::Spawn::why>("why"),
};
constexpr json::FieldDesc kEndSessionFields[] = {
    field<&A::EndSession::session>("session"),
    field<&A::EndSession::why>("why"),
};
const json::RecordShape kMessage{"struct variant", "AskWhat::Message", kMessageFields};
const json::RecordShape kSpawn{"struct variant", "AskWhat::Spawn", kSpawnFields};
const json::RecordShape kEndSession{"struct variant", "AskWhat::EndSession", kEndSessionFields};

// The position of a name in kAskKinds is the index that read_value() switches on, so the two must
// change together.
constexpr json::TaggedShape kAskShape{"kind", "AskWhat", kAskKinds, {}, false};

template <class V>
json::Status read_kind(json::Source& rest, const json::RecordShape& shape, AskWhat& out) {
  V v;
  if (auto s = json::read_record(rest, shape, v); !s) return s;
  out.value = std::move(v);
  return {};
}

}  // namespace

// Works in two steps: read_tagged() finds the kind and fills `rest`, then the record of that kind
// is read from `rest`. The fields cannot be read directly, because only the kind tells which ones
// to expect.
json::Status read_value(json::Source& src, AskWhat& out) {
  json::Content rest;
  auto index = json::read_tagged(src, kAskShape, rest);
  if (!index) return std::unexpected(index.error());
  json::ContentSource fields(rest);
  json::Status s;
  switch (*index) {
    case 0: s = read_kind<A::Message>(fields, kMessage, out); break;
    case 1: s = read_kind<A::Spawn>(fields, kSpawn, out); break;
    // The default stands for index 2. A kind added to the table needs its own case, or it would be
    // read as an EndSession.
    default: s = read_kind<A::EndSession>(fields, kEndSession, out); break;
  }
  // Errors of the buffered fields get the place where the ask's value ends.
  if (!s) return std::unexpected(src.at_value_end(s.error()));
  return {};
}

// The kind names are spelled out here and in to_value(), and must match kAskKinds for the output
// to be read back. The last branch takes any type not named before it, so a new alternative needs
// a branch of its own above it.
void write(json::Writer& w, const AskWhat& what) {
  w.begin_object();
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, A::Message>) {
          w.str("kind", "message").str("to", v.to).str("text", v.text);
          // A chain counts as empty by its `via` alone; its `counted` is then not written either.
          if (!v.chain.via.empty()) {
            w.key("chain");
            write(w, v.chain);
          }
          if (v.level != BusLevel::norm) w.str("level", v.level.name());
          w.flag("no_always_allow", v.no_always_allow);
        } else if constexpr (std::is_same_v<V, A::Spawn>) {
          w.str("kind", "spawn").str("session_type", v.session_type).str("cwd", v.cwd).str("why", v.why);
        } else {
          w.str("kind", "end_session").uuid("session", v.session).str("why", v.why);
        }
      },
      what.value);
  w.end_object();
}

nlohmann::json to_value(const AskWhat& what) {
  return std::visit(
      [](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        // std::visit needs the same return type for each alternative, so the branches all fill
        // this one json value.
        nlohmann::json out;
        if constexpr (std::is_same_v<V, A::Message>) {
          out = {{"kind", "message"}, {"to", v.to}, {"text", v.text}};
          if (!v.chain.via.empty()) out["chain"] = to_value(v.chain);
          // The name is copied into a std::string, so the tree owns its text.
          if (v.level != BusLevel::norm) out["level"] = std::string(v.level.name());
          if (v.no_always_allow) out["no_always_allow"] = true;
        } else if constexpr (std::is_same_v<V, A::Spawn>) {
          out = {{"kind", "spawn"}, {"session_type", v.session_type}, {"cwd", v.cwd}, {"why", v.why}};
        } else {
          out = {{"kind", "end_session"}, {"session", v.session.to_string()}, {"why", v.why}};
        }
        return out;
      },
      what.value);
}

}  // namespace ombrel_proto
