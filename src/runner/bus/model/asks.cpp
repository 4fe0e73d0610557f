/*
 * Stores the questions agents put to the user, removes stale ones and turns a stored question into
 * its client form. ask_spawn and ask_end append to r.asks and refuse once it holds
 * limits.open_asks entries, counting questions of every kind. Time and the new id come in as
 * arguments. Text stays raw in the registry and is escaped only on the way out, in ask_wire.
 */
#include "runner/bus/model/asks.hpp"

#include <fmt/format.h>

#include "common/text.hpp"
#include "runner/bus/model/names.hpp"

namespace ombrel_runner::bus::model {

namespace {

bool hidden(char32_t c) {
  return c <= 0x1f || (c >= 0x7f && c <= 0x9f) || c == 0x200e || c == 0x200f || (c >= 0x202a && c <= 0x202e) ||
         (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

std::string shown_escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const auto ch = ombrel_config_common::decode_utf8(text, pos);
    // Bytes that do not decode become the replacement character instead of reaching the client
    // raw.
    if (!ch.valid) {
      out.append(ombrel_config_common::kReplacementUtf8);
    } else if (hidden(ch.code_point)) {
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(ch.code_point));
    } else {
      out.append(text.substr(pos, ch.length));
    }
    pos += ch.length;
  }
  return out;
}

bool ask_spawn(Registry& r, std::string_view from, std::string_view session_type, std::string_view cwd,
               std::string_view why, std::uint64_t now, std::string_view id) {
  if (r.asks.size() >= r.limits.open_asks) return false;
  Ask ask{std::string(id), std::string(from), now, {}};
  ask.what.value = AskWhat::Spawn{std::string(session_type), std::string(cwd), std::string(why)};
  r.asks.push_back(std::move(ask));
  return true;
}

AskEnd ask_end(Registry& r, std::string_view from, std::string_view why, std::uint64_t now, std::string_view id) {
  const auto* m = by_id(r, from);
  if (m == nullptr || m->offline_since || !m->session) return AskEnd::NoLiveSession;
  if (r.asks.size() >= r.limits.open_asks) return AskEnd::TooMany;
  Ask ask{std::string(id), std::string(from), now, {}};
  // The session id is copied now, so the question keeps naming this session even if the mailbox is
  // bound to another one later.
  ask.what.value = AskWhat::EndSession{*m->session, std::string(why)};
  r.asks.push_back(std::move(ask));
  return AskEnd::Stored;
}

std::vector<Ask> expire_asks(Registry& r, std::uint64_t now) {
  std::vector<Ask> gone;
  std::vector<Ask> kept;
  for (auto& a : r.asks) {
    const bool message = std::holds_alternative<AskWhat::Message>(a.what.value);
    // Message questions stay here whatever their age, because expire_messages removes them and
    // reports them as undelivered. The others go once now reaches at plus the life: asked at 1000
    // with a life of 500, one is kept at 1499 and gone at 1500.
    if (message || a.at + r.limits.message_life_ms > now) {
      kept.push_back(std::move(a));
    } else {
      gone.push_back(std::move(a));
    }
  }
  r.asks = std::move(kept);
  return gone;
}

ombrel_proto::BusAsk ask_wire(const Registry& r, const Ask& ask) {
  using ombrel_proto::BusAsk;
  BusAsk out;
  out.ask_id = ask.id;
  out.from = ask.from;
  out.from_name = name_of(r, ask.from);
  out.at_ms = ask.at;
  out.expires_at_ms = ask.at + r.limits.message_life_ms;
  if (const auto* spawn = std::get_if<AskWhat::Spawn>(&ask.what.value)) {
    out.what = BusAsk::Spawn{spawn->session_type, shown_escaped(spawn->cwd), shown_escaped(spawn->why)};
  } else if (const auto* end = std::get_if<AskWhat::EndSession>(&ask.what.value)) {
    out.what = BusAsk::EndSession{end->session, shown_escaped(end->why)};
  } else if (const auto* msg = std::get_if<AskWhat::Message>(&ask.what.value)) {
    out.what = BusAsk::Message{msg->to, name_of(r, msg->to), shown_escaped(msg->text), is_provider_address(ask.from),
                               msg->no_always_allow};
  }
  return out;
}

}  // namespace ombrel_runner::bus::model
