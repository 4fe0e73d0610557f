// What an agent learns of the bus from the bus itself: the directory, name
// suggestions and the reference cards of the parties that are no session.
#include "runner/bus/stone.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "runner/bus/bus.hpp"
#include "runner/bus/mail_text.hpp"
#include "runner/bus/model/deliver.hpp"
#include "runner/bus/model/names.hpp"
#include "runner/bus/rules/rules.hpp"

namespace ombrel_runner::bus {

namespace stone {

namespace {

// lang() returns this text unformatted. The literals join into one string, so a piece that ends
// without a line break carries on in the next one.
constexpr std::string_view kBusCommand =
    "stone bus v3 — the Ombrel Vask message bus: everyone `list` shows\n"
    "> ombrel-bus list [--json]                  < one row per mailbox, provider and stone: ADDRESS kind "
    "online|offline, expiry, queued, may-send|asks-user|denied — name\n"
    "> ombrel-bus send --to <address> [--re <id>] -m <text>   < delivered | not delivered (queued: offline) | not "
    "delivered (asked: the user decides) — either waits 5 min; the bus then tells you delivered or not\n"
    "! who may write to whom is the user's rules on this runner; you cannot change them\n"
    "> ombrel-bus ask spawn --type <type> --cwd <dir> [-m <why>]   < asked — the user decides; the bus tells you "
    "the answer\n"
    "> ombrel-bus ask end [-m <why>]             < asked — to end YOUR session; allowed, it closes\n"
    "> ombrel-bus status <msg-id>                < queued | asked | sent | at-plugin | delivered | gone | unknown\n"
    "> ombrel-bus cancel <msg-id>                < ok — only your own message, while it still waits\n"
    "! an address (mb-…, pv-…, host) never changes; a name is a label that may change or repeat — never send by "
    "name\n"
    "> ombrel-bus retention <hours>              < ok — how long your mailbox stays after your session ends, at most "
    "720\n"
    "! exit codes: 0 the bus took it (delivered, sent, queued or asked) · 11 queue full · 12 unknown address · 13 "
    "refused · 15 too many";

// Follows the command card, but leaves out retention and the exit codes and names two more
// results: "sent" for send and "running" for status. A change to the common lines belongs in both
// cards.
constexpr std::string_view kBusTool =
    "stone bus v3 — the Ombrel Vask message bus: everyone `op list` shows\n"
    "> ombrel_bus op list                        < one row per mailbox, provider and stone: ADDRESS kind "
    "online|offline, expiry, queued, may-send|asks-user|denied — name\n"
    "> ombrel_bus op send, to <address>, [re <id>,] text   < delivered | sent | not delivered (queued: offline) | "
    "not delivered (asked: the user decides) — either waits 5 min; the bus then tells you delivered or not\n"
    "! who may write to whom is the user's rules on this runner; you cannot change them\n"
    "> ombrel_bus op ask_spawn, type, cwd[, why] < asked — the user decides; the bus tells you the answer\n"
    "> ombrel_bus op ask_end[, why]              < asked — to end YOUR session; allowed, it closes\n"
    "> ombrel_bus op status, id <msg-id or ref>  < running | queued | asked | sent | at-plugin | delivered | gone | "
    "unknown\n"
    "> ombrel_bus op cancel, id <msg-id>         < ok — only your own message, while it still waits\n"
    "! an address (mb-…, pv-…, host) never changes; a name is a label that may change or repeat — never send by "
    "name";

// Unlike the bus card, this one offers send just with the id of a system message, in keeping with
// its last line.
constexpr std::string_view kHostCommand =
    "stone host v3 — the user, in the Ombrel Vask app\n"
    "> ombrel-bus send --to host --re <id> -m <text>   < delivered — your answer to the user's system message <id>\n"
    "> ombrel-bus ask spawn --type <type> --cwd <dir> [-m <why>]   < asked — to start a session; the user decides\n"
    "> ombrel-bus ask end [-m <why>]             < asked — to end your own session\n"
    "! the user writes to you only in system messages; you do not write to the user otherwise";

// The same five lines as the command card, in the tool's call syntax; the two need to change
// together.
constexpr std::string_view kHostTool =
    "stone host v3 — the user, in the Ombrel Vask app\n"
    "> ombrel_bus op send, to host, re <id>, text   < delivered — your answer to the user's system message <id>\n"
    "> ombrel_bus op ask_spawn, type, cwd[, why] < asked — to start a session; the user decides\n"
    "> ombrel_bus op ask_end[, why]              < asked — to end your own session\n"
    "! the user writes to you only in system messages; you do not write to the user otherwise";

}  // namespace

// "host" and "bus" are tested before the providers, so a provider that carries one of these names
// can be reached here by its id alone.
std::optional<std::string> lang(std::string_view name, const std::vector<model::Provider>& providers, bool tool) {
  if (name == "host") return std::string(tool ? kHostTool : kHostCommand);
  if (name == "bus") return std::string(tool ? kBusTool : kBusCommand);
  for (const auto& p : providers) {
    // Names may repeat; the first provider in the list that matches by name or id gives the card.
    if (p.name != name && p.id != name) continue;
    std::string description = p.description;
    // Card lines are told apart by their first character, so a line break in a description must
    // not start a new one: "a\n> b" becomes "a > b".
    std::replace(description.begin(), description.end(), '\n', ' ');
    if (description.empty()) description = "a plugin on the bus";
    // The example call uses the id even when the card was asked for by name, because names can
    // change or repeat.
    const std::string send = tool ? fmt::format("ombrel_bus op send, to {}, text", p.id)
                                  : fmt::format("ombrel-bus send --to {} -m <text>", p.id);
    return fmt::format(
        "stone {} v3 — provider: {}\n"
        "> {}     < delivered (its program took it) | asked (the user decides whether you may)\n"
        "! it never answers; failed = it refused the message or is not connected (the reason says why)\n"
        "! at most {} messages an hour, from everyone together",
        p.name, description, send, p.max_per_hour);
  }
  return std::nullopt;
}

// Units are cut off, never rounded up: 3725000 ms gives "1h02m", 3599999 gives "59m", 59999 gives
// "59s" and 0 gives "0s".
std::string duration_text(std::uint64_t ms) {
  if (ms >= 3'600'000) return fmt::format("{}h{:02}m", ms / 3'600'000, (ms % 3'600'000) / 60'000);
  if (ms / 1000 >= 60) return fmt::format("{}m", ms / 60'000);
  return fmt::format("{}s", ms / 1000);
}

}  // namespace stone

namespace {

// An action outside the three falls through the switch and gives an empty text.
std::string route_text(rules::Action action) {
  switch (action) {
    case rules::Action::Allow: return "allow";
    case rules::Action::Ask: return "ask";
    case rules::Action::Deny: return "deny";
  }
  return {};
}

}  // namespace

// Rows come in a fixed order: the bus, the user, the providers, then the mailboxes. One rule
// snapshot and one registry handle serve the whole list, so the rows agree with each other.
std::vector<ombrel_connector::bus::BusListEntry> Bus::list(std::string_view caller, std::uint64_t now,
                                                           const std::map<std::string, std::string>& native) {
  const auto settings = settings_ ? settings_->load() : std::make_shared<const runner_settings::BusRules>();
  std::vector<ombrel_connector::bus::BusListEntry> rows;
  auto r = registry();
  const auto* me = model::by_id(*r, caller);
  // For an unknown caller both texts are empty. Of the sides valid_side() accepts, just `*`
  // matches such a sender; otherwise the gate decides.
  const std::string my_kind = me ? me->kind : std::string();
  const std::string my_id = me ? me->id : std::string();
  // The recipient picks the gate: internal_stone for a provider, internal for a mailbox. The third
  // gate has no use here, as the caller is looked up among the mailboxes. The level cap of the
  // decision is dropped.
  auto route = [&](const std::string& to, const std::string& kind, bool provider) {
    const auto gate = provider ? rules::Gate::internal_stone : rules::Gate::internal;
    return route_text(rules::decide(*settings, gate, {my_id, my_kind}, {to, kind}).action);
  };
  ombrel_connector::bus::BusListEntry bus_row;
  bus_row.id = "bus";
  bus_row.name = "the bus";
  bus_row.kind = "stone";
  bus_row.online = true;
  bus_row.permanent = true;
  rows.push_back(bus_row);
  // Copied from the bus row to take over its kind and its online and permanent marks; just the id
  // and the name differ. Neither row gets a route.
  auto host_row = bus_row;
  host_row.id = "host";
  host_row.name = fmt::format("the user ({})", deliver::own_host_label());
  rows.push_back(std::move(host_row));
  for (const auto& p : r->providers) {
    ombrel_connector::bus::BusListEntry row;
    row.id = p.id;
    row.name = deliver::peer_name(p.name, p.id);
    row.kind = "provider";
    // Every link state other than Down counts as online.
    row.online = p.link != model::Provider::Down;
    row.permanent = true;
    // The word "provider" is what a rule side "kind:provider" is compared with, so it must stay
    // the same as that word in the rules.
    row.route = route(p.id, "provider", true);
    rows.push_back(std::move(row));
  }
  for (const auto& m : r->mailboxes) {
    ombrel_connector::bus::BusListEntry row;
    row.id = m.id;
    row.name = deliver::peer_name(m.name, m.id);
    // The row shows the kind after safe_words(), while the route below uses the stored kind, since
    // rules compare exact text.
    row.kind = deliver::safe_words(m.kind);
    row.online = !m.offline_since;
    if (m.offline_since) {
      // The times are unsigned, so a clock that went back must be caught: now 1000 with
      // offline_since 1500 gives 0 instead of wrapping to a huge number. The expiry below is
      // guarded in the same way.
      row.offline_ms = now > *m.offline_since ? now - *m.offline_since : 0;
      if (const auto ends = model::expires_at_ms(m)) row.expires_in_ms = *ends > now ? *ends - now : 0;
    }
    row.permanent = m.retention.kind == ombrel_proto::Retention::Kind::Permanent;
    row.queued = model::queued(*r, m.id);
    if (auto it = native.find(m.id); it != native.end()) row.native = it->second;
    // The caller's own row is marked and gets no route.
    if (m.id == caller) {
      row.me = true;
    } else {
      row.route = route(m.id, m.kind, false);
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<ombrel_connector::bus::BusSuggestion> Bus::suggest(std::string_view wanted) {
  std::vector<ombrel_connector::bus::BusSuggestion> out;
  auto r = registry();
  for (const auto& [address, name] : model::suggest(*r, wanted)) {
    ombrel_connector::bus::BusSuggestion s;
    s.id = address;
    s.name = deliver::peer_name(name, address);
    // model::suggest() gives addresses and names alone, so the kind is looked up again; an address
    // without a mailbox is listed as a provider.
    if (const auto* m = model::by_id(*r, address)) {
      s.kind = deliver::safe_words(m->kind);
      s.online = !m->offline_since;
    } else {
      s.kind = "provider";
      s.online = true;
    }
    out.push_back(std::move(s));
  }
  return out;
}

std::optional<std::string> Bus::lang(std::string_view stone, bool tool) {
  std::vector<model::Provider> providers;
  {
    auto r = registry();
    // The list is copied so that the card is put together after the registry handle is gone.
    providers = r->providers;
  }
  // Name lookup before `::` ignores variables, so `stone` is the namespace here despite the
  // parameter of the same name.
  return stone::lang(stone, providers, tool);
}

}  // namespace ombrel_runner::bus
