/*
 * Turns a bus answer into the fixed English text an agent reads. Answer::line takes the address
 * out of the request and passes it to answer_line, where std::visit picks the overload of Texts
 * for the alternative the answer holds. The helpers before Texts build optional fragments that
 * bring their own leading space or are empty, so the format strings join them without separators.
 * Nothing is kept between calls, and the clock comes in as `now_ms`, so equal input gives equal
 * text.
 */
#include "connector/answer_text.hpp"

#include <fmt/format.h>

namespace ombrel_connector::bus {

namespace {

using A = Answer;

// An expiry already reached gives "0s". Without the comparison the unsigned subtraction would wrap
// round to a huge duration.
std::string left_until(std::uint64_t expires_at_ms, std::uint64_t now_ms) {
  return duration_text(expires_at_ms > now_ms ? expires_at_ms - now_ms : 0);
}

// An empty name gives no fragment, so the text never shows an empty pair of quotes.
std::string name_suffix(const std::string& name) {
  return name.empty() ? std::string() : fmt::format(" (\"{}\")", name);
}

std::string expiry_part(const std::optional<std::uint64_t>& at, std::uint64_t now_ms) {
  return at ? " expires-in=" + left_until(*at, now_ms) : std::string();
}

// The extra sentence starts with its own space and goes after the finished text, which is why
// callers format their whole text first.
std::string with_level(std::string text, const std::optional<BusLevel>& level) {
  if (!level) return text;
  const auto name = level->name();
  return fmt::format("{} Level {} (the rule allows at most {}).", text, name, name);
}

// Several flags may be set at once and the first match wins, so the order of the tests ranks the
// reasons: mail that is off hides a missing plugin, for example. With no flag set the recipient
// counts as offline.
std::string queued_reason(const A::Queued& a) {
  if (a.mail_off) return "the recipient's mail is off";
  if (a.no_link) return "its session runs without the Ombrel Vask plugin";
  if (a.behind) return "its session takes messages one at a time, and this one waits its turn";
  if (a.coming_up) return "its session is still coming up and gets it once it is up";
  return "offline";
}

// An offline entry with `offline_ms` 65000, two queued messages, route "ask" and no lifetime reads
// "{id} {kind} offline 1m queued=2 asks-user — {name}".
std::string row(const BusListEntry& e) {
  std::string presence = "online";
  if (!e.online) presence = e.offline_ms ? "offline " + duration_text(*e.offline_ms) : "offline";
  std::string lifetime;
  // Stones and providers show no lifetime, whatever their fields hold. For the others `permanent`
  // wins over an expiry.
  if (e.kind != "stone" && e.kind != "provider") {
    if (e.permanent)
      lifetime = " permanent";
    else if (e.expires_in_ms)
      lifetime = " expires-in=" + duration_text(*e.expires_in_ms);
  }
  std::string queued = e.queued != 0 ? fmt::format(" queued={}", e.queued) : std::string();
  // The tests run from special to general: the caller's own row says " (you)" and the bus says "
  // commands" whatever their route is. A route outside the three known words adds nothing.
  std::string route;
  if (e.me)
    route = " (you)";
  else if (e.kind == "stone" && e.id == "bus")
    route = " commands";
  else if (e.route == "allow")
    route = " may-send";
  else if (e.route == "ask")
    route = " asks-user";
  else if (e.route == "deny")
    route = " denied";
  std::string native = e.native ? " native=" + *e.native : std::string();
  return fmt::format("{} {} {}{}{}{}{} — {}", e.id, e.kind, presence, lifetime, queued, route, native, e.name);
}

// std::visit needs an overload for each alternative of Answer::Value, so a new answer kind does
// not compile until it has its text here. `to` is only a view, so the address must outlive the
// visit.
struct Texts {
  std::string_view to;
  std::uint64_t now;

