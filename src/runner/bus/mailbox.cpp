/*
 * Converts mailboxes and their turns to and from the bus file's JSON, and works out when an
 * offline mailbox is due to go. Reading is driven by the field tables, while writing is spelled
 * out in to_value, so a change to a stored field must be made in both.
 */
#include "runner/bus/mailbox.hpp"

#include <limits>
#include <nlohmann/json.hpp>

namespace ombrel_runner::bus::model {

namespace {

using json::field;
using json::Presence;

// The order of entries is also the order of the array form, so moving one changes how arrays are
// read.
constexpr json::FieldDesc kTurnFields[] = {
    field<&Turn::id>("id"),
    field<&Turn::next>("next"),
};

// agent may be missing from a short array (it then counts as none); the
// offline time must stand there, as null when online.
constexpr json::FieldDesc kMailboxFields[] = {
    field<&Mailbox::id>("id"),
    field<&Mailbox::name>("name"),
    field<&Mailbox::kind>("kind"),
    field<&Mailbox::agent>("agent", Presence::OptionalTail),
    field<&Mailbox::durable>("durable"),
    field<&Mailbox::offline_since>("offline_since", Presence::Optional),
    field<&Mailbox::retention>("retention"),
    field<&Mailbox::turns>("turns", Presence::Defaulted),
};

}  // namespace

const json::RecordShape kTurn{"struct", "Turn", kTurnFields};
const json::RecordShape kMailbox{"struct", "Mailbox", kMailboxFields};

json::Status read_value(json::Source& src, Turn& out) { return json::read_record(src, kTurn, out); }

json::Status read_value(json::Source& src, Mailbox& out) { return json::read_record(src, kMailbox, out); }

nlohmann::json to_value(const Turn& turn) {
  return nlohmann::json{{"id", turn.id}, {"next", ombrel_proto::to_value(turn.next)}};
}

nlohmann::json to_value(const Retention& retention) {
  if (retention.kind == Retention::Kind::Permanent) return "permanent";
  return nlohmann::json{{"hours", retention.hours}};
}

// Offline since 1000 with 2 hours of retention gives 7,201,000.
std::optional<std::uint64_t> expires_at_ms(const Mailbox& m) {
  if (!m.offline_since || m.retention.kind == Retention::Kind::Permanent) return std::nullopt;
  const std::uint64_t keep = std::uint64_t{m.retention.hours} * 3'600'000u;  // at most about 1.5e16
  const std::uint64_t since = *m.offline_since;
  // Compared with the room left below the maximum, so the sum is never formed when it would
  // overflow.
  return since > std::numeric_limits<std::uint64_t>::max() - keep ? std::numeric_limits<std::uint64_t>::max()
                                                                  : since + keep;
}

nlohmann::json to_value(const Mailbox& m) {
  nlohmann::json v = nlohmann::json::object();
  v["id"] = m.id;
  v["name"] = m.name;
  v["kind"] = m.kind;
  if (m.agent) v["agent"] = *m.agent;
  v["durable"] = m.durable;
  v["offline_since"] = m.offline_since ? nlohmann::json(*m.offline_since) : nlohmann::json(nullptr);
  v["retention"] = to_value(m.retention);
  // Leaving the key out is matched by the Defaulted entry in the field table, which lets it be
  // missing on reading.
  if (!m.turns.empty()) {
    nlohmann::json turns = nlohmann::json::array();
    turns.get_ref<nlohmann::json::array_t&>().reserve(m.turns.size());
    for (const auto& t : m.turns) turns.push_back(to_value(t));
    v["turns"] = std::move(turns);
  }
  return v;
}

}  // namespace ombrel_runner::bus::model
