/*
 * Builds the JSON text of one event per call and hands it back as a string; nothing is sent or
 * kept here. Every builder passes a lambda to write, which owns the string and the writer. The
 * lambda opens the object through head, adds the fields of its event and has to close the object
 * itself before it returns.
 */
#include "runner/session/event_text.hpp"

#include "proto/json_writer.hpp"
#include "runner/session/handle.hpp"

namespace ombrel_runner::session::event_text {

namespace json = ombrel_proto::json;

namespace {

// Leaves the object open and returns the writer, so a caller can chain further fields or go on
// with its own w.
json::Writer& head(json::Writer& w, std::string_view ev, const SessionId& id) {
  return w.begin_object().str("ev", ev).uuid("session_id", id);
}

// Writes the key first, as the value written after it belongs to that key; wire_size turns the
// session's Size into the form sent.
void size(json::Writer& w, std::string_view key, Size s) {
  w.key(key);
  ombrel_proto::write_value(w, wire_size(s));
}

template <typename F>
std::string write(F&& f) {
  std::string out;
  json::Writer w(out);
  f(w);
  return out;
}

}  // namespace

std::string status(const SessionId& id, Activity state, bool starting) {
  return write([&](json::Writer& w) {
    head(w, "status", id).str("state", activity_name(state)).flag("starting", starting).end_object();
  });
}

std::string exit(const SessionId& id, std::optional<std::int32_t> code) {
  return write([&](json::Writer& w) {
    head(w, "exit", id);
    // The key is there in both cases: an exit without a code gives null, which a client can tell
    // from code 0.
    if (code)
      w.i64("code", *code);
    else
      w.null("code");
    w.end_object();
  });
}

std::string title(const SessionId& id, std::string_view text) {
  return write([&](json::Writer& w) { head(w, "title", id).str("title", text).end_object(); });
}

std::string presence(const SessionId& id, const std::vector<ViewInfo>& views, Size effective) {
  return write([&](json::Writer& w) {
    head(w, "presence", id).key("views");
    ombrel_proto::write_value(w, views);
    size(w, "effective_size", effective);
    w.end_object();
  });
}

std::string resize_applied(const SessionId& id, Size effective) {
  return write([&](json::Writer& w) {
    head(w, "resize_applied", id);
    size(w, "effective_size", effective);
    w.end_object();
  });
}

std::string cursor_visibility(const SessionId& id, bool visible) {
  return write([&](json::Writer& w) { head(w, "cursor_visibility", id).boolean("visible", visible).end_object(); });
}

std::string mute(const SessionId& id, bool muted) {
  return write([&](json::Writer& w) { head(w, "mute", id).boolean("muted", muted).end_object(); });
}

std::string unread(const SessionId& id, bool is_unread, std::uint64_t since, std::uint64_t now_ms, bool quiet) {
  return write([&](json::Writer& w) {
    head(w, "unread", id)
        .boolean("unread", is_unread)
        .i64("unread_since", static_cast<std::int64_t>(since))
        .i64("now_ms", static_cast<std::int64_t>(now_ms))
        .flag("quiet", quiet)
        .end_object();
  });
}

std::string bell(const SessionId& id) {
  return write([&](json::Writer& w) { head(w, "bell", id).end_object(); });
}

std::string notify(const SessionId& id, std::string_view text) {
  return write([&](json::Writer& w) { head(w, "notify", id).str("text", text).end_object(); });
}

}  // namespace ombrel_runner::session::event_text

namespace ombrel_runner::session {

// A since of 0 means no alert, and it overrides quiet: since 0 with quiet true gives unread false,
// unread_since 0 and quiet false.
std::string unread_event(const SessionId& id, std::uint64_t since, bool quiet) {
  return event_text::unread(id, since != 0, since, epoch_ms_now(), since != 0 && quiet);
}

}  // namespace ombrel_runner::session