  std::string operator()(const A::Sent& a) const {
    return with_level(fmt::format("sent id={} to={}{} — its session gets it when its current turn is over. Ask "
                                  "status {} to see where it is.",
                                  a.msg_id, to, name_suffix(a.to_name), a.msg_id),
                      a.level);
  }
  std::string operator()(const A::Delivered& a) const {
    return with_level(fmt::format("delivered id={} to={}{}", a.msg_id, to, name_suffix(a.to_name)), a.level);
  }
  std::string operator()(const A::Queued& a) const {
    // With 3 of 20 places taken and 300000 ms left, the middle part reads "it waits 3/20
    // expires-in=5m."
    return with_level(fmt::format("not delivered (queued) id={} to={}{} — {}; it waits {}/{}{}. The bus tells you "
                                  "when it is delivered or dropped.",
                                  a.msg_id, to, name_suffix(a.to_name), queued_reason(a), a.queued, a.queue_max,
                                  expiry_part(a.expires_at_ms, now)),
                      a.level);
  }
  std::string operator()(const A::Asked& a) const {
    std::string offline =
        a.offline ? fmt::format(" {} is also offline — is it the session you mean? (`ombrel-bus list`)", to)
                  : std::string();
    return with_level(fmt::format("not delivered (asked) id={} to={}{} — the rules of this runner ask the user first. "
                                  "The bus tells you when it is delivered or dropped.{}",
                                  a.msg_id, to, expiry_part(a.expires_at_ms, now), offline),
                      a.level);
  }
  std::string operator()(const A::Full& a) const {
    // An unset reason means offline and must be handled first, because the next test dereferences
    // the optional.
    if (!a.why) return fmt::format("refused: {} is offline and already has {} messages waiting", to, a.queue_max);
    if (*a.why == FullWhy::MailOff)
      return fmt::format("refused: the mail of {} is off and it already has {} messages waiting", to, a.queue_max);
    return fmt::format("refused: {} is online and already has {} messages waiting", to, a.queue_max);
  }
  std::string operator()(const A::Unknown& a) const {
    if (a.suggest.empty()) return fmt::format("unknown: {} is no address on the bus (see `ombrel-bus list`)", a.name);
    std::string list;
    for (const auto& s : a.suggest) {
      if (!list.empty()) list += " or ";
      list += fmt::format("{} (\"{}\", {}, {})", s.id, s.name, s.kind, s.online ? "online" : "offline");
    }
    return fmt::format("unknown: \"{}\" is a name, not an address — did you mean {}? Send to the address.", a.name,
                       list);
  }
  std::string operator()(const A::Limited&) const {
    return "refused: too many messages this minute, or too many waiting for the user";
  }
  std::string operator()(const A::AskPending& a) const {
    return fmt::format("asked id={} expires-in={} — the user decides. The bus tells you the answer.", a.ask_id,
                       left_until(a.expires_at_ms, now));
  }
  std::string operator()(const A::List& a) const {
    std::string out;
    for (const auto& e : a.entries) {
      // The line feed goes only between rows, so a one-row list is exactly that row's text and an
      // empty list is the empty text.
      if (!out.empty()) out += '\n';
      out += row(e);
    }
    return out;
  }
  std::string operator()(const A::Status& a) const { return fmt::format("{} id={}", a.state, a.msg_id); }
  std::string operator()(const A::Ok&) const { return "ok"; }
  std::string operator()(const A::Lang& a) const { return a.text; }
  std::string operator()(const A::Refused& a) const { return "refused: " + a.reason; }
  std::string operator()(const A::Failed& a) const { return "failed: " + a.reason; }
};

}  // namespace

// Each unit is cut, not rounded: 3900000 ms is 3900 s, and 3900 % 3600 / 60 leaves 5, hence
// "1h05m", while 3599999 ms is still "59m". Hours never turn into days, so 25 hours print as
// "25h00m".
std::string duration_text(std::uint64_t ms) {
  const std::uint64_t s = ms / 1000;
  if (ms >= 3'600'000) return fmt::format("{}h{:02}m", ms / 3'600'000, (s % 3600) / 60);
  if (s >= 60) return fmt::format("{}m", s / 60);
  return fmt::format("{}s", s);
}

// The view points into the request's own string, so the request must live as long as the result is
// used.
std::string_view address_of(const Req& req) {
  if (const auto* send = std::get_if<Req::Send>(&req.value)) return send->to;
  return {};
}

std::string answer_line(const Answer& answer, std::string_view address, std::uint64_t now_ms) {
  return std::visit(Texts{address, now_ms}, answer.value);
}

std::string Answer::line(const Req& req, std::uint64_t now_ms) const { return answer_line(*this, address_of(req), now_ms); }

}  // namespace ombrel_connector::bus
