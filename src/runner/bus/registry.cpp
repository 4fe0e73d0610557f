/*
 * Reads and writes the bus's whole saved state as one JSON object. Reading follows the field
 * table, which hands each part to its own reader; writing goes through to_value, where two
 * templates turn lists and maps of lists into JSON with each item's own to_value. A new saved
 * field needs a place in both, and in the registry's equality.
 */
#include "runner/bus/registry.hpp"

#include <nlohmann/json.hpp>

#include "runner/json_helpers.hpp"

namespace ombrel_runner::bus::model {

namespace {

using json::field;
using json::Presence;

json::Status read_mailboxes(json::Source& src, std::vector<Mailbox>& out) {
  return json::read_value(src, out);
}
json::Status read_asks(json::Source& src, std::vector<Ask>& out) {
  return json::read_value(src, out);
}

// Also the order of the array form, so new fields go at the end.
constexpr json::FieldDesc kRegistryFields[] = {
    field<&Registry::mailboxes, &read_mailboxes>("mailboxes"),
    field<&Registry::queues, &read_queues>("queues", Presence::Defaulted),
    field<&Registry::pending, &read_pending>("pending", Presence::Defaulted),
    field<&Registry::asks, &read_asks>("asks", Presence::Defaulted),
    field<&Registry::names_v>("names_v", Presence::Defaulted),
    field<&Registry::host, &read_user_log>("host", Presence::Defaulted),
    field<&Registry::retired, &read_retired>("retired", Presence::Defaulted),
    field<&Registry::lines, &read_lines>("lines", Presence::Defaulted),
};

template <class T>
nlohmann::json list_value(const std::vector<T>& items) {
  nlohmann::json out = nlohmann::json::array();
  auto& array = out.get_ref<nlohmann::json::array_t&>();
  array.reserve(items.size());
  for (const auto& item : items) array.push_back(to_value(item));
  return out;
}

template <class T>
nlohmann::json lists_value(const std::map<std::string, std::vector<T>>& lists) {
  nlohmann::json out = nlohmann::json::object();
  auto& object = out.get_ref<nlohmann::json::object_t&>();
  // The source map is already in key order, so the end is always the right hint and each insertion
  // avoids a search.
  for (const auto& [address, items] : lists) object.emplace_hint(object.end(), address, list_value(items));
  return out;
}

}  // namespace

const json::RecordShape kRegistry{"struct", "Registry", kRegistryFields};

Registry new_registry(Limits limits) {
  Registry r;
  r.limits = limits;
  // A default Registry has version 0, the same as a file without names_v, so a fresh one must be
  // marked as current.
  r.names_v = kNamesVersion;
  return r;
}

json::Status read_value(json::Source& src, Registry& out) { return json::read_record(src, kRegistry, out); }

nlohmann::json to_value(const Registry& r) {
  nlohmann::json v = nlohmann::json::object();
  auto& top = v.get_ref<nlohmann::json::object_t&>();
  top.emplace("mailboxes", list_value(r.mailboxes));
  top.emplace("queues", lists_value(r.queues));
  // The test is on the map, not its lists: a mailbox with an empty list is still written, as
  // {"mb-1":[]}.
  if (!r.pending.empty()) top.emplace("pending", lists_value(r.pending));
  top.emplace("asks", list_value(r.asks));
  top.emplace("names_v", r.names_v);
  top.emplace("host", list_value(r.host));
  nlohmann::json retired = nlohmann::json::object();
  auto& kept = retired.get_ref<nlohmann::json::object_t&>();
  for (const auto& [key, entry] : r.retired) kept.emplace_hint(kept.end(), key, to_value(entry));
  top.emplace("retired", std::move(retired));
  if (!r.lines.empty()) top.emplace("lines", lists_value(r.lines));
  return v;
}

}  // namespace ombrel_runner::bus::model
