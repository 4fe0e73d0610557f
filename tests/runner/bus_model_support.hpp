// Small builders for the bus model's tests: a registry with mailboxes in a
// chosen state, queued messages, and fixed session ids.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "runner/bus/model/names.hpp"
#include "runner/bus/registry.hpp"

namespace bus_model_test {

using namespace ombrel_runner::bus;
using model::Mailbox;
using model::Queued;
using model::Registry;
using ombrel_proto::BusLevel;
using ombrel_proto::Chain;
using ombrel_proto::Retention;
using ombrel_proto::Sender;
using ombrel_proto::SessionId;

// The sender most cases write from.
inline const Sender A = Sender::mailbox("mb-a");

inline SessionId sid(std::uint8_t n) {
  SessionId id;
  id.bytes.fill(0);
  id.bytes[0] = 0xab;
  id.bytes[15] = n;
  return id;
}

// An online mailbox bound to session n, mail on.
inline Mailbox online(std::string id, std::uint8_t n, std::string kind = "claude") {
  Mailbox m;
  m.id = std::move(id);
  m.name = m.id;
  m.kind = std::move(kind);
  m.durable = "d-" + m.id;
  m.retention = Retention::of_hours(24);
  m.session = sid(n);
  return m;
}

inline Mailbox offline(std::string id, std::uint64_t since, Retention retention = Retention::of_hours(24)) {
  Mailbox m;
  m.id = std::move(id);
  m.name = m.id;
  m.kind = "claude";
  m.durable = "d-" + m.id;
  m.offline_since = since;
  m.retention = retention;
  return m;
}

inline Queued msg(std::string id, Sender from, std::uint64_t at, BusLevel level = BusLevel::norm) {
  Queued q;
  q.id = std::move(id);
  q.from = std::move(from);
  q.text = "text of " + q.id;
  q.at = at;
  q.level = level;
  return q;
}

inline std::vector<std::string> ids_of(const std::vector<Queued>& list) {
  std::vector<std::string> out;
  for (const auto& q : list) out.push_back(q.id);
  return out;
}

inline std::vector<std::string> queue_ids(const Registry& r, const std::string& mailbox) {
  auto it = r.queues.find(mailbox);
  return it == r.queues.end() ? std::vector<std::string>{} : ids_of(it->second);
}

}  // namespace bus_model_test
