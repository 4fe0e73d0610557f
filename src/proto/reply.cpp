/*
 * Writes a reply as one compact JSON object. write_reply opens the object, writes the op and id
 * that all kinds share, then lets std::visit pick the Fields overload for the kind held, which
 * adds the remaining members before the object is closed. Fields carries both the writer and the
 * string behind it, because the runner settings are spliced into the text directly.
 */
#include "proto/reply.hpp"

namespace ombrel_proto {

namespace {

// Most texts fit here at once; longer ones grow as strings do.
constexpr std::size_t kSmallText = 256;

// The element type selects the write_value overload. An empty list still gives its key with [], so
// a caller that wants the member left out must test for that first.
template <class T>
void write_list(json::Writer& w, std::string_view key, const std::vector<T>& items) {
  w.key(key).begin_array();
  for (const auto& item : items) write_value(w, item);
  w.end_array();
}

void write_texts(json::Writer& w, std::string_view key, const std::vector<std::string>& items) {
  w.key(key).begin_array();
  for (const auto& item : items) w.string(item);
  w.end_array();
}

// Writes the members of each kind after "op" and "id".
struct Fields {
  // w must be writing into this same out; otherwise the spliced settings would land in another
  // text.
  json::Writer& w;
  std::string& out;

  void operator()(const Reply::Ok&) const {}
  void operator()(const Reply::Sessions& r) const { write_list(w, "sessions", r.sessions); }
  void operator()(const Reply::Restorable& r) const { write_list(w, "sessions", r.sessions); }
  void operator()(const Reply::Spawned& r) const { w.uuid("session_id", r.session_id); }
  void operator()(const Reply::SessionTypes& r) const { write_list(w, "types", r.types); }
  void operator()(const Reply::Recent& r) const { write_list(w, "recent", r.recent); }
  // dirs is written even when empty, unlike default_cwd and roots, so a client can count on
  // finding it.
  void operator()(const Reply::Dirs& r) const {
    write_texts(w, "dirs", r.dirs);
    if (!r.default_cwd.empty()) w.str("default_cwd", r.default_cwd);
    if (!r.roots.empty()) write_texts(w, "roots", r.roots);
    w.boolean("settings_api", r.settings_api);
  }
  void operator()(const Reply::DirListing& r) const {
    // key leaves the writer waiting for a value, so write_value has to follow at once and write
    // exactly one.
    w.key("listing");
    write_value(w, r.listing);
  }
  void operator()(const Reply::DirMade& r) const { w.str("path", r.path); }
  void operator()(const Reply::DirsChecked& r) const { write_list(w, "exists", r.exists); }
  void operator()(const Reply::Attached& r) const {
    w.uuid("view_id", r.view_id).u64("base_seq", r.base_seq).u64("next_seq", r.next_seq);
    w.key("effective_size");
    write_value(w, r.effective_size);
    w.key("present");
    write_value(w, r.present);
    w.boolean("cursor_visible", r.cursor_visible);
    if (!r.snapshot_b64.empty()) w.str("snapshot_b64", r.snapshot_b64);
  }
  void operator()(const Reply::UploadReady& r) const { w.uuid("upload_id", r.upload_id); }
  void operator()(const Reply::UploadDone& r) const { w.str("path", r.path); }
  void operator()(const Reply::RunnerSettings& r) const {
    // The members of the settings writer's object, between its braces.
    std::string_view inner = r.fields;
    // The size test comes first because front and back are undefined on an empty view, and it
    // keeps a lone brace from counting as both ends.
    if (inner.size() >= 2 && inner.front() == '{' && inner.back() == '}') {
      inner = inner.substr(1, inner.size() - 2);
    }
    // With fields {} nothing is left between the braces, and a comma alone would break the JSON.
    // With {"version":1} the text gains ,"version":1 after the id.
    if (!inner.empty()) {
      // Written by hand because this append bypasses the writer. It is right every time, as op and
      // id already stand before it.
      out.push_back(',');
      out.append(inner);
    }
  }
  void operator()(const Reply::Bus& r) const {
    w.key("state");
    write_value(w, r.state);
    write_list(w, "history", r.history);
  }
  void operator()(const Reply::BusProviderCredential& r) const {
    w.str("name", r.name).str("credential", r.credential);
  }
  void operator()(const Reply::BusSent& r) const {
    w.key("message");
    write_value(w, r.message);
  }
  void operator()(const Reply::Error& r) const { w.str("message", r.message); }
};

}  // namespace

// The generic lambda compiles only while each kind has an id member, so a new kind needs one too.
std::uint64_t Reply::id() const {
  return std::visit([](const auto& r) { return r.id; }, value);
}

std::size_t write_reply(std::string& out, const Reply& reply) {
  // out may already hold other text. With 10 bytes in it, {"op":"ok","id":7} brings it to 28 and
  // the result is 18.
  const std::size_t before = out.size();
  json::Writer w(out);
  w.begin_object().str("op", reply.op()).u64("id", reply.id());
  // A kind without an overload in Fields fails to compile here, so none can be forgotten.
  std::visit(Fields{w, out}, reply.value);
  w.end_object();
  return out.size() - before;
}

std::string reply_text(const Reply& reply) {
  std::string out;
  out.reserve(kSmallText);
  write_reply(out, reply);
  return out;
}

}  // namespace ombrel_proto
