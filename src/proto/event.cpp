/*
 * Turns an event into one JSON object appended to a caller's string. write_event opens the object
 * and writes the "ev" tag, then std::visit picks the Fields overload for the kind held, which adds
 * its members to that same open object. Views, sizes and bus values are handed on to their own
 * write_value overloads. event_text wraps this for callers that want a fresh string.
 */
#include "proto/event.hpp"

namespace ombrel_proto {

namespace {

// Most texts fit here at once; longer ones grow as strings do.
constexpr std::size_t kSmallText = 256;

// Writes the members of each kind after "ev".
struct Fields {
  // Refers to the writer in write_event, whose object is already open, so the overloads add
  // members and never close it.
  json::Writer& w;

  void operator()(const Event::Status& e) const {
    w.uuid("session_id", e.session_id).str("state", wire_name(e.state));
    w.opt_str("actor", e.actor).flag("starting", e.starting);
  }
  void operator()(const Event::Exit& e) const {
    w.uuid("session_id", e.session_id);
    // The key is present either way: an exit code of 0 gives "code":0, and no code gives
    // "code":null.
    if (e.code) {
      w.i64("code", *e.code);
    } else {
      w.null("code");
    }
  }
  void operator()(const Event::Title& e) const {
    w.uuid("session_id", e.session_id).str("title", e.title);
  }
  void operator()(const Event::Presence& e) const {
    w.uuid("session_id", e.session_id).key("views");
    write_value(w, e.views);
    w.key("effective_size");
    write_value(w, e.effective_size);
  }
  void operator()(const Event::ResizeApplied& e) const {
    w.uuid("session_id", e.session_id).key("effective_size");
    write_value(w, e.effective_size);
  }
  void operator()(const Event::SeqGap& e) const {
    w.uuid("session_id", e.session_id).u64("expected", e.expected).u64("got", e.got);
  }
  void operator()(const Event::CursorVisibility& e) const {
    w.uuid("session_id", e.session_id).boolean("visible", e.visible);
  }
  void operator()(const Event::Mute& e) const {
    w.uuid("session_id", e.session_id).boolean("muted", e.muted);
  }
  void operator()(const Event::Unread& e) const {
    w.uuid("session_id", e.session_id)
        .boolean("unread", e.unread)
        .i64("unread_since", e.unread_since)
        .i64("now_ms", e.now_ms)
        .flag("quiet", e.quiet);
  }
  void operator()(const Event::Activity& e) const {
    w.uuid("session_id", e.session_id).i64("last_ts", e.last_ts).i64("now_ms", e.now_ms);
  }
  void operator()(const Event::Context& e) const {
    w.uuid("session_id", e.session_id)
        .u64("used_tokens", e.used_tokens)
        .u64("window_tokens", e.window_tokens)
        .i64("at", e.at)
        .str("model", e.model)
        .str("window_source", e.window_source)
        .u64("compact_tokens", e.compact_tokens)
        .i64("cache_at_ms", e.cache_at_ms)
        .u64("cache_ttl_s", e.cache_ttl_s)
        .i64("now_ms", e.now_ms);
    // Tests whether a value is present, not whether it is nonzero: bg_tasks holding 0 is written
    // as 0, while an empty one leaves the key out, so a reader can tell zero from unknown.
    if (e.compact_at_percent) w.u64("compact_at_percent", *e.compact_at_percent);
    if (!e.compact_at_source.empty()) w.str("compact_at_source", e.compact_at_source);
    if (e.bg_tasks) w.u64("bg_tasks", *e.bg_tasks);
    if (e.agents) w.u64("agents", *e.agents);
    if (e.forks) w.u64("forks", *e.forks);
  }
  void operator()(const Event::Bell& e) const { w.uuid("session_id", e.session_id); }
  void operator()(const Event::Notify& e) const {
    w.uuid("session_id", e.session_id).str("text", e.text);
  }
  // The bus value sits whole under its own key, not spread beside "ev".
  void operator()(const Event::BusState& e) const {
    w.key("state");
    write_value(w, e.state);
  }
  void operator()(const Event::BusMessage& e) const {
    w.key("message");
    write_value(w, e.message);
  }
  void operator()(const Event::BusDenied& e) const {
    w.key("denied");
    write_value(w, e.denied);
  }
};

}  // namespace

std::optional<SessionId> Event::session_id() const {
  return std::visit(
      [](const auto& e) -> std::optional<SessionId> {
        // Decided at compile time for each alternative: a kind with a session_id member returns
        // it, others return none. A new session kind therefore needs no change here, as long as
        // its member keeps that name.
        if constexpr (requires { e.session_id; }) {
          return e.session_id;
        } else {
          return std::nullopt;
        }
      },
      value);
}

std::size_t write_event(std::string& out, const Event& event) {
  const std::size_t before = out.size();
  json::Writer w(out);
  // The name comes from the variant's index, so the order of Event::Value, EventKind and
  // kEventNames must agree.
  w.begin_object().str("ev", event.name());
  std::visit(Fields{w}, event.value);
  w.end_object();
  return out.size() - before;
}

std::string event_text(const Event& event) {
  std::string out;
  // The reserve only saves regrowth; it sets no limit on the text.
  out.reserve(kSmallText);
  write_event(out, event);
  return out;
}

}  // namespace ombrel_proto
